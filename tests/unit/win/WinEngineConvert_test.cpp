// The device thread's sample conversions and channel moves, one table per direction.

#include "win/WinEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace
{
// Ends of the signed 32-bit stream range. Samples are left-justified in it whatever the container,
// so -1.0 is exactly iMin, while +1.0 would be one above iMax and has to saturate.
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

// One row of the capture table. Device must hold exactly uBits / 8 bytes, because the test doubles
// it to form two adjacent samples.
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
    // Integers are shifted to the top of the word: bytes 34 12 read as 0x1234 and become
    // 0x12340000. Floating point is scaled by 2^31, so 0.5 gives 0x40000000. The truncation row
    // scales back to -1.5 and must give -1, where rounding down would give -2. Widths without a
    // conversion still write zeros.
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
        // At 24 bits the buffer is 56 34 12 56 34 12, and the second sample must be read from byte
        // 3.
        Device.insert(Device.end(), c.Device.begin(), c.Device.end());
        // No row expects this pattern, so a sample left unwritten fails even where zeros are due.
        int32_t aOut[2] = {0x5A5A5A5A, 0x5A5A5A5A};
        clWinEngine::CaptureFrames(Device.data(), 2, 1, c.uBits, c.bFloat, aOut, 1, 1);
        EXPECT_EQ(aOut[0], c.iExpected) << c.pszName;
        EXPECT_EQ(aOut[1], c.iExpected) << c.pszName;
    }
}

// One row of the render table. The size of Expected also sizes the output buffer, so it has to
// match the container width.
struct stRenderCase
{
    const char* pszName;
    uint32_t uBits;
    int32_t iSample;
    std::vector<uint8_t> Expected;
};

TEST(WinConvertTest, RenderEveryContainer)
{
    // Narrowing cuts bits off and never rounds: 0x123456FF stays 0x123456 at 24 bits, and iMax
    // becomes 0x7FFF at 16 bits, where rounding up would wrap to the most negative value. Silence
    // at 8 bits is 0x80, the midpoint of unsigned samples.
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
        clWinEngine::RenderFrames(aIn, 1, 1, Out.data(), 2, 1, c.uBits);
        std::vector<uint8_t> Expected = c.Expected;
        Expected.insert(Expected.end(), c.Expected.begin(), c.Expected.end());
        EXPECT_EQ(Out, Expected) << c.pszName;
    }
}

TEST(WinConvertTest, RenderThenCaptureKeepsTheTopBits)
{
    // Two channels, so that the 32-bit container also takes its one-layout path.
    const int32_t aIn[] = {0x7FFFFFFF, iMin, 0x12345678, -1, 0, 0x00C0FFEE};
    for (uint32_t uBits : {16u, 24u, 32u})
    {
        // Mask of the bits that survive the container: at 24 bits, 1 << 8 less one is 0xFF,
        // inverted 0xFFFFFF00. Thus -1 comes back as 0xFFFFFF00.
        const uint32_t uKeep = uBits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - uBits)) - 1u);
        std::vector<uint8_t> Device(6 * uBits / 8);
        int32_t aOut[6];
        clWinEngine::RenderFrames(aIn, 2, 1, Device.data(), 3, 2, uBits);
        clWinEngine::CaptureFrames(Device.data(), 3, 2, uBits, false, aOut, 2, 1);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(static_cast<uint32_t>(aOut[i]), static_cast<uint32_t>(aIn[i]) & uKeep)
                << uBits << " " << i;
    }
}

