#pragma once
// What the tests need to know of the system: the codes and texts of the refusals they provoke, and
// the few calls their fixtures make.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <winsock2.h>

#include <windows.h>

#include "lib/Exception.h"

namespace SystemCodes
{
constexpr int kMissingFile = 2;     // ERROR_FILE_NOT_FOUND
constexpr int kOpenDirectory = 5;   // ERROR_ACCESS_DENIED
constexpr int kNegativeSeek = 131;  // ERROR_NEGATIVE_SEEK
constexpr int kEmptyMapping = 1006; // ERROR_FILE_INVALID
constexpr int kMappingAccess = 5;
constexpr int kViewRange = 87; // ERROR_INVALID_PARAMETER
constexpr int kViewAccess = 5;
constexpr int kWrongAccess = 5;
// The texts the tests expect for codes: whatever the system says (wine's wording is not Windows').
inline const char* SystemTextOr(int iCode, const char*)
{
    const char* pszText = clWinException::SystemText(iCode);
    return pszText ? pszText : "";
}
inline const char* RuntimeTextOr(int iCode, const char*)
{
    return std::strerror(iCode);
}

// Without a started Winsock, socket() is refused (WSANOTINITIALISED).
constexpr bool kSocketLayerStops = true;
inline bool SocketLayerReady()
{
    const SOCKET hSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (hSocket == INVALID_SOCKET)
        return false;
    closesocket(hSocket);
    return true;
}

// Socket details the tests look at.
constexpr int kUnixAddressSize = 110; // sizeof(SOCKADDR_UN)
// Keep-alive count and interval exist from Windows 10 1703 on; wine 8 refuses them (WSAENOPROTOOPT).
constexpr int kKeepAliveTuningRefused = 10042;
// A QoS flow marks packets as policy decides, not through the socket's own options.
constexpr bool kQoSMarksTheSocket = false;
// wine 8 has no QoS subsystem (QOSCreateHandle fails).
constexpr bool kQoSMayBeMissing = true;
// wine 8 leaves a receive blocked in another thread waiting after shutdown().
constexpr bool kShutdownWakesABlockedReceive = false;
constexpr int kShutSend = SD_SEND;
constexpr bool kHasSocketPriority = false;
constexpr int kSocketPriority = 0;
inline bool MakeNonBlocking(SOCKET hSocket)
{
    u_long ulOn = 1;
    return ioctlsocket(hSocket, FIONBIO, &ulOn) == 0;
}
inline bool HandleOpen(SOCKET hSocket)
{
    int iType = 0;
    int iLen = sizeof(iType);
    return getsockopt(hSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&iType), &iLen) == 0;
}
inline size_t QueuedBytes(SOCKET hSocket)
{
    u_long ulCount = 0;
    return ioctlsocket(hSocket, FIONREAD, &ulCount) == 0 ? static_cast<size_t>(ulCount) : 0;
}
// A handle of something that is not a socket.
struct clNotASocket
{
    clNotASocket()
        : hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)), hHandle(reinterpret_cast<SOCKET>(hEvent))
    {
    }
    ~clNotASocket() { CloseHandle(hEvent); }
    HANDLE hEvent;
    SOCKET hHandle;
};
// Page locks, files and the local zone.
inline bool DropPageLockRight()
{
    return false;
}
// wine grants every VirtualLock.
constexpr bool kCanRefusePageLocks = false;
// An open file is not removed or renamed, nor its folder.
constexpr bool kCanRemoveOpenFiles = false;
// A TZ value, or null to clear it.
inline void SetZone(const char* pszZone)
{
    _putenv_s("TZ", pszZone ? pszZone : "");
    _tzset();
}
inline void LocalTime(time_t t, tm& tmLocal)
{
    localtime_s(&tmLocal, &t);
}
// Sets an environment variable to a UTF-8 value, or removes it for null.
inline void SetVariable(const char* pszName, const char* pszValue)
{
    wchar_t wszName[256], wszValue[1024];
    MultiByteToWideChar(CP_UTF8, 0, pszName, -1, wszName, 256);
    if (pszValue)
        MultiByteToWideChar(CP_UTF8, 0, pszValue, -1, wszValue, 1024);
    SetEnvironmentVariableW(wszName, pszValue ? wszValue : nullptr);
}
} // namespace SystemCodes
