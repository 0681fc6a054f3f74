#pragma once
// Multimedia timer calls used around ASIO streams: the timer resolution request and the millisecond
// clock.

#include "platform/WinTypes.h"

using MMRESULT = UINT;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// Periods from 1 to 1000 ms; each request wants a timeEndPeriod with the same period (TIMERR_NOCANDO
// otherwise, or when a root <fault call="timeBeginPeriod"> is set).
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);
// Milliseconds of the monotonic clock; wraps like the system's 32-bit counter.
DWORD timeGetTime() noexcept;
