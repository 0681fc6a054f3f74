#include "lib/DateTime.h"

#include <cerrno>
#include <ctime>

#include "lib/Exception.h"

namespace
{

// Counter ticks per second, asked for once; every thread that gets here first stores the same value.
double CounterFrequency()
{
    static const double dFrequency = []
    {
        struct timespec tsRes;
        if (clock_getres(CLOCK_MONOTONIC, &tsRes) != 0)
            throw clXDateTime("DateTime_HighResNow(): QueryPerformanceFrequency()", errno);
        // The counter is read in nanoseconds.
        return 1e9;
    }();
    return dFrequency;
}

} // namespace

double DateTime_HighResNow()
{
    const double dFrequency = CounterFrequency();
    struct timespec tsNow;
    if (clock_gettime(CLOCK_MONOTONIC, &tsNow) != 0)
        throw clXDateTime("DateTime_HighResNow(): QueryPerformanceCounter()", errno);
    const long long llCounter = static_cast<long long>(tsNow.tv_sec) * 1000000000LL + tsNow.tv_nsec;
    return static_cast<double>(llCounter) / dFrequency;
}
