#pragma once
// The test host's raw socket calls where the platforms differ, and a device-switch script that makes
// a file.

#include "NativeSocket.h"

#include <string>

using HostSocket = clNativeSocket;
constexpr int iHostSendFlags = 0;

inline void HostSocket_Close(HostSocket hSocket)
{
    closesocket(hSocket);
}

// Readable (or closed) within iMs.
inline bool HostSocket_WaitRead(HostSocket hSocket, int iMs)
{
    WSAPOLLFD Pfd{hSocket, POLLRDNORM, 0};
    return WSAPoll(&Pfd, 1, iMs) > 0;
}

inline void HostSocket_ShutdownSend(HostSocket hSocket)
{
    shutdown(hSocket, SD_SEND);
}

inline std::string HostShell_MakeFile(const std::string& strPath)
{
    return "type nul > " + strPath;
}
