#pragma once
// The process-wide log: standard error lines carry the program name and process id, log file lines a
// marker character and the local time. Any thread may write; each line is one formatted write.

#include "lib/String.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

class clLogFile
{
public:
    constexpr clLogFile() noexcept
        : iLastError(0), pStream(nullptr), iProcessId(0), bOpen(false), bJournal(false), bSyslog(false)
    {
    }
    clLogFile(const clLogFile&) = delete;
    clLogFile& operator=(const clLogFile&) = delete;

    virtual ~clLogFile();
    virtual bool OpenStdErr(const char* pszIdent, int32_t iPid);
    // Appends to the file; each run starts with an empty line.
    virtual bool Open(const char* pszPath);
    // Truncates and reopens the kept path (nothing to do on standard error).
    virtual bool Reopen();
    virtual void Close();
    // Standard error read by the journal: no ident, pid or time (it adds them), the marker's
    // priority as a "<N>" prefix instead.
    bool OpenJournal();
    // The system log, facility daemon, with the ident and the process id.
    bool OpenSyslog(const char* pszIdent);
    // The kept path opened again for appending under the same stream, so writers on other threads
    // go on undisturbed (logrotate moved the file); false with no log file.
    bool ReopenAppend();
    // syslog's priority for a marker.
    static int MarkerPriority(char cMarker) noexcept;
    virtual bool WriteText(char cMarker, const char* pszMessage, const char* pszText);
    // Code in hexadecimal with the system's text.
    virtual bool WriteSysError(char cMarker, const char* pszMessage, int32_t iSysError);
    // Error number in decimal with the run-time library's text.
    virtual bool WriteErrno(char cMarker, const char* pszMessage, int32_t iErrno);
    virtual bool Write(char cMarker, const char* pszMessage);
    // Called first by every write; pszExtra is null when the write has no text.
    virtual void OnWrite(char cMarker, const char* pszMessage, const char* pszExtra);

    bool Open(const clString& Path) { return Open(Path.c_str()); }
    bool WriteText(char cMarker, const clString& Message, const clString& Text)
    {
        return WriteText(cMarker, Message.c_str(), Text.c_str());
    }
    bool WriteSysError(char cMarker, const clString& Message, int32_t iSysError)
    {
        return WriteSysError(cMarker, Message.c_str(), iSysError);
    }
    bool WriteErrno(char cMarker, const clString& Message, int32_t iErrno)
    {
        return WriteErrno(cMarker, Message.c_str(), iErrno);
    }
    bool Write(char cMarker, const clString& Message) { return Write(cMarker, Message.c_str()); }

    // Outside text (a peer's names and values) as it may go into a line: at most uMax bytes, marked
    // when cut, control characters replaced by '?'.
    static constexpr size_t kExcerptBytes = 256;
    static clString Excerpt(const char* pszText, size_t uMax = kExcerptBytes);
    static clString Excerpt(const clString& Text, size_t uMax = kExcerptBytes);

    int32_t GetLastError() const noexcept { return iLastError; }
    bool IsOpen() const noexcept { return bOpen.load(); }

protected:
    // Writes one formatted line to the current stream; false when nothing was written.
    bool WriteLine(char cMarker, const char* pszMessage, const char* pszTail);
    bool OpenFile(const char* pszMode);

    int32_t iLastError;
    FILE* pStream;
    // Owned C strings rather than std::string: libstdc++'s string cannot be constant-initialised by
    // every compiler, and the log must exist before any other static object uses it.
    std::unique_ptr<char[]> upIdent;
    std::unique_ptr<char[]> upPath;
    int32_t iProcessId;
    std::atomic<bool> bOpen;
    bool bJournal;
    bool bSyslog;
};

// Keeps a line that a peer can repeat at will to one per interval: the first of a quiet spell goes
// out at once, the others are counted and summed up once the interval is over. Not locked.
class clLogRepeatLimit
{
public:
    explicit clLogRepeatLimit(double dIntervalSeconds) noexcept : dInterval(dIntervalSeconds) {}
    // True: write this line now; false: it was counted.
    bool Admit(double dNow);
    // The count of lines held back once their interval is over (then a summary is due), else 0.
    uint64_t TakeHeld(double dNow);
    double GetInterval() const noexcept { return dInterval; }

    // Writes the line to Log unless it is held back; the last one held back is kept for Flush.
    void Write(clLogFile& Log, char cMarker, const clString& strLine, double dNow);
    // Once the interval is over: the last line held back, with " (N more within T s)".
    void Flush(clLogFile& Log, double dNow);

private:
    double dInterval;
    double dWindowEnd = 0.0;
    uint64_t uHeld = 0;
    char cLastMarker = ' ';
    clString strLast;
};

// The one log of the process; it exists before main() and is closed at exit.
extern clLogFile g_Log;
