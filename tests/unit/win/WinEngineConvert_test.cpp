// The device thread's sample conversions and channel moves, one table per direction.

#include "win/WinEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace
{
constexpr int32_t iMax = std::numeric_limits<int32_t>::max();
constexpr int32_t iMin = std::numeric_limits<int32_t>::min();

std::vector<uint8_t> FloatBytes(float f)
{
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &f, 4);
    return v;
}

std::vector<uint8_t> DoubleBytes(double d)
{
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &d, 8);
    return v;
}

struct stCaptureCase
{
    const char* pszName;
    uint32_t uBits;
    bool bFloat;
    std::vector<uint8_t> Device; // one sample
    int32_t iExpected;
};

TEST(WinConvertTest, CaptureEveryContainer)
{
    const stCaptureCase aCases[] = {
        {"16 positive", 16, false, {0x34, 0x12}, 0x12340000},
        {"16 most negative", 16, false, {0x00, 0x80}, iMin},
        {"16 minus one", 16, false, {0xFF, 0xFF}, static_cast<int32_t>(0xFFFF0000u)},
        {"24 top three bytes", 24, false, {0x56, 0x34, 0x12}, 0x12345600},
        {"24 negative", 24, false, {0x01, 0x00, 0x80}, static_cast<int32_t>(0x80000100u)},
        {"32 copied", 32, false, {0x78, 0x56, 0x34, 0x92}, static_cast<int32_t>(0x92345678u)},
        {"float +0.5", 32, true, FloatBytes(0.5f), 0x40000000},
        {"float -1.0", 32, true, FloatBytes(-1.0f), iMin},
        {"float +1.0 saturates", 32, true, FloatBytes(1.0f), iMax},
        {"float beyond +1 saturates", 32, true, FloatBytes(3.5f), iMax},
        {"float beyond -1 saturates", 32, true, FloatBytes(-2.0f), iMin},
        {"float truncates toward zero", 32, true, FloatBytes(-1.5f / 2147483648.0f), -1},
        {"float NaN is silence", 32, true, FloatBytes(std::numeric_limits<float>::quiet_NaN()), 0},
        {"double +0.25", 64, true, DoubleBytes(0.25), 0x20000000},
        {"double +1.0 saturates", 64, true, DoubleBytes(1.0), iMax},
        {"double -7 saturates", 64, true, DoubleBytes(-7.0), iMin},
        {"64-bit integer gives zeros", 64, false, DoubleBytes(0.25), 0},
        {"8 bits gives zeros", 8, false, {0xC0}, 0},
        {"40 bits gives zeros", 40, false, {1, 2, 3, 4, 5}, 0},
        {"48 bits gives zeros", 48, false, {1, 2, 3, 4, 5, 6}, 0},
        {"56 bits gives zeros", 56, false, {1, 2, 3, 4, 5, 6, 7}, 0},
    };
    for (const stCaptureCase& c : aCases)
    {
        // Two samples, so that a stride error shows; the target starts dirty.
        std::vector<uint8_t> Device = c.Device;
        Device.insert(Device.end(), c.Device.begin(), c.Device.end());
        int32_t aOut[2] = {0x5A5A5A5A, 0x5A5A5A5A};
        clWinEngine::CaptureConvert(Device.data(), aOut, 2, c.uBits, c.bFloat);
        EXPECT_EQ(aOut[0], c.iExpected) << c.pszName;
        EXPECT_EQ(aOut[1], c.iExpected) << c.pszName;
    }
}

struct stRenderCase
{
    const char* pszName;
    uint32_t uBits;
    int32_t iSample;
    std::vector<uint8_t> Expected;
};

