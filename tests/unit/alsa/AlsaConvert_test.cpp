// The sample moves of the ALSA device thread: every container both ways, dual wire, and the native DSD
// word layouts. The end-to-end tests show whole streams; these show the edge values and layouts.

#include "alsa/AlsaConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
using bytes = std::vector<uint8_t>;

// The five values are both ends of the range, a pattern whose bytes all differ, -1, and a value
// with zero in its top 16 bits. The last one tells truncation from rounding: 0x0000FFFF must
// become 0x0000 in 16 bits, where rounding would give 0x0001. The expected rows below list their
// bytes in this order.
const int32_t aEdge[] = {0x7FFFFFFF, static_cast<int32_t>(0x80000000), 0x12345678, -1, 0x0000FFFF};

struct stRenderCase
{
    snd_pcm_format_t eFormat;
    bytes Expected; // the five edge samples, one channel
};

TEST(AlsaConvertTest, RenderKeepsTheTopBitsInEachContainer)
{
    // A row holds five samples times the container's size, so 10, 15 or 20 bytes. Only the top
    // bits survive: 0x12345678 is 34 12 in S16_LE and 56 34 12 in S24_3LE.
    const stRenderCase aCases[] = {
        {SND_PCM_FORMAT_S16_LE, {0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00}},
        {SND_PCM_FORMAT_S16_BE, {0x7F, 0xFF, 0x80, 0x00, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00}},
        {SND_PCM_FORMAT_S24_3LE,
         {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {SND_PCM_FORMAT_S24_3BE,
         {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF}},
        // 24 in the low bytes, sign-extended into the top byte.
        {SND_PCM_FORMAT_S24_LE, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x56, 0x34,
                                 0x12, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}},
        {SND_PCM_FORMAT_S32_LE, {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x78, 0x56,
                                 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {SND_PCM_FORMAT_S32_BE, {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x12, 0x34,
                                 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const stRenderCase& c : aCases)
    {
        // 0xEE appears in no expected row, so a byte the conversion leaves unwritten shows up as a
        // mismatch.
        bytes Got(c.Expected.size(), 0xEE);
        AlsaRenderPCM(AlsaContainer(c.eFormat), aEdge, 1, 1, Got.data(), 5);
        EXPECT_EQ(Got, c.Expected) << snd_pcm_format_name(c.eFormat);
    }
}

TEST(AlsaConvertTest, FloatsAreExactForTwentyFourBitsAndSaturateOnCapture)
{
    const stAlsaContainer C = AlsaContainer(SND_PCM_FORMAT_FLOAT_LE);
    // A 32-bit float has a 24-bit significand, so it counts as a 24-bit container although it
    // takes four bytes.
    EXPECT_EQ(C.uBits, 24u);
    // Every 24-bit sample goes through a float and back unchanged.
    const int32_t aIn[] = {0x7FFFFF00, static_cast<int32_t>(0x80000000), 0x00000100, -256, 0x40000000};
    // The inputs have their low eight bits clear, so none needs more than 24 bits. 0x7FFFFF00 is 1
    // - 2^-23 at a full scale of 2^31, which a float holds exactly.
    float aF[5];
    AlsaRenderPCM(C, aIn, 1, 1, reinterpret_cast<uint8_t*>(aF), 5);
    EXPECT_EQ(aF[1], -1.0f);
    EXPECT_EQ(aF[4], 0.5f);
    int32_t aBack[5];
    AlsaCapturePCM(C, reinterpret_cast<const uint8_t*>(aF), 5, aBack, 1, 1);
    EXPECT_EQ(std::vector<int32_t>(aBack, aBack + 5), std::vector<int32_t>(aIn, aIn + 5));

    // 1.0 stands for 2^31, one more than an int32_t can hold, and converting it unclamped would be
    // undefined behaviour. -1.0 fits exactly, and NaN has no place in the range, so it is expected
    // as 0.
    const float aCaptured[] = {1.0f, 1.5f, -1.0f, -2.0f, std::nanf("")};
    AlsaCapturePCM(C, reinterpret_cast<const uint8_t*>(aCaptured), 5, aBack, 1, 1);
    EXPECT_EQ(aBack[0], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(aBack[1], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(aBack[2], std::numeric_limits<int32_t>::min());
    EXPECT_EQ(aBack[3], std::numeric_limits<int32_t>::min());
    EXPECT_EQ(aBack[4], 0);
}

TEST(AlsaConvertTest, CaptureWidensIntoTheTopBits)
{
    struct stCase
    {
        snd_pcm_format_t eFormat;
        bytes In;
        int32_t iExpected;
    };
    // Captured samples are left-aligned with zeros below them. In the S24_LE row the sign has to
    // come from the third byte, 0x92, and not from the 0x5A above it.
    const stCase aCases[] = {
        {SND_PCM_FORMAT_S16_LE, {0x00, 0x80}, static_cast<int32_t>(0x80000000)},
        {SND_PCM_FORMAT_S16_BE, {0x12, 0x34}, 0x12340000},
        {SND_PCM_FORMAT_S24_3LE, {0x56, 0x34, 0x12}, 0x12345600},
        {SND_PCM_FORMAT_S24_3BE, {0x80, 0x00, 0x01}, static_cast<int32_t>(0x80000100)},
        // The top byte of a 24-in-32 word is not looked at.
        {SND_PCM_FORMAT_S24_LE, {0x56, 0x34, 0x92, 0x5A}, static_cast<int32_t>(0x92345600)},
        {SND_PCM_FORMAT_S24_BE, {0xA5, 0x12, 0x34, 0x56}, 0x12345600},
        {SND_PCM_FORMAT_S32_LE, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {SND_PCM_FORMAT_S32_BE, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
    };
    for (const stCase& c : aCases)
    {
        int32_t iGot = 0;
        AlsaCapturePCM(AlsaContainer(c.eFormat), c.In.data(), 1, &iGot, 1, 1);
        EXPECT_EQ(iGot, c.iExpected) << snd_pcm_format_name(c.eFormat);
    }
}

TEST(AlsaConvertTest, DualWireCarriesEachStreamChannelOnTwoDeviceChannels)
{
    // Two stream frames of two channels: L0 R0 L1 R1.
    const int32_t aStream[] = {0x10000000, 0x20000000, 0x30000000, 0x40000000};
    // One device frame of four channels takes two stream frames of two. Reading the S32_LE bytes
    // back as int32_t gives the sample values on a little-endian host only.
    int32_t aDevice[4] = {};
    AlsaRenderPCM(AlsaContainer(SND_PCM_FORMAT_S32_LE), aStream, 2, 2, reinterpret_cast<uint8_t*>(aDevice),
                  1);
    // Device frame 0: L0 L1 R0 R1.
    EXPECT_EQ(std::vector<int32_t>(aDevice, aDevice + 4),
              (std::vector<int32_t>{0x10000000, 0x30000000, 0x20000000, 0x40000000}));
    int32_t aBack[4] = {};
    AlsaCapturePCM(AlsaContainer(SND_PCM_FORMAT_S32_LE), reinterpret_cast<const uint8_t*>(aDevice), 1, aBack,
                   2, 2);
    EXPECT_EQ(std::vector<int32_t>(aBack, aBack + 4), std::vector<int32_t>(aStream, aStream + 4));
}

TEST(AlsaConvertTest, DsdWordsHoldTheEarliestByteMostSignificantInTheDevicesOrder)
{
    // Four SDM frames of two channels: channel 0 bytes 0xA0..0xA3, channel 1 bytes 0xB0..0xB3.
    const bytes SDM = {0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3};
    struct stCase
    {
        snd_pcm_format_t eFormat;
        // Device frames, not SDM frames: a word of two bytes takes in two SDM frames per channel,
        // so the same input makes 4, 2 or 1 of them.
        size_t nFrames;
        bytes Expected;
    };
    const stCase aCases[] = {
        {SND_PCM_FORMAT_DSD_U8, 4, {0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3}},
        {SND_PCM_FORMAT_DSD_U16_BE, 2, {0xA0, 0xA1, 0xB0, 0xB1, 0xA2, 0xA3, 0xB2, 0xB3}},
        {SND_PCM_FORMAT_DSD_U16_LE, 2, {0xA1, 0xA0, 0xB1, 0xB0, 0xA3, 0xA2, 0xB3, 0xB2}},
        {SND_PCM_FORMAT_DSD_U32_BE, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}},
        {SND_PCM_FORMAT_DSD_U32_LE, 1, {0xA3, 0xA2, 0xA1, 0xA0, 0xB3, 0xB2, 0xB1, 0xB0}},
    };
    for (const stCase& c : aCases)
    {
        const stAlsaContainer C = AlsaContainer(c.eFormat);
        EXPECT_TRUE(C.bDSD);
        // Four bytes for each of the two channels fill the 8-byte buffers below exactly.
        EXPECT_EQ(C.uBytes * c.nFrames, 4u);
        bytes Got(8, 0);
        AlsaPackDSD(C, SDM.data(), 2, Got.data(), c.nFrames);
        EXPECT_EQ(Got, c.Expected) << snd_pcm_format_name(c.eFormat);
        bytes Back(8, 0);
        AlsaUnpackDSD(C, Got.data(), c.nFrames, Back.data(), 2);
        EXPECT_EQ(Back, SDM) << snd_pcm_format_name(c.eFormat);
    }
}

TEST(AlsaConvertTest, DsdPackingMatchesTheDefinitionForChannelCountsAndLengths)
{
    for (const snd_pcm_format_t e : {SND_PCM_FORMAT_DSD_U16_LE, SND_PCM_FORMAT_DSD_U16_BE,
                                     SND_PCM_FORMAT_DSD_U32_LE, SND_PCM_FORMAT_DSD_U32_BE})
        for (const uint32_t uChannels : {1u, 2u, 3u, 8u})
        {
            const stAlsaContainer C = AlsaContainer(e);
            // 37 is a multiple of neither 2, 4 nor 8, so code that works in blocks would also have
            // to get its remainder right.
            const size_t nFrames = 37;
            bytes SDM(nFrames * C.uBytes * uChannels);
            for (size_t i = 0; i < SDM.size(); ++i)
                SDM[i] = static_cast<uint8_t>(i * 73 + 11);
            bytes Expected(SDM.size());
            // The definition is written out byte by byte. For U16_LE with two channels, k = 1, c =
            // 1, j = 0 takes SDM byte (1 * 2 + 0) * 2 + 1 = 5 and puts it at (1 * 2 + 1) * 2 + 1 =
            // 7, after its successor j = 1 at 6.
            for (size_t k = 0; k < nFrames; ++k)
                for (uint32_t c = 0; c < uChannels; ++c)
                    for (uint32_t j = 0; j < C.uBytes; ++j)
                        Expected[(k * uChannels + c) * C.uBytes + (C.bBigEndian ? j : C.uBytes - 1 - j)] =
                            SDM[(k * C.uBytes + j) * uChannels + c];
            bytes Got(SDM.size(), 0);
            AlsaPackDSD(C, SDM.data(), uChannels, Got.data(), nFrames);
            EXPECT_EQ(Got, Expected) << snd_pcm_format_name(e) << " " << uChannels;
        }
}

TEST(AlsaConvertTest, FormatsWithoutAConversionGiveSilence)
{
    const stAlsaContainer C = AlsaContainer(SND_PCM_FORMAT_MU_LAW);
    EXPECT_EQ(C.uBytes, 0u);
    // Preset to a nonzero value, so the zeros expected below must have been written by the
    // capture.
    int32_t aOut[2] = {5, 5};
    const uint8_t aIn[2] = {1, 2};
    AlsaCapturePCM(C, aIn, 1, aOut, 2, 1);
    EXPECT_EQ(aOut[0], 0);
    EXPECT_EQ(aOut[1], 0);
}
} // namespace
