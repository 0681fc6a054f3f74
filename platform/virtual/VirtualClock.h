#pragma once
// The pacing that every virtual device's clock shares: ticks at a speed factor or as fast as the engine
// serves, and stalls measured in stream time. The owner's mutex guards it; the waits take the owner's
// lock and condition so that a stop request ends them at once.

#include "lib/Thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class clVirtualClock
{
public:
    using clock_t = std::chrono::steady_clock;
    using lock_t = std::unique_lock<std::mutex>;

    // 0 (or less): as fast as served.
    explicit clVirtualClock(double dSpeedFactor) : dSpeed(dSpeedFactor) {}

    bool AsFastAsServed() const { return dSpeed <= 0.0; }
    // The wall time that a stretch of stream time takes.
    clock_t::duration Scaled(double dStreamMs) const;

    // The first tick is one step from now.
    void Begin(clock_t::duration Step);
    // Waits until the next tick is due; with AsFastAsServed until Served answers true. While stalled,
    // sits out the stall first and starts afresh one step after it. False when Stop answers true.
    bool WaitTick(lock_t& Lock, std::condition_variable& Cond, const std::function<bool()>& Stop,
                  const std::function<bool()>& Served, clock_t::duration Step);
    // The next tick one step after the last; a clock far behind (a descheduled machine) starts afresh
    // instead of bursting.
    void Advance(clock_t::duration Step);

    // No ticks for this much stream time (< 0: until the stream stops).
    void Stall(double dDurationMs);
    bool Stalled() const { return bStalled; }
    void ClearStall() { bStalled = false; }

private:
    const double dSpeed;
    clock_t::time_point Next;
    bool bStalled = false;
    bool bStallForever = false;
    clock_t::time_point StallEnd;
};

// A clock thread: runs one body and reports what escapes it in the log, marker '#'.
class clVirtualClockThread : public clThread
{
public:
    clVirtualClockThread(const char* pszWhere, std::function<void()> Body)
        : pszName(pszWhere), Run(std::move(Body))
    {
    }
    uint32_t Execute(void* pArg) override;

private:
    const char* pszName;
    std::function<void()> Run;
};
