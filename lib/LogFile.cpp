/*
 * Sends marked messages to one destination at a time: standard error, a log file or the system
 * log. Opening one closes the former and sets pStream, bSyslog and bJournal. The public write
 * calls run OnWrite, build a tail and pass it with the message to WriteLine, which chooses the
 * layout from that state. clLogRepeatLimit works on top of this and thins out repeated lines by
 * time: lines are offered to its Write, and Flush has to be called regularly to sum up those held
 * back.
 */
#include "lib/LogFile.h"

#include "lib/Exception.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/System.h"

// constinit makes the build fail if the constructor ever stops being a constant expression, so
// constructors of other static objects can rely on the log.
constinit clLogFile g_Log;

namespace
{
// Copies the terminator along with the text. psz must not be null; callers replace or refuse null
// first.
std::unique_ptr<char[]> CopyText(const char* psz)
{
    const size_t uLen = std::strlen(psz);
    std::unique_ptr<char[]> pCopy(new char[uLen + 1]);
    std::memcpy(pCopy.get(), psz, uLen + 1);
    return pCopy;
}
} // namespace

clLogFile::~clLogFile()
{
    Close();
}

bool clLogFile::OpenStdErr(const char* pszIdent, int32_t iPid)
{
    Close();
    if (!clSystem::StdErrOpen())
        return false;
    upIdent = CopyText(pszIdent ? pszIdent : "");
    pStream = stderr;
    iProcessId = iPid;
    bOpen.store(true);
    return true;
}

// Needs upPath to be set. On failure pStream is null and bOpen false, so Reopen keeps returning
// false until an Open succeeds; the error is kept for GetLastError.
bool clLogFile::OpenFile(const char* pszMode)
{
    int32_t iError = 0;
    pStream = clSystem::OpenLogStream(upPath.get(), pszMode, iError);
    if (!pStream)
    {
        iLastError = iError;
        return false;
    }
    fputc('\n', pStream);
    fflush(pStream);
    bOpen.store(true);
    return true;
}

bool clLogFile::Open(const char* pszPath)
{
    Close();
    if (!pszPath)
        return false;
    upPath = CopyText(pszPath);
    return OpenFile("a");
}

bool clLogFile::Reopen()
{
    if (!pStream)
        return false;
    if (pStream == stderr)
        return true;
    if (!upPath || upPath[0] == '\0')
        return false;
    bOpen.store(false);
    fclose(pStream);
    pStream = nullptr;
    return OpenFile("w");
}

bool clLogFile::OpenJournal()
{
    if (!OpenStdErr("", 0))
        return false;
    // Must follow OpenStdErr, whose Close resets this flag.
    bJournal = true;
    return true;
}

bool clLogFile::OpenSyslog(const char* pszIdent)
{
    Close();
    // openlog keeps the pointer: the ident lives as long as the log.
    upIdent = CopyText(pszIdent ? pszIdent : "");
    clSystem::OpenSystemLog(upIdent.get());
    bSyslog = true;
    bOpen.store(true);
    return true;
}

bool clLogFile::ReopenAppend()
{
    // Only a log file has a path to open again; standard error, the system log and a closed log
    // are refused.
    if (!pStream || pStream == stderr || !upPath || upPath[0] == '\0')
        return false;
    fflush(pStream);
    // The descriptor is swapped in place: a line being written goes wholly to one file or the other.
    const int32_t iError = clSystem::SwapStreamFile(pStream, upPath.get());
    if (iError != 0)
        iLastError = iError;
    return iError == 0;
}

int clLogFile::MarkerPriority(char cMarker) noexcept
{
    switch (cMarker)
    {
    // syslog's numbers (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO), which the journal's stream
    // prefix uses too.
    case '#':
        return 3;
    case '!':
        return 4;
    case '?':
        return 5;
    default:
        return 6;
    }
}

void clLogFile::Close()
{
    bOpen.store(false);
    // The system log is closed before upIdent is freed below, because it still holds that pointer.
    if (bSyslog)
        clSystem::CloseSystemLog();
    bSyslog = false;
    bJournal = false;
    // Standard error belongs to the process and stays open.
    if (pStream && pStream != stderr)
        fclose(pStream);
    pStream = nullptr;
    upIdent.reset();
    upPath.reset();
}

