#pragma once
// The test host's raw socket calls where the platforms differ, and a device-switch script that makes
// a file.

#include "NativeSocket.h"

#include <poll.h>
#include <unistd.h>

#include <string>

using HostSocket = clNativeSocket;
constexpr int iHostSendFlags = MSG_NOSIGNAL;

inline void HostSocket_Close(HostSocket hSocket)
{
    close(hSocket);
}

// Readable (or closed) within iMs.
inline bool HostSocket_WaitRead(HostSocket hSocket, int iMs)
{
    pollfd Pfd{hSocket, POLLIN, 0};
    return poll(&Pfd, 1, iMs) > 0;
}

inline void HostSocket_ShutdownSend(HostSocket hSocket)
{
    shutdown(hSocket, SHUT_WR);
}

inline std::string HostShell_MakeFile(const std::string& strPath)
{
    return "touch " + strPath;
}