TEST(WinConvertTest, ChannelsTheDeviceFrameLacksOrHasSpare)
{
    // Two stream channels on three 24-bit device channels: the third stays silent.
    const int32_t aStream[] = {0x11223300, 0x44556600, 0x778899AA, 0x0A0B0C0D};
    std::vector<uint8_t> Frames(2 * 3 * 3, 0xEE);
    // Each device frame takes 9 bytes, of which the last 3 belong to the spare channel. They must
    // be overwritten with zeros, not skipped, or the 0xEE fill would reach the device.
    clWinEngine::RenderFrames(aStream, 2, 1, Frames.data(), 2, 3, 24);
    const std::vector<uint8_t> Expected = {0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0, 0, 0,
                                           0x99, 0x88, 0x77, 0x0C, 0x0B, 0x0A, 0, 0, 0};
    EXPECT_EQ(Frames, Expected);

    // Three stream channels from a two-channel frame: the third captures zeros.
    int32_t aCaptured[6];
    std::memset(aCaptured, 0x5A, sizeof(aCaptured));
    clWinEngine::CaptureFrames(Frames.data(), 2, 3, 24, false, aCaptured, 2, 1);
    EXPECT_EQ(aCaptured[0], 0x11223300);
    // Second frame, second channel. It is right only if the reader steps over the spare third
    // channel to byte 9; the low byte 0x0D was lost in rendering.
    EXPECT_EQ(aCaptured[3], 0x0A0B0C00);
    const std::vector<uint8_t> TwoChannels = {0x34, 0x12, 0x78, 0x56};
    clWinEngine::CaptureFrames(TwoChannels.data(), 1, 2, 16, false, aCaptured, 3, 1);
    EXPECT_EQ(aCaptured[0], 0x12340000);
    EXPECT_EQ(aCaptured[1], 0x56780000);
    // The previous capture left a nonzero sample here, so zero proves that the missing channel is
    // written.
    EXPECT_EQ(aCaptured[2], 0);
}

TEST(WinConvertTest, DualWireSplitsConsecutiveSamples)
{
    // 2 stream channels on 4 device channels of 16 bits, 4 stream frames in 2 device frames: stream
    // frame 2k goes to device channels 0 and 2 of frame k, stream frame 2k + 1 to channels 1 and 3.
    const int32_t aStream[] = {0x0A000000, 0x0B000000, 0x1A000000, 0x1B000000,
                               0x2A000000, 0x2B000000, 0x3A000000, 0x3B000000};
    std::vector<uint8_t> Frames(2 * 4 * 2, 0xEE);
    // With two wires, stream channel c on wire w lands in device channel 2c + w: 0x1A000000,
    // channel 0 of stream frame 1, goes to device channel 1.
    clWinEngine::RenderFrames(aStream, 2, 2, Frames.data(), 2, 4, 16);
    const std::vector<uint8_t> Expected = {0, 0x0A, 0, 0x1A, 0, 0x0B, 0, 0x1B,
                                           0, 0x2A, 0, 0x3A, 0, 0x2B, 0, 0x3B};
    EXPECT_EQ(Frames, Expected);

    int32_t aBack[8];
    clWinEngine::CaptureFrames(Frames.data(), 2, 4, 16, false, aBack, 2, 2);
    EXPECT_TRUE(std::equal(std::begin(aBack), std::end(aBack), std::begin(aStream)));

    // A two-channel device carries stream channel 0 only.
    std::vector<uint8_t> Narrow(2 * 2 * 2, 0xEE);
    // Stream channel 1 would need device channels 2 and 3, so its samples are dropped and nothing
    // is written beyond the frame.
    clWinEngine::RenderFrames(aStream, 2, 2, Narrow.data(), 2, 2, 16);
    EXPECT_EQ(Narrow, (std::vector<uint8_t>{0, 0x0A, 0, 0x1A, 0, 0x2A, 0, 0x3A}));
    clWinEngine::CaptureFrames(Narrow.data(), 2, 2, 16, false, aBack, 2, 2);
    EXPECT_EQ(aBack[0], 0x0A000000);
    // The full round trip left 0x0B000000 here, so the channel without a wire pair must be cleared
    // explicitly.
    EXPECT_EQ(aBack[1], 0);
    EXPECT_EQ(aBack[3], 0);
}
} // namespace
