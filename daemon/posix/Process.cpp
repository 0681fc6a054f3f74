#include "daemon/Process.h"

#include <cctype>
#include <csignal>
#include <sys/resource.h>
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

void OnSignal(int iSignal)
{
    // Only the run flag is cleared there; nothing else is async-signal-safe.
    if ((iSignal == SIGINT || iSignal == SIGTERM) && g_fnStop != nullptr)
        g_fnStop();
}
} // namespace

void Process_SetStopHandler(void (*fnStop)())
{
    g_fnStop = fnStop;
    struct sigaction Action = {};
    Action.sa_handler = fnStop != nullptr ? OnSignal : SIG_DFL;
    sigemptyset(&Action.sa_mask);
    // Receives on connection threads carry on; the main loop's wait returns within its 250 ms.
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
}
