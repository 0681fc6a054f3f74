/*
 * Checks the standard speaker mask for a range of channel counts, and the rule that decides
 * whether a mask suits a count.
 */
#include "platform/SpeakerLayout.h"

#include <gtest/gtest.h>

TEST(SpeakerLayoutTest, EveryCountHasAMaskThatFitsIt)
{
    // Mono is the front centre speaker; 7.1 keeps the front left/right of centre pair.
    const DWORD aExpected[] = {0x0, 0x4, 0x3, 0x0, 0x33, 0x0, 0x3F, 0x0, 0xFF, 0x0, 0x0};
    // u is both index and channel count. A count without a standard layout, such as 3, gives mask
    // 0, which fits any count.
    for (unsigned u = 0; u < sizeof(aExpected) / sizeof(aExpected[0]); ++u)
    {
        EXPECT_EQ(StandardChannelMask(u), aExpected[u]) << u;
        EXPECT_TRUE(ChannelMaskFits(StandardChannelMask(u), u)) << u;
    }
    EXPECT_EQ(StandardChannelMask(64), 0u);
}

TEST(SpeakerLayoutTest, MaskMustNameOneSpeakerPerChannelOrNone)
{
    struct stCase
    {
        DWORD dwMask;
        unsigned uChannels;
        bool bFits;
    };
    // The number of set bits decides: 0x7 names three speakers and fails for two channels, while
    // 0x3FFFF names exactly 18.
    const stCase aCases[] = {
        {0x0, 5, true},      {0x3, 2, true},      {0x4, 2, false},
        {0x7, 2, false},     {0x40000, 1, false}, // a reserved bit
        {0x3FFFF, 18, true},
    };
    for (const stCase& c : aCases)
        EXPECT_EQ(ChannelMaskFits(c.dwMask, c.uChannels), c.bFits)
            << std::hex << c.dwMask << " " << c.uChannels;
}
