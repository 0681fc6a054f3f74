#pragma once
// The codes the system reports for the refusals the tests provoke, and their texts.

#include <cstring>
#include <winsock2.h>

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
} // namespace SystemCodes
