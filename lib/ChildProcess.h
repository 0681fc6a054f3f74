#pragma once
// Commands run on behalf of the administrator's configuration, as separate processes.

class clChildProcess
{
public:
    // Runs "/bin/sh -c pszCommand" and waits for it. The child inherits standard input, output and
    // error only, with every signal at its default and none blocked; the caller's own signal
    // handling is left alone meanwhile. Returns the exit code, or 128 + the signal number when a
    // signal ended the child (as shells report it). Throws clWinException
    // "clChildProcess::RunShell(): posix_spawn()" (or "waitpid()") with the error number.
    static int RunShell(const char* pszCommand);
};
