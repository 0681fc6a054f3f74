/*
 * Runs one command line through /bin/sh and blocks until it ends, turning the wait status into a
 * single int. The spawn settings are built step by step and the first error is kept, so a failure
 * at any step ends in one throw. A command that the shell runs but that fails does not throw; it
 * shows only in the returned number.
 */
#include "lib/ChildProcess.h"

#include "lib/Exception.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
// Frees the spawn descriptions however RunShell leaves.
struct stSpawnSetup
{
    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attributes;
    int iError = 0;

    stSpawnSetup()
    {
        iError = posix_spawn_file_actions_init(&Actions);
        if (iError != 0)
            return;
        iError = posix_spawnattr_init(&Attributes);
        if (iError != 0)
        {
            posix_spawn_file_actions_destroy(&Actions);
            return;
        }
        // Set last, so the destructor frees the two objects only when both were initialised; after
        // a half-done setup the constructor has already cleaned up.
        bReady = true;
    }
    ~stSpawnSetup()
    {
        if (!bReady)
            return;
        posix_spawnattr_destroy(&Attributes);
        posix_spawn_file_actions_destroy(&Actions);
    }
    stSpawnSetup(const stSpawnSetup&) = delete;
    stSpawnSetup& operator=(const stSpawnSetup&) = delete;

    bool bReady = false;
};
} // namespace

int clChildProcess::RunShell(const char* pszCommand)
{
    stSpawnSetup Setup;
    int iError = Setup.iError;
    if (iError == 0)
        // The log, sockets and the random device are ours, not the script's.
        iError = posix_spawn_file_actions_addclosefrom_np(&Setup.Actions, 3);
    sigset_t All, None;
    sigfillset(&All);
    sigemptyset(&None);
    // Ignored here (SIGPIPE) is not ignored there.
    if (iError == 0)
        iError = posix_spawnattr_setsigdefault(&Setup.Attributes, &All);
    if (iError == 0)
        iError = posix_spawnattr_setsigmask(&Setup.Attributes, &None);
    // The two signal sets above take effect only with these flags.
    if (iError == 0)
        iError = posix_spawnattr_setflags(&Setup.Attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t Pid = 0;
    if (iError == 0)
    {
        char szShell[] = "/bin/sh";
        char szFlag[] = "-c";
        // A null command would end the argument list right after -c.
        char* Args[] = {szShell, szFlag, const_cast<char*>(pszCommand ? pszCommand : ""), nullptr};
        iError = posix_spawn(&Pid, szShell, &Setup.Actions, &Setup.Attributes, Args, environ);
    }
    if (iError != 0)
        throw clWinException("clChildProcess::RunShell(): posix_spawn()", iError);

    int iStatus = 0;
    while (waitpid(Pid, &iStatus, 0) < 0)
        if (errno != EINTR)
            throw clWinException("clChildProcess::RunShell(): waitpid()", errno);
    if (WIFEXITED(iStatus))
        return WEXITSTATUS(iStatus);
    // Death by a signal follows the shell's convention: SIGTERM, 15, gives 143, the same number as
    // a script ending with exit 143.
    if (WIFSIGNALED(iStatus))
        return 128 + WTERMSIG(iStatus);
    return -1;
}
