#include "protocol/DoPPack.h"

#include "audio/NullEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

uint32_t Word(uint8_t uMarker, uint8_t uEarlier, uint8_t uLater)
{
    return uint32_t(uMarker) << 24 | uint32_t(uEarlier) << 16 | uint32_t(uLater) << 8;
}

std::vector<uint32_t> AsWords(const std::vector<int32_t>& Out)
{
    return std::vector<uint32_t>(Out.begin(), Out.end());
}

} // namespace

// Every channel count and frame count (odd and even, empty) against the word-by-word definition: the
// packer's fast paths (stereo, two frames at a time) must give the same words and the same phase.
TEST(PackDoPTest, MatchesDefinitionForChannelAndFrameCounts)
{
    for (uint32_t uChannels = 1; uChannels <= 8; uChannels++)
        for (size_t sizeFrames :
             {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(7), size_t(1001)})
            for (uint32_t uStart : {0u, 1u})
            {
                std::vector<uint8_t> In(2 * sizeFrames * uChannels);
                for (size_t i = 0; i < In.size(); i++)
                    In[i] = static_cast<uint8_t>(i * 7 + 3);
                std::vector<uint32_t> Expected;
                uint32_t uWant = uStart;
                for (size_t f = 0; f < sizeFrames; f++, uWant ^= 1)
                    for (uint32_t c = 0; c < uChannels; c++)
                        Expected.push_back(Word(uWant ? 0xFA : 0x05, In[2 * f * uChannels + c],
                                                In[(2 * f + 1) * uChannels + c]));
                std::vector<int32_t> Out(sizeFrames * uChannels + 1, 0x7F7F7F7F);
                uint32_t uPhase = uStart;
                PackDoP(In.data(), Out.data(), sizeFrames, uChannels, uPhase);
                SCOPED_TRACE(testing::Message()
                             << uChannels << " ch, " << sizeFrames << " frames, phase " << uStart);
                EXPECT_EQ(std::vector<uint32_t>(Out.begin(), Out.end() - 1), Expected);
                EXPECT_EQ(Out.back(), 0x7F7F7F7F); // nothing written past the block
                EXPECT_EQ(uPhase, uWant);
            }
}

// Channel 0 bytes a0, a1, ...; channel 1 bytes b0, b1, ...; two frames per call, three calls.
TEST(PackDoPTest, TwoChannelsWordForWordWithPhaseAcrossBlocks)
{
    const uint8_t a0 = 0x11, b0 = 0x21, a1 = 0x12, b1 = 0x22, a2 = 0x13, b2 = 0x23, a3 = 0x14, b3 = 0x24;
    const std::vector<uint8_t> In{a0, b0, a1, b1, a2, b2, a3, b3};
    uint32_t uPhase = 0;
    std::vector<int32_t> Out(4);
    PackDoP(In.data(), Out.data(), 2, 2, uPhase);
    EXPECT_EQ(AsWords(Out), (std::vector<uint32_t>{Word(0x05, a0, a1), Word(0x05, b0, b1), Word(0xFA, a2, a3),
                                                   Word(0xFA, b2, b3)}));
    EXPECT_EQ(uPhase, 0u);

    // A block of one frame leaves the next block starting on the other marker.
    PackDoP(In.data(), Out.data(), 1, 2, uPhase);
    EXPECT_EQ(uPhase, 1u);
    PackDoP(In.data(), Out.data(), 1, 2, uPhase);
    EXPECT_EQ(uint32_t(Out[0]), Word(0xFA, a0, a1));
    EXPECT_EQ(uPhase, 0u);
}

TEST(PackDoP2Test, TwoChannelsWordForWordWithPhaseAcrossBlocks)
{
    const uint8_t a0 = 0x11, a1 = 0x12, b0 = 0x21, b1 = 0x22, a2 = 0x13, a3 = 0x14, b2 = 0x23, b3 = 0x24;
    const std::vector<uint8_t> In{a0, a1, b0, b1, a2, a3, b2, b3};
    uint32_t uPhase = 0;
    std::vector<int32_t> Out(4);
    PackDoP2(In.data(), Out.data(), 2, 2, uPhase);
    EXPECT_EQ(AsWords(Out), (std::vector<uint32_t>{Word(0x06, a0, a1), Word(0x06, b0, b1), Word(0xF9, a2, a3),
                                                   Word(0xF9, b2, b3)}));
    PackDoP2(In.data(), Out.data(), 1, 2, uPhase);
    PackDoP2(In.data(), Out.data(), 1, 2, uPhase);
    EXPECT_EQ(uint32_t(Out[0]), Word(0xF9, a0, a1));
}

TEST(PackDoP2Test, FourChannelsEvenThenOddGroups)
{
    // Per frame: earlier ch0 ch2, later ch0 ch2, earlier ch1 ch3, later ch1 ch3.
    const std::vector<uint8_t> In{0xA0, 0xC0, 0xA1, 0xC1, 0xB0, 0xD0, 0xB1, 0xD1};
    uint32_t uPhase = 1;
    std::vector<int32_t> Out(4);
    PackDoP2(In.data(), Out.data(), 1, 4, uPhase);
    EXPECT_EQ(AsWords(Out), (std::vector<uint32_t>{Word(0xF9, 0xA0, 0xA1), Word(0xF9, 0xB0, 0xB1),
                                                   Word(0xF9, 0xC0, 0xC1), Word(0xF9, 0xD0, 0xD1)}));
    EXPECT_EQ(uPhase, 0u);
}

