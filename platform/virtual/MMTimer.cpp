/*
 * Counts the timer-period requests per period value under one mutex and reads milliseconds from
 * the steady clock, without changing any timer resolution.
 */
#include "platform/MMTimer.h"

#include "platform/virtual/VirtualHardware.h"

#include <chrono>
#include <map>
#include <mutex>

namespace
{
std::mutex g_Mutex;
std::map<UINT, unsigned> g_Requests;
} // namespace

MMRESULT timeBeginPeriod(UINT uPeriod)
{
    if (uPeriod < 1 || uPeriod > 1000)
        return TIMERR_NOCANDO;
    try
    {
        if (clVirtualHardware::Current()->GlobalFault("timeBeginPeriod") != 0)
            return TIMERR_NOCANDO;
        std::lock_guard<std::mutex> Lock(g_Mutex);
        ++g_Requests[uPeriod];
        return TIMERR_NOERROR;
    }
    catch (...)
    {
        return TIMERR_NOCANDO;
    }
}

MMRESULT timeEndPeriod(UINT uPeriod)
{
    std::lock_guard<std::mutex> Lock(g_Mutex);
    auto it = g_Requests.find(uPeriod);
    if (it == g_Requests.end())
        return TIMERR_NOCANDO;
    // Begin and end calls must pair per period: two begins with 5 need two ends with 5.
    if (--it->second == 0)
        g_Requests.erase(it);
    return TIMERR_NOERROR;
}

DWORD timeGetTime() noexcept
{
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so the count wraps to zero about every 49.7 days.
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}
