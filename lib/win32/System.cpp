#include "lib/System.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <new>
#include <process.h>
#include <share.h>
#include <string>
#include <sys/stat.h>

namespace clSystem
{

const int32_t kErrInvalidArgument = ERROR_INVALID_PARAMETER;
const int32_t kErrAccessDenied = ERROR_ACCESS_DENIED;
const int32_t kErrOverflow = ERROR_TOO_MANY_POSTS;
// CreateFile on a directory is refused with this.
const int32_t kErrIsDirectory = ERROR_ACCESS_DENIED;

int32_t LastError() noexcept
{
    return static_cast<int32_t>(GetLastError());
}

const char* ErrorText(int32_t iCode, char* pszBuffer, size_t sizeBuffer) noexcept
{
    if (strerror_s(pszBuffer, sizeBuffer, iCode) != 0)
        std::snprintf(pszBuffer, sizeBuffer, "Unknown error %d", static_cast<int>(iCode));
    return pszBuffer;
}

const char* SystemText(int32_t iCode) noexcept
{
    thread_local char szText[1024];
    wchar_t wszText[512];
    const DWORD dwLen =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(iCode), 0, wszText, sizeof(wszText) / sizeof(wszText[0]), nullptr);
    if (dwLen == 0)
        return nullptr;
    const int iLen = WideCharToMultiByte(CP_UTF8, 0, wszText, static_cast<int>(dwLen), szText,
                                         sizeof(szText) - 1, nullptr, nullptr);
    if (iLen <= 0)
        return nullptr;
    // The system ends its texts with a line break; messages go on after them.
    int iEnd = iLen;
    while (iEnd > 0 && (szText[iEnd - 1] == '\r' || szText[iEnd - 1] == '\n' || szText[iEnd - 1] == ' '))
        --iEnd;
    szText[iEnd] = '\0';
    return szText;
}

int32_t ReadEnvironment(const char* pszName, std::string& strValue) noexcept
{
    try
    {
        strValue.clear();
        wchar_t wszName[1024];
        if (MultiByteToWideChar(CP_UTF8, 0, pszName, -1, wszName, 1024) <= 0)
            return static_cast<int32_t>(GetLastError());
        // 32767 characters is the most a variable holds.
        std::wstring wstrValue(32768, L'\0');
        // An empty value also answers 0, and leaves the last error as it was.
        SetLastError(ERROR_SUCCESS);
        const DWORD dwLen =
            GetEnvironmentVariableW(wszName, wstrValue.data(), static_cast<DWORD>(wstrValue.size()));
        if (dwLen == 0)
        {
            const DWORD dwError = GetLastError();
            return dwError == ERROR_ENVVAR_NOT_FOUND || dwError == ERROR_SUCCESS
                       ? 0
                       : static_cast<int32_t>(dwError);
        }
        if (dwLen >= wstrValue.size())
            return ERROR_INSUFFICIENT_BUFFER;
        const int iLen = WideCharToMultiByte(CP_UTF8, 0, wstrValue.data(), static_cast<int>(dwLen), nullptr,
                                             0, nullptr, nullptr);
        strValue.resize(static_cast<size_t>(iLen));
        WideCharToMultiByte(CP_UTF8, 0, wstrValue.data(), static_cast<int>(dwLen), strValue.data(), iLen,
                            nullptr, nullptr);
        return 0;
    }
    catch (...)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// UTF-8 to UTF-16; false (with the system's error) when the text is not UTF-8.
static bool Wide(const char* pszText, std::wstring& wstrText)
{
    const int iLen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszText, -1, nullptr, 0);
    if (iLen <= 0)
        return false;
    wstrText.assign(static_cast<size_t>(iLen), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszText, -1, wstrText.data(), iLen);
    wstrText.resize(static_cast<size_t>(iLen - 1));
    return true;
}

