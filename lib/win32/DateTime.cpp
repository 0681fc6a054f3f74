#include "lib/DateTime.h"

#include <windows.h>

#include "lib/Exception.h"

namespace
{

// Counter ticks per second, asked for once; every thread that gets here first stores the same value.
double CounterFrequency()
{
    static const double dFrequency = []
    {
        LARGE_INTEGER liFrequency;
        if (!QueryPerformanceFrequency(&liFrequency))
            throw clXDateTime("DateTime_HighResNow(): QueryPerformanceFrequency()",
                              static_cast<int32_t>(GetLastError()));
        return static_cast<double>(liFrequency.QuadPart);
    }();
    return dFrequency;
}

} // namespace

double DateTime_HighResNow()
{
    const double dFrequency = CounterFrequency();
    LARGE_INTEGER liCounter;
    if (!QueryPerformanceCounter(&liCounter))
        throw clXDateTime("DateTime_HighResNow(): QueryPerformanceCounter()",
                          static_cast<int32_t>(GetLastError()));
    return static_cast<double>(liCounter.QuadPart) / dFrequency;
}
