#include "platform/virtual/VirtualClock.h"

#include "lib/LogFile.h"

#include <string>

clVirtualClock::clock_t::duration clVirtualClock::Scaled(double dStreamMs) const
{
    const double dMs = dStreamMs / (dSpeed > 0.0 ? dSpeed : 1.0);
    return std::chrono::duration_cast<clock_t::duration>(std::chrono::duration<double, std::milli>(dMs));
}

void clVirtualClock::Begin(clock_t::duration Step)
{
    bStalled = false;
    Next = clock_t::now() + Step;
}

bool clVirtualClock::WaitTick(lock_t& Lock, std::condition_variable& Cond, const std::function<bool()>& Stop,
                              const std::function<bool()>& Served, clock_t::duration Step)
{
    while (bStalled)
    {
        if (bStallForever)
            Cond.wait(Lock, Stop);
        else
            Cond.wait_until(Lock, StallEnd, Stop);
        if (Stop())
            return false;
        bStalled = false;
        Next = clock_t::now() + Step;
    }
    if (AsFastAsServed())
        Cond.wait(Lock, [&] { return Stop() || Served(); });
    else
        Cond.wait_until(Lock, Next, Stop);
    return !Stop();
}

void clVirtualClock::Advance(clock_t::duration Step)
{
    Next += Step;
    const auto Now = clock_t::now();
    if (Now > Next + 4 * Step)
        Next = Now + Step;
}

void clVirtualClock::Stall(double dDurationMs)
{
    bStalled = true;
    bStallForever = dDurationMs < 0.0;
    StallEnd = clock_t::now() + Scaled(dDurationMs < 0.0 ? 0.0 : dDurationMs);
}

uint32_t clVirtualClockThread::Execute(void*)
{
    try
    {
        Run();
    }
    catch (const std::exception& e)
    {
        g_Log.WriteText('#', pszName, e.what());
    }
    catch (...)
    {
        g_Log.Write('#', (std::string(pszName) + ": unknown exception").c_str());
    }
    return 0;
}
