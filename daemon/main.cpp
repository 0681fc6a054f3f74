// Entry point: prepares the process, runs the daemon and reports what escaped it.

#include "daemon/CommandLine.h"
#include "daemon/OrvaneDaemon.h"
#include "daemon/Process.h"
#include "lib/Exception.h"
#include "lib/System.h"
#include "lib/Win32Socket.h"

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char* argv[])
{
    const char* cpProgram = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    const int iPid = clSystem::ProcessId();

    try
    {
        const int iCommandLine = CommandLine_Apply(argc, argv);
        if (iCommandLine >= 0)
            return iCommandLine;
    }
    catch (const std::exception& X)
    {
        std::fprintf(stderr, "[%s] (%d): exception: %s\n", cpProgram, iPid, X.what());
        return -1;
    }

    if (!Process_CheckVersion())
        return 1;
    if (!Process_InitCom())
        return 1;
    if (!Process_EnableLockMemory())
    {
        Process_ReleaseCom();
        return 2;
    }
    Process_RaisePriority();

    try
    {
        auto pWinsock = std::make_unique<clWin32Socket>();
        int iResult;
        {
            clOrvaneDaemon Daemon;
            iResult = Daemon.Run(argc, argv);
        }
        pWinsock.reset();
        Process_ReleaseCom();
        return iResult;
    }
    catch (const clException& X)
    {
        std::fprintf(stderr, "[%s] (%d): exception: %s (%i)\n", cpProgram, iPid, X.what(), X.GetCode());
    }
    catch (const std::exception& X)
    {
        std::fprintf(stderr, "[%s] (%d): exception: %s\n", cpProgram, iPid, X.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "[%s] (%d): unknown exception\n", cpProgram, iPid);
    }
    Process_ReleaseCom();
    return -1;
}
