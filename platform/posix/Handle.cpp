/*
 * Keeps one last-error value per thread, which reading does not reset, and defines the invalid
 * handle as all bits set, distinct from null.
 */
#include "platform/Handle.h"

#include <chrono>
#include <thread>

HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

namespace
{
thread_local DWORD tl_dwLastError = ERROR_SUCCESS;

} // namespace

DWORD GetLastError() noexcept
{
    return tl_dwLastError;
}

void SetLastError(DWORD dwError) noexcept
{
    tl_dwLastError = dwError;
}

void Sleep(DWORD dwMilliseconds) noexcept
{
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