namespace
{
// Formats into a stack buffer, or a heap one for long lines, so the line goes out in one write.
class clLineBuffer
{
public:
    // The attribute counts the hidden this as argument 1, so the format string is 2 and its values
    // start at 3.
    clLineBuffer(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, pszFormat);
        va_list copy;
        // The first vsnprintf uses up args; a second pass over the same values needs its own copy.
        va_copy(copy, args);
        int iLen = vsnprintf(szLocal, sizeof(szLocal), pszFormat, args);
        va_end(args);
        // vsnprintf returns the full length without the terminator. 1023 characters still fit in
        // szLocal; 1024 do not, so the string grows to 1025 for the second pass and is then
        // trimmed to 1024.
        if (iLen >= static_cast<int>(sizeof(szLocal)))
        {
            strHeap.resize(static_cast<size_t>(iLen) + 1);
            iLen = vsnprintf(strHeap.data(), strHeap.size(), pszFormat, copy);
            strHeap.resize(iLen > 0 ? static_cast<size_t>(iLen) : 0);
        }
        va_end(copy);
        // Points into this object, so the line is valid only while the buffer lives.
        pszLine = strHeap.empty() ? szLocal : strHeap.data();
        uLen = iLen > 0 ? static_cast<size_t>(iLen) : 0;
    }
    const char* pszLine;
    size_t uLen;

private:
    char szLocal[1024];
    std::string strHeap;
};

const char* Safe(const char* psz)
{
    return psz ? psz : "";
}
} // namespace

// A null pszMessage becomes an empty one, but pszTail goes to the formatter as it is and must not
// be null. False also means that only part of the line was written or the flush failed.
bool clLogFile::WriteLine(char cMarker, const char* pszMessage, const char* pszTail)
{
    pszMessage = Safe(pszMessage);
    if (bSyslog)
    {
        if (!bOpen.load())
            return false;
        clSystem::WriteSystemLog(MarkerPriority(cMarker), pszMessage, pszTail);
        return true;
    }
    FILE* pOut = pStream;
    if (!pOut)
        return false;
    size_t uWritten;
    bool bComplete;
    if (pOut == stderr && bJournal)
    {
        // Marker '!' with the message "low space" gives "<4>low space".
        clLineBuffer Line("<%d>%s%s\n", MarkerPriority(cMarker), pszMessage, pszTail);
        uWritten = fwrite(Line.pszLine, 1, Line.uLen, pOut);
        bComplete = uWritten == Line.uLen && fflush(pOut) == 0;
    }
    else if (pOut == stderr)
    {
        // The marker is not shown in this layout.
        clLineBuffer Line("[%s] (%d): %s%s\n", upIdent ? upIdent.get() : "", iProcessId, pszMessage, pszTail);
        uWritten = fwrite(Line.pszLine, 1, Line.uLen, pOut);
        bComplete = uWritten == Line.uLen && fflush(pOut) == 0;
    }
    else
    {
        if (!bOpen.load())
            return false;
        char szTime[32];
        time_t tNow = time(nullptr);
        struct tm tmNow;
        clSystem::LocalTime(tNow, tmNow);
        strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &tmNow);
        clLineBuffer Line("%c %s %s%s\n", cMarker, szTime, pszMessage, pszTail);
        uWritten = fwrite(Line.pszLine, 1, Line.uLen, pOut);
        // A full disk or a closed pipe shows only when the buffer goes out.
        bComplete = uWritten == Line.uLen && fflush(pOut) == 0;
    }
    // Clears the stream's sticky error flag, so one failure does not mark later lines.
    if (!bComplete)
        clearerr(pOut);
    return uWritten > 0 && bComplete;
}

bool clLogFile::WriteText(char cMarker, const char* pszMessage, const char* pszText)
{
    // The hook gets the caller's own pointers, null included, before any formatting.
    OnWrite(cMarker, pszMessage, pszText);
    clLineBuffer Tail(": %s", Safe(pszText));
    return WriteLine(cMarker, pszMessage, Tail.pszLine);
}

