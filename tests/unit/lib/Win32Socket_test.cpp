#include "lib/Win32Socket.h"

#include <gtest/gtest.h>

#include "SystemCodes.h"

TEST(Win32SocketTest, HoldersAreCountedAndTheLastOneStopsTheSocketLayer)
{
    const int32_t iBefore = clWin32Socket::GetInstanceCount();
    ASSERT_EQ(iBefore, 0);
    // Two rounds: after the last holder has cleaned up, a new first holder starts the layer again.
    for (int iRound = 0; iRound < 2; ++iRound)
    {
        {
            clWin32Socket Outer;
            {
                clWin32Socket Inner;
                EXPECT_EQ(clWin32Socket::GetInstanceCount(), 2);
                EXPECT_TRUE(SystemCodes::SocketLayerReady());
            }
            EXPECT_EQ(clWin32Socket::GetInstanceCount(), 1);
            EXPECT_TRUE(SystemCodes::SocketLayerReady());
        }
        EXPECT_EQ(clWin32Socket::GetInstanceCount(), 0);
        EXPECT_EQ(SystemCodes::SocketLayerReady(), !SystemCodes::kSocketLayerStops);
    }
}
