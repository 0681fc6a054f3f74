#include "lib/LogFile.h"

#include "lib/Exception.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "lib/System.h"

constinit clLogFile g_Log;

clLogFile::~clLogFile()
{
    Close();
}

bool clLogFile::OpenStdErr(const char* pszIdent, int32_t iPid)
{
    Close();
    if (!clSystem::StdErrOpen())
        return false;
    strIdent = pszIdent ? pszIdent : "";
    pStream = stderr;
    iProcessId = iPid;
    bOpen.store(true);
    return true;
}

bool clLogFile::OpenFile(const char* pszMode)
{
    pStream = fopen(strPath.c_str(), pszMode);
    if (!pStream)
    {
        iLastError = errno;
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
    strPath = pszPath;
    return OpenFile("a");
}

bool clLogFile::Reopen()
{
    if (!pStream)
        return false;
    if (pStream == stderr)
        return true;
    if (strPath.empty())
        return false;
    bOpen.store(false);
    fclose(pStream);
    pStream = nullptr;
    return OpenFile("w");
}

void clLogFile::Close()
{
    bOpen.store(false);
    if (pStream && pStream != stderr)
        fclose(pStream);
    pStream = nullptr;
    std::string().swap(strIdent);
    std::string().swap(strPath);
}

namespace
{
// Formats into a stack buffer, or a heap one for long lines, so the line goes out in one write.
class clLineBuffer
{
public:
    clLineBuffer(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, pszFormat);
        va_list copy;
        va_copy(copy, args);
        int iLen = vsnprintf(szLocal, sizeof(szLocal), pszFormat, args);
        va_end(args);
        if (iLen >= static_cast<int>(sizeof(szLocal)))
        {
            strHeap.resize(static_cast<size_t>(iLen) + 1);
            iLen = vsnprintf(strHeap.data(), strHeap.size(), pszFormat, copy);
            strHeap.resize(iLen > 0 ? static_cast<size_t>(iLen) : 0);
        }
        va_end(copy);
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

bool clLogFile::WriteLine(char cMarker, const char* pszMessage, const char* pszTail)
{
    FILE* pOut = pStream;
    if (!pOut)
        return false;
    pszMessage = Safe(pszMessage);
    size_t uWritten;
    if (pOut == stderr)
    {
        clLineBuffer Line("[%s] (%d): %s%s\n", strIdent.c_str(), iProcessId, pszMessage, pszTail);
        uWritten = fwrite(Line.pszLine, 1, Line.uLen, pOut);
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
        fflush(pOut);
    }
    return uWritten > 0;
}

bool clLogFile::WriteText(char cMarker, const char* pszMessage, const char* pszText)
{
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
    clLineBuffer Tail(": (%x) %s", static_cast<unsigned>(iSysError), strDesc.c_str());
    return WriteLine(cMarker, pszMessage, Tail.pszLine);
}

bool clLogFile::WriteErrno(char cMarker, const char* pszMessage, int32_t iErrno)
{
    OnWrite(cMarker, pszMessage, nullptr);
    char szText[256];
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
