#include "daemon/Process.h"
#include "daemon/posix/KernelRelease.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

int Process_KernelMajor(const char* cpRelease)
{
    if (cpRelease == nullptr || !std::isdigit(static_cast<unsigned char>(cpRelease[0])))
        return -1;
    int iMajor = 0;
    for (const char* cp = cpRelease; std::isdigit(static_cast<unsigned char>(*cp)); cp++)
    {
        iMajor = iMajor * 10 + (*cp - '0');
        if (iMajor > 100000)
            return iMajor;
    }
    return iMajor;
}

bool Process_CheckVersion()
{
    struct utsname Name;
    if (uname(&Name) != 0)
        return false;
    return Process_KernelMajor(Name.release) >= 3;
}

bool Process_InitCom()
{
    return true;
}

void Process_ReleaseCom() {}

bool Process_EnableLockMemory()
{
    struct rlimit Limit;
    if (getrlimit(RLIMIT_MEMLOCK, &Limit) != 0)
        return false;
    Limit.rlim_cur = Limit.rlim_max;
    return setrlimit(RLIMIT_MEMLOCK, &Limit) == 0;
}

void Process_RaisePriority()
{
    // "Playback" class, high priority: a raised nice value of this thread only. Threads created
    // later by it start from the same value.
    pid_t Tid = static_cast<pid_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), -10);
}

namespace
{
void (*g_fnStop)() = nullptr;
void (*g_fnReopen)() = nullptr;

// The handlers only set flags; nothing else is async-signal-safe.
void OnSignal(int iSignal)
{
    if ((iSignal == SIGINT || iSignal == SIGTERM) && g_fnStop != nullptr)
        g_fnStop();
    else if (iSignal == SIGHUP && g_fnReopen != nullptr)
        g_fnReopen();
}
} // namespace

void Process_SetStopHandler(void (*fnStop)(), void (*fnReopen)())
{
    g_fnStop = fnStop;
    g_fnReopen = fnReopen;
    struct sigaction Action = {};
    Action.sa_handler = fnStop != nullptr ? OnSignal : SIG_DFL;
    sigemptyset(&Action.sa_mask);
    // Receives on connection threads carry on; the main loop's wait returns within its 250 ms.
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    Action.sa_handler = fnReopen != nullptr ? OnSignal : SIG_DFL;
    sigaction(SIGHUP, &Action, nullptr);
    // A reader of the log that goes away must not end the daemon: the write fails instead.
    signal(SIGPIPE, fnStop != nullptr ? SIG_IGN : SIG_DFL);
}

const char* Process_BaseName(const char* cpPath)
{
    if (cpPath == nullptr)
        return "";
    const char* cpSlash = std::strrchr(cpPath, '/');
    return cpSlash ? cpSlash + 1 : cpPath;
}

bool Process_StdErrIsJournal(const char* cpJournalStream)
{
    if (cpJournalStream == nullptr || cpJournalStream[0] == '\0')
        return false;
    unsigned long long ullDev = 0, ullIno = 0;
    char cEnd = 0;
    if (std::sscanf(cpJournalStream, "%llu:%llu%c", &ullDev, &ullIno, &cEnd) != 2)
        return false;
    struct stat Stat;
    if (fstat(STDERR_FILENO, &Stat) != 0)
        return false;
    return static_cast<unsigned long long>(Stat.st_dev) == ullDev &&
           static_cast<unsigned long long>(Stat.st_ino) == ullIno;
}
