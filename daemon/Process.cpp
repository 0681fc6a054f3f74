#include "daemon/Process.h"

#include <cctype>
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