bool clLogFile::WriteSysError(char cMarker, const char* pszMessage, int32_t iSysError)
{
    OnWrite(cMarker, pszMessage, nullptr);
    const char* pszSys = clWinException::SystemText(iSysError);
    std::string strDesc(Safe(pszSys));
    // The system's text may end in a line break; the line must not.
    for (size_t u = 0; u < strDesc.size(); ++u)
        if (iscntrl(static_cast<unsigned char>(strDesc[u])))
        {
            strDesc.resize(u);
            break;
        }
    // The cast prints negative codes as 32-bit patterns: -1 appears as ffffffff, 32 as 20.
    clLineBuffer Tail(": (%x) %s", static_cast<unsigned>(iSysError), strDesc.c_str());
    return WriteLine(cMarker, pszMessage, Tail.pszLine);
}

bool clLogFile::WriteErrno(char cMarker, const char* pszMessage, int32_t iErrno)
{
    OnWrite(cMarker, pszMessage, nullptr);
    char szText[256];
    // The returned pointer is what counts; it need not be szText.
    const char* pszText = clSystem::ErrorText(iErrno, szText, sizeof(szText));
    clLineBuffer Tail(": (%i) %s", iErrno, pszText);
    return WriteLine(cMarker, pszMessage, Tail.pszLine);
}

bool clLogFile::Write(char cMarker, const char* pszMessage)
{
    OnWrite(cMarker, pszMessage, nullptr);
    return WriteLine(cMarker, pszMessage, "");
}

void clLogFile::OnWrite(char, const char*, const char*) {}

clString clLogFile::Excerpt(const char* pszText, size_t uMax)
{
    return Excerpt(clString(Safe(pszText)), uMax);
}

clString clLogFile::Excerpt(const clString& strText, size_t uMax)
{
    const std::string_view Text(strText.c_str(), strText.Length());
    size_t uKeep = Text.size();
    if (uKeep > uMax)
    {
        uKeep = uMax;
        // No UTF-8 sequence is split: back up over continuation bytes.
        while (uKeep > 0 && (static_cast<unsigned char>(Text[uKeep]) & 0xC0) == 0x80)
            --uKeep;
    }
    std::string strOut(Text.substr(0, uKeep));
    // Outside text must not forge a line of its own or steer a terminal.
    for (char& c : strOut)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    // The note comes on top of uMax and gives the full length: 300 bytes cut to 256 end in "...
    // [cut, 300 bytes]".
    if (uKeep < Text.size())
        strOut += "... [cut, " + std::to_string(Text.size()) + " bytes]";
    return clString(strOut.c_str(), strOut.size());
}

// Once a line is held, later ones are held too, even after the window has ended, until TakeHeld
// empties the count. With an interval of 10, a line at 100 goes out, and lines at 105 and 112 are
// both counted.
bool clLogRepeatLimit::Admit(double dNow)
{
    if (uHeld == 0 && dNow >= dWindowEnd)
    {
        dWindowEnd = dNow + dInterval;
        return true;
    }
    ++uHeld;
    return false;
}

// Continuing that example, a call at 112 returns 2 and moves the window's end to 122.
uint64_t clLogRepeatLimit::TakeHeld(double dNow)
{
    if (uHeld == 0 || dNow < dWindowEnd)
        return 0;
    const uint64_t uCount = uHeld;
    uHeld = 0;
    // The summary is this window's line: what follows within the next interval is held too.
    dWindowEnd = dNow + dInterval;
    return uCount;
}

void clLogRepeatLimit::Write(clLogFile& Log, char cMarker, const clString& strLine, double dNow)
{
    if (Admit(dNow))
    {
        Log.Write(cMarker, strLine);
        return;
    }
    // Only the newest held line is kept, with its marker; earlier ones survive as a count.
    cLastMarker = cMarker;
    strLast = strLine;
}

// Belongs with Write, which stores the line and marker used here; Admit alone stores neither. The
// count includes the line shown, so two held lines give the second one with " (2 more within 10
// s)".
void clLogRepeatLimit::Flush(clLogFile& Log, double dNow)
{
    const uint64_t uCount = TakeHeld(dNow);
    if (uCount == 0)
        return;
    char szCount[64];
    std::snprintf(szCount, sizeof(szCount), " (%llu more within %g s)",
                  static_cast<unsigned long long>(uCount), dInterval);
    Log.Write(cLastMarker, strLast + szCount);
    strLast.Clear();
}
