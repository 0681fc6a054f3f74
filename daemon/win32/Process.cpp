#include "daemon/Process.h"

#include <windows.h>

#include <avrt.h>
#include <objbase.h>

#include <atomic>

bool Process_CheckVersion()
{
    // GetVersionEx answers what the manifest asks for; the kernel's own call tells the truth.
    using fnGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto fnRtlGetVersion = reinterpret_cast<fnGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW Info = {};
    Info.dwOSVersionInfoSize = sizeof(Info);
    if (fnRtlGetVersion == nullptr || fnRtlGetVersion(&Info) != 0)
        return false;
    return Info.dwMajorVersion >= 6;
}

bool Process_InitCom()
{
    return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                                       COINIT_SPEED_OVER_MEMORY) == S_OK;
}

void Process_ReleaseCom()
{
    CoUninitialize();
}

bool Process_EnableLockMemory()
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken))
        return false;
    TOKEN_PRIVILEGES Privileges = {};
    Privileges.PrivilegeCount = 1;
    Privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // An account without the right still succeeds here (ERROR_NOT_ALL_ASSIGNED): large pages and
    // page locks then fail on their own and are tolerated.
    const bool bEnabled =
        LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &Privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(hToken, FALSE, &Privileges, 0, nullptr, nullptr);
    CloseHandle(hToken);
    return bEnabled;
}

void Process_RaisePriority()
{
    DWORD dwTaskIndex = 0;
    HANDLE hTask = AvSetMmThreadCharacteristicsW(L"Playback", &dwTaskIndex);
    if (hTask != nullptr)
        AvSetMmThreadPriority(hTask, AVRT_PRIORITY_HIGH);
}

namespace
{
std::atomic<void (*)()> g_fnStop{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD dwEvent)
{
    void (*fnStop)() = g_fnStop.load();
    if (fnStop == nullptr)
        return FALSE;
    switch (dwEvent)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        fnStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The process ends when this returns: give the main loop the time to shut down in order
        // (the system allows about five seconds).
        fnStop();
        for (int i = 0; i < 40 && g_fnStop.load() != nullptr; ++i)
            Sleep(100);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

void Process_SetStopHandler(void (*fnStop)(), void (*)())
{
    g_fnStop.store(fnStop);
    SetConsoleCtrlHandler(OnConsoleEvent, fnStop != nullptr ? TRUE : FALSE);
}

const char* Process_BaseName(const char* cpPath)
{
    if (cpPath == nullptr)
        return "";
    const char* cpBase = cpPath;
    for (const char* cp = cpPath; *cp != '\0'; ++cp)
        if (*cp == '/' || *cp == '\\' || *cp == ':')
            cpBase = cp + 1;
    return cpBase;
}

bool Process_StdErrIsJournal(const char*)
{
    return false;
}
