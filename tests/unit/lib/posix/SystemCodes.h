#pragma once
// What the tests need to know of the system: the codes and texts of the refusals they provoke, and
// the few calls their fixtures make.

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SystemCodes
{
constexpr int kMissingFile = ENOENT;
constexpr int kOpenDirectory = EISDIR;
constexpr int kNegativeSeek = EINVAL;
constexpr int kEmptyMapping = EINVAL;
constexpr int kMappingAccess = EACCES;
constexpr int kViewRange = EINVAL;
constexpr int kViewAccess = EACCES;
constexpr int kWrongAccess = EBADF;
// The texts the tests expect for codes: this platform's own, written out.
inline const char* SystemTextOr(int, const char* pszText)
{
    return pszText;
}
inline const char* RuntimeTextOr(int, const char* pszText)
{
    return pszText;
}

// Sockets need no start-up here.
constexpr bool kSocketLayerStops = false;
inline bool SocketLayerReady()
{
    const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (iSocket < 0)
        return false;
    close(iSocket);
    return true;
}

// Socket details the tests look at.
constexpr socklen_t kUnixAddressSize = 110; // sizeof(sockaddr_un)
constexpr int kKeepAliveTuningRefused = 0;  // never refused
constexpr bool kQoSMarksTheSocket = true;
constexpr bool kQoSMayBeMissing = false;
constexpr bool kShutdownWakesABlockedReceive = true;
constexpr int kShutSend = SHUT_WR;
constexpr bool kHasSocketPriority = true;
constexpr int kSocketPriority = SO_PRIORITY;
inline bool MakeNonBlocking(int iHandle)
{
    const int iFlags = fcntl(iHandle, F_GETFL);
    return iFlags >= 0 && fcntl(iHandle, F_SETFL, iFlags | O_NONBLOCK) == 0;
}
inline bool HandleOpen(int iHandle)
{
    return fcntl(iHandle, F_GETFD) >= 0;
}
inline size_t QueuedBytes(int iHandle)
{
    int iCount = 0;
    return ioctl(iHandle, FIONREAD, &iCount) == 0 && iCount > 0 ? static_cast<size_t>(iCount) : 0;
}
// A handle of something that is not a socket.
struct clNotASocket
{
    clNotASocket()
    {
        if (pipe(aPipe) == 0)
            hHandle = aPipe[0];
    }
    ~clNotASocket()
    {
        close(aPipe[0]);
        close(aPipe[1]);
    }
    int aPipe[2] = {-1, -1};
    int hHandle = -1;
};
// Page locks, files and the local zone.
inline bool DropPageLockRight()
{
    // Root gives up its privilege first.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
        return false;
    rlimit None = {0, 0};
    return setrlimit(RLIMIT_MEMLOCK, &None) == 0;
}
constexpr bool kCanRefusePageLocks = true;
constexpr bool kCanRemoveOpenFiles = true;
// A TZ value, or null to clear it.
inline void SetZone(const char* pszZone)
{
    if (pszZone)
        setenv("TZ", pszZone, 1);
    else
        unsetenv("TZ");
    tzset();
}
inline void LocalTime(time_t t, tm& tmLocal)
{
    localtime_r(&t, &tmLocal);
}
// Sets an environment variable to a UTF-8 value, or removes it for null.
inline void SetVariable(const char* pszName, const char* pszValue)
{
    if (pszValue)
        setenv(pszName, pszValue, 1);
    else
        unsetenv(pszName);
}
} // namespace SystemCodes
