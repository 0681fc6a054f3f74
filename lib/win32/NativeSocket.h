#pragma once
// The system's socket interface, as Winsock 2 has it.

#include <winsock2.h>
#include <ws2tcpip.h>

using clNativeSocket = SOCKET;
constexpr clNativeSocket clNativeNoSocket = INVALID_SOCKET;
constexpr int clNativeShutBoth = SD_BOTH;

// Keep-alive options of Windows 10 1709 and later (ws2ipdef.h of newer SDKs); the idle time is the
// one POSIX calls TCP_KEEPIDLE.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
