#pragma once
// The codes the system reports for the refusals the tests provoke, and their texts.

#include <cerrno>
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
} // namespace SystemCodes