// Every channel count reads exactly 2 * C bytes and writes exactly C words per frame (the vectors are
// sized exactly, so AddressSanitizer sees any stray access), and each input byte lands in one place.
TEST(PackDoPTest, ChannelCountEdgesStayInsideBuffers)
{
    for (uint32_t uChannels : {1u, 2u, 3u, 5u, 16u, 17u, 64u})
    {
        const size_t sizeFrames = 3;
        std::vector<uint8_t> In(2 * uChannels * sizeFrames);
        for (size_t i = 0; i < In.size(); i++)
            In[i] = static_cast<uint8_t>(i * 7 + 1);

        for (int iVariant = 0; iVariant < 2; iVariant++)
        {
            std::vector<int32_t> Out(uChannels * sizeFrames);
            uint32_t uPhase = 0;
            if (iVariant == 0)
                PackDoP(In.data(), Out.data(), sizeFrames, uChannels, uPhase);
            else
                PackDoP2(In.data(), Out.data(), sizeFrames, uChannels, uPhase);
            EXPECT_EQ(uPhase, 1u);

            std::vector<int> Uses(In.size(), 0);
            for (size_t f = 0; f < sizeFrames; f++)
                for (uint32_t c = 0; c < uChannels; c++)
                {
                    const uint32_t w = uint32_t(Out[f * uChannels + c]);
                    EXPECT_EQ(w & 0xFF, 0u);
                    EXPECT_EQ(w >> 24, iVariant == 0 ? (f % 2 ? 0xFAu : 0x05u) : (f % 2 ? 0xF9u : 0x06u));
                    // Find where the two data bytes came from within this frame's input group.
                    const uint8_t* pGroup = In.data() + f * 2 * uChannels;
                    size_t sizeEarlier, sizeLater;
                    if (iVariant == 0)
                    {
                        sizeEarlier = c;
                        sizeLater = uChannels + c;
                    }
                    else
                    {
                        const size_t sizeEven = (uChannels + 1) / 2, sizeOdd = uChannels / 2;
                        sizeEarlier = (c % 2) ? 2 * sizeEven + c / 2 : c / 2;
                        sizeLater = (c % 2) ? 2 * sizeEven + sizeOdd + c / 2 : sizeEven + c / 2;
                    }
                    EXPECT_EQ((w >> 16) & 0xFF, pGroup[sizeEarlier]) << uChannels << "/" << c;
                    EXPECT_EQ((w >> 8) & 0xFF, pGroup[sizeLater]) << uChannels << "/" << c;
                    Uses[f * 2 * uChannels + sizeEarlier]++;
                    Uses[f * 2 * uChannels + sizeLater]++;
                }
            for (size_t i = 0; i < Uses.size(); i++)
                EXPECT_EQ(Uses[i], 1) << "channels " << uChannels << " byte " << i << " variant " << iVariant;
        }
    }
}

// What the connection packs, the engine's capture-side detection unpacks to the original SDM stream,
// across blocks whose lengths leave the marker phase on either value.
TEST(PackDoPTest, EngineDetectionGivesBackTheOriginalBytes)
{
    for (uint32_t uChannels : {1u, 2u, 6u})
    {
        clNullEngine Engine;
        Engine.Initialize(clString(), uChannels, 0, clAudioEngine::iDirInput, nullptr);
        clAudioEngine::stFormat Format;
        Format.bSDM = true;
        Format.uRate = 2822400;
        Format.uBits = 1;
        Format.uChannels = uChannels;
        Engine.Configure(Format, 0.1);
        ASSERT_TRUE(Engine.IsSDM());

        uint32_t uPhase = 0;
        for (size_t sizeFrames : {3u, 4u, 1u})
        {
            std::vector<uint8_t> Sdm(2 * sizeFrames * uChannels);
            for (size_t i = 0; i < Sdm.size(); i++)
                Sdm[i] = static_cast<uint8_t>(i * 13 + sizeFrames + uChannels);
            std::vector<int32_t> Words(sizeFrames * uChannels);
            PackDoP(Sdm.data(), Words.data(), sizeFrames, uChannels, uPhase);
            ASSERT_TRUE(Engine.PushDetectDoP(Words.data(), sizeFrames)) << uChannels << "/" << sizeFrames;

            std::vector<uint8_t> Back(Sdm.size());
            // The queue itself, not the null engine's silent capture.
            ASSERT_TRUE(Engine.clAudioEngine::PullSDM(Back.data(), 2 * sizeFrames));
            EXPECT_EQ(Back, Sdm) << uChannels << "/" << sizeFrames;
        }
        EXPECT_EQ(Engine.TakePendingRate(), 0u);
    }
}
