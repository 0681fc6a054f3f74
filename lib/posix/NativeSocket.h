#pragma once
// The system's socket interface, as POSIX has it.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using clNativeSocket = int;
constexpr clNativeSocket clNativeNoSocket = -1;
constexpr int clNativeShutBoth = SHUT_RDWR;