TEST(WinConvertTest, RenderEveryContainer)
{
    const stRenderCase aCases[] = {
        {"32 copied", 32, static_cast<int32_t>(0x92345678u), {0x78, 0x56, 0x34, 0x92}},
        {"24 keeps bits 31..8", 24, static_cast<int32_t>(0x123456FFu), {0x56, 0x34, 0x12}},
        {"16 keeps bits 31..16", 16, iMax, {0xFF, 0x7F}},
        {"16 drops the low half", 16, 0x0000FFFF, {0x00, 0x00}},
        {"16 most negative", 16, iMin, {0x00, 0x80}},
        {"8 bits plays silence", 8, iMax, {0x80}},
        {"64 bits plays silence", 64, iMax, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const stRenderCase& c : aCases)
    {
        const int32_t aIn[2] = {c.iSample, c.iSample};
        std::vector<uint8_t> Out(2 * c.Expected.size(), 0xEE);
        clWinEngine::RenderConvert(aIn, Out.data(), 2, c.uBits);
        std::vector<uint8_t> Expected = c.Expected;
        Expected.insert(Expected.end(), c.Expected.begin(), c.Expected.end());
        EXPECT_EQ(Out, Expected) << c.pszName;
    }
}

TEST(WinConvertTest, RenderThenCaptureKeepsTheTopBits)
{
    const int32_t aIn[] = {0x7FFFFFFF, iMin, 0x12345678, -1, 0};
    for (uint32_t uBits : {16u, 24u, 32u})
    {
        const uint32_t uKeep = uBits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - uBits)) - 1u);
        std::vector<uint8_t> Device(5 * uBits / 8);
        int32_t aOut[5];
        clWinEngine::RenderConvert(aIn, Device.data(), 5, uBits);
        clWinEngine::CaptureConvert(Device.data(), aOut, 5, uBits, false);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(static_cast<uint32_t>(aOut[i]), static_cast<uint32_t>(aIn[i]) & uKeep)
                << uBits << " " << i;
    }
}

TEST(WinConvertTest, SingleWireChannelMoves)
{
    // Three device channels of 3-byte samples, two frames; channel 1 holds 0x1n, 0x1n+1, 0x1n+2.
    const std::vector<uint8_t> Frames = {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22,
                                         0x30, 0x31, 0x32, 0x40, 0x41, 0x42, 0x50, 0x51, 0x52};
    std::vector<uint8_t> Channel(6, 0);
    clWinEngine::GatherChannel(Frames.data(), 2, 3, 3, 1, 1, Channel.data());
    EXPECT_EQ(Channel, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x40, 0x41, 0x42}));

    std::vector<uint8_t> Out(Frames.size(), 0xEE);
    clWinEngine::ScatterChannel(Channel.data(), 2, 3, 3, 1, 1, Out.data());
    const std::vector<uint8_t> Expected = {0xEE, 0xEE, 0xEE, 0x10, 0x11, 0x12, 0xEE, 0xEE, 0xEE,
                                           0xEE, 0xEE, 0xEE, 0x40, 0x41, 0x42, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Out, Expected);
}

TEST(WinConvertTest, DualWireSplitsConsecutiveSamples)
{
    // 2 stream channels on 4 device channels of 16 bits: stream channel 1's samples s0, s1, s2, s3
    // go to device channels 2, 3 of frame 0 and 2, 3 of frame 1.
    const std::vector<uint8_t> Channel1 = {0xA0, 0x00, 0xA1, 0x01, 0xA2, 0x02, 0xA3, 0x03};
    std::vector<uint8_t> Frames(2 * 4 * 2, 0);
    clWinEngine::ScatterChannel(Channel1.data(), 2, 4, 2, 1, 2, Frames.data());
    const std::vector<uint8_t> Expected = {0, 0, 0, 0, 0xA0, 0x00, 0xA1, 0x01,
                                           0, 0, 0, 0, 0xA2, 0x02, 0xA3, 0x03};
    EXPECT_EQ(Frames, Expected);

    std::vector<uint8_t> Back(Channel1.size(), 0);
    clWinEngine::GatherChannel(Frames.data(), 2, 4, 2, 1, 2, Back.data());
    EXPECT_EQ(Back, Channel1);

    // Channel 0 sits on device channels 0 and 1, untouched by channel 1.
    std::vector<uint8_t> Channel0(8, 0xEE);
    clWinEngine::GatherChannel(Frames.data(), 2, 4, 2, 0, 2, Channel0.data());
    EXPECT_EQ(Channel0, std::vector<uint8_t>(8, 0));
}
} // namespace