int32_t WriteEnvironment(const char* pszName, const char* pszValue) noexcept
{
    try
    {
        std::wstring wstrName, wstrValue;
        if (!Wide(pszName, wstrName) || (pszValue != nullptr && !Wide(pszValue, wstrValue)))
            return static_cast<int32_t>(GetLastError());
        // The run-time library's copy too, which getenv reads; it sets the process's own as well,
        // but an empty value removes the variable there.
        if (_wputenv_s(wstrName.c_str(), wstrValue.c_str()) != 0)
            return ERROR_INVALID_PARAMETER;
        if (pszValue != nullptr && wstrValue.empty() && !SetEnvironmentVariableW(wstrName.c_str(), L""))
            return static_cast<int32_t>(GetLastError());
        return 0;
    }
    catch (...)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int32_t ProcessId() noexcept
{
    return static_cast<int32_t>(GetCurrentProcessId());
}

FILE* OpenLogStream(const char* pszPath, const char* pszMode, int32_t& iError) noexcept
{
    wchar_t wszPath[32768], wszMode[8];
    if (MultiByteToWideChar(CP_UTF8, 0, pszPath, -1, wszPath, 32768) <= 0 ||
        MultiByteToWideChar(CP_UTF8, 0, pszMode, -1, wszMode, 8) <= 0)
    {
        iError = EINVAL;
        return nullptr;
    }
    // Text mode, and no other process writes into the log meanwhile.
    FILE* pStream = _wfsopen(wszPath, wszMode, _SH_DENYWR);
    iError = pStream ? 0 : errno;
    return pStream;
}

int32_t SwapStreamFile(FILE* pStream, const char* pszPath) noexcept
{
    wchar_t wszPath[32768];
    if (MultiByteToWideChar(CP_UTF8, 0, pszPath, -1, wszPath, 32768) <= 0)
        return EINVAL;
    // The stream's handle denies writing to every other one (OpenLogStream), so it is released
    // first; the file opened in its place takes over its descriptor, in the same text mode. Nothing
    // on Windows asks for this reopen (there is no hang-up signal); a failed one leaves the log shut.
    const int iFd = _fileno(pStream);
    _close(iFd);
    int iNew = -1;
    const errno_t iOpen = _wsopen_s(&iNew, wszPath, _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_TEXT,
                                    _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (iOpen != 0)
        return iOpen;
    if (iNew == iFd)
        return 0;
    const int32_t iError = _dup2(iNew, iFd) == 0 ? 0 : errno;
    _close(iNew);
    return iError;
}

namespace
{
HANDLE g_hEventLog = nullptr;
}

void OpenSystemLog(const char* pszIdent) noexcept
{
    wchar_t wszIdent[256];
    if (MultiByteToWideChar(CP_UTF8, 0, pszIdent, -1, wszIdent, 256) <= 0)
        wszIdent[0] = L'\0';
    g_hEventLog = RegisterEventSourceW(nullptr, wszIdent[0] ? wszIdent : L"orvane");
}

void WriteSystemLog(int iPriority, const char* pszMessage, const char* pszTail) noexcept
{
    if (g_hEventLog == nullptr)
        return;
    // Over-long lines are cut, as syslog cuts them.
    char szLine[4096];
    std::snprintf(szLine, sizeof(szLine), "%s%s", pszMessage, pszTail);
    wchar_t wszLine[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, szLine, -1, wszLine, 4096) <= 0)
        return;
    const wchar_t* apStrings[] = {wszLine};
    // syslog's error and worse, warning, and the rest.
    const WORD wType = iPriority <= 3   ? EVENTLOG_ERROR_TYPE
                       : iPriority == 4 ? EVENTLOG_WARNING_TYPE
                                        : EVENTLOG_INFORMATION_TYPE;
    ReportEventW(g_hEventLog, wType, 0, 0, nullptr, 1, 0, apStrings, nullptr);
}

void CloseSystemLog() noexcept
{
    if (g_hEventLog != nullptr)
        DeregisterEventSource(g_hEventLog);
    g_hEventLog = nullptr;
}

void LocalTime(time_t tWhen, tm& tmLocal) noexcept
{
    localtime_s(&tmLocal, &tWhen);
}

bool StdErrOpen() noexcept
{
    if (!stderr)
        return false;
    const intptr_t hErr = _get_osfhandle(_fileno(stderr));
    return hErr != -1 && hErr != -2;
}

bool LockPages(void* pAddress, size_t sizeBytes) noexcept
{
    return VirtualLock(pAddress, sizeBytes) != 0;
}

void UnlockPages(void* pAddress, size_t sizeBytes) noexcept
{
    VirtualUnlock(pAddress, sizeBytes);
}

void* AllocAligned(size_t sizeBytes, size_t sizeAlign) noexcept
{
    return _aligned_malloc(sizeBytes, sizeAlign);
}

void ReleaseFreeHeap() noexcept
{
    _heapmin();
}

void FreeAligned(void* pBlock) noexcept
{
    _aligned_free(pBlock);
}

size_t LargePageMinimum() noexcept
{
    return GetLargePageMinimum();
}

void* AllocLargePages(size_t sizeBytes) noexcept
{
    // Needs the lock-memory privilege, which the daemon enables at start.
    return VirtualAlloc(nullptr, sizeBytes, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
}

void FreeLargePages(void* pBlock, size_t) noexcept
{
    VirtualFree(pBlock, 0, MEM_RELEASE);
}

namespace
{
struct clStart
{
    ThreadRoutine fnRoutine;
    void* pArg;
};

unsigned __stdcall Trampoline(void* pStart)
{
    clStart Start = *static_cast<clStart*>(pStart);
    delete static_cast<clStart*>(pStart);
    return Start.fnRoutine(Start.pArg);
}
} // namespace

int32_t StartThread(clNativeThread& hThread, ThreadRoutine fnRoutine, void* pArg) noexcept
{
    clStart* pStart = new (std::nothrow) clStart{fnRoutine, pArg};
    if (pStart == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    // CreateThread through the run-time library, which then sets up and ends its own per-thread
    // state (thread_local objects among it) with the thread.
    hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Trampoline, pStart, 0, nullptr));
    if (hThread == nullptr)
    {
        const DWORD dwErr = GetLastError();
        delete pStart;
        return static_cast<int32_t>(dwErr);
    }
    return 0;
}

int32_t JoinThread(clNativeThread& hThread, uint32_t& uExitCode) noexcept
{
    if (WaitForSingleObject(hThread, INFINITE) == WAIT_FAILED)
        return static_cast<int32_t>(GetLastError());
    DWORD dwCode = 0;
    if (!GetExitCodeThread(hThread, &dwCode))
        return static_cast<int32_t>(GetLastError());
    CloseHandle(hThread);
    hThread = nullptr;
    uExitCode = dwCode;
    return 0;
}

int32_t DetachThread(clNativeThread& hThread) noexcept
{
    if (!CloseHandle(hThread))
        return static_cast<int32_t>(GetLastError());
    hThread = nullptr;
    return 0;
}

void NameThread(const char* pszName) noexcept
{
    // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep no name.
    using fnSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fnSet = reinterpret_cast<fnSetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fnSet == nullptr)
        return;
    wchar_t wszName[64];
    if (MultiByteToWideChar(CP_UTF8, 0, pszName, -1, wszName, 64) > 0)
        fnSet(GetCurrentThread(), wszName);
}

const char* StartSockets() noexcept
{
    WSADATA Data;
    if (WSAStartup(MAKEWORD(2, 2), &Data) != 0)
        return "WSAStartup()";
    if (Data.wVersion != MAKEWORD(2, 2))
    {
        WSACleanup();
        return "WSADATA.wVersion != 2.2";
    }
    return nullptr;
}

void StopSockets() noexcept
{
    WSACleanup();
}

// Windows has no service manager that listens for such notices.
int32_t NotifyServiceManager(const char*) noexcept
{
    return 0;
}

} // namespace clSystem
