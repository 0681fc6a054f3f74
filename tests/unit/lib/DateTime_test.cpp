/*
 * Checks that the difference of two DateTime_HighResNow() readings is a time in seconds and that
 * successive readings do not go backwards.
 */
#include "lib/DateTime.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace
{

TEST(DateTimeTest, HighResNowCountsSecondsMonotonically)
{
    const double dStart = DateTime_HighResNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double dElapsed = DateTime_HighResNow() - dStart;
    EXPECT_GE(dElapsed, 0.020);
    // The wide limit tolerates a loaded machine yet rejects a count in milliseconds, where the
    // pause would read as 20.
    EXPECT_LT(dElapsed, 5.0);

    double dLast = DateTime_HighResNow();
    for (int i = 0; i < 1000; ++i)
    {
        const double dNow = DateTime_HighResNow();
        ASSERT_GE(dNow, dLast);
        dLast = dNow;
    }
}

} // namespace
