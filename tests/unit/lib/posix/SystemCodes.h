#pragma once
// The codes the system reports for the refusals the tests provoke, and their texts.

#include <cerrno>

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
} // namespace SystemCodes
