#pragma once
// Look-alikes of the SDK's invalid handle value, the calling thread's last error and Sleep.

#include "platform/WinTypes.h"

extern HANDLE const INVALID_HANDLE_VALUE;

DWORD GetLastError() noexcept;
void SetLastError(DWORD dwError) noexcept;
void Sleep(DWORD dwMilliseconds) noexcept;
