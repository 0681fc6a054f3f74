// The simulator's multimedia timer: on Windows the system's own serves the ASIO streams.
#include "platform/PlatformTestUtil.h"

namespace
{
class MMTimerTest : public clVirtualHwFixture
{
};

TEST_F(MMTimerTest, PeriodsPairAndFaultsRefuse)
{
    Load(R"(<virtual-hardware><fault call="timeBeginPeriod" result="1"/></virtual-hardware>)");
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOCANDO);

    clVirtualHardware::Reset();
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO); // one end per begin
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    const DWORD t0 = timeGetTime();
    Sleep(20);
    const DWORD dt = timeGetTime() - t0;
    EXPECT_GE(dt, 19u);
    EXPECT_LT(dt, 1000u);
}
} // namespace
