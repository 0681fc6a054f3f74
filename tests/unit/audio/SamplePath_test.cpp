// The sample path: connection-side pushes and pulls, device-side repair of underruns and overruns,
// DoP packing and detection, and the rate measurement.

#include "audio/AudioEngine.h"
#include "tests/unit/audio/TestEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
constexpr int32_t iOut = clAudioEngine::iDirOutput;
constexpr int32_t iIn = clAudioEngine::iDirInput;

std::vector<int> Counting(int iFirst, size_t sizeCount)
{
    std::vector<int> v(sizeCount);
    for (size_t i = 0; i < sizeCount; i++)
        v[i] = iFirst + static_cast<int>(i);
    return v;
}

std::vector<unsigned char> RandomBytes(size_t sizeCount, unsigned uSeed)
{
    std::mt19937 Rng(uSeed);
    std::vector<unsigned char> v(sizeCount);
    for (unsigned char& uc : v)
        uc = static_cast<unsigned char>(Rng());
    return v;
}

// DoP words for frames of C channels, all channels of a frame with the frame's marker.
std::vector<int> DoPWords(const std::vector<unsigned>& vecMarkers, uint32_t uChannels)
{
    std::vector<int> v;
    for (size_t k = 0; k < vecMarkers.size(); k++)
        for (uint32_t c = 0; c < uChannels; c++)
            v.push_back(static_cast<int>(vecMarkers[k] << 24 | (0x10 + k) << 16 | (0x20 + c) << 8));
    return v;
}
} // namespace

// --- Connection side ------------------------------------------------------------------------------

TEST(SamplePathTest, PreFillFillsTheQueueWithoutTheDevice)
{
    clTestEngine Engine;
    Engine.Setup(iOut, 2, 1000, 0.008); // 8 frames
    bool bPreFill = true;
    for (int i = 0; i < 4; i++)
    {
        const std::vector<int> vecBlock = Counting(1 + 4 * i, 4);
        EXPECT_TRUE(Engine.PushPCM(vecBlock.data(), 2, bPreFill));
        EXPECT_TRUE(bPreFill);
    }
    EXPECT_EQ(Engine.iStarts.load(), 0);
    EXPECT_EQ(Engine.PCMQueue.GetCount(), 16u);
    EXPECT_FLOAT_EQ(Engine.GetQueueFill(), 1.0f);

    // A block larger than the queue can never fit.
    const std::vector<int> vecHuge(18, 1);
    EXPECT_THROW(Engine.PushPCM(vecHuge.data(), 9, bPreFill), clXQueue);
}

TEST(SamplePathTest, LowDelayStartsTheDeviceWithTheFirstBlock)
{
    clTestEngine Engine;
    Engine.Setup(iOut, 2, 1000, 0.008);
    Engine.SetLowDelay(true);
    bool bPreFill = true;
    const std::vector<int> vecBlock = Counting(1, 4);
    EXPECT_TRUE(Engine.PushPCM(vecBlock.data(), 2, bPreFill));
    EXPECT_FALSE(bPreFill);
    EXPECT_EQ(Engine.iStarts.load(), 1);
    // Entered once, not a second time after the start.
    EXPECT_EQ(Engine.PCMQueue.GetCount(), 4u);
}

TEST(SamplePathTest, ResetRequestEndsTheNextTransfer)
{
    clTestEngine Output;
    Output.Setup(iOut, 2, 1000, 0.008);
    clTestEngine Input;
    Input.Setup(iIn, 2, 1000, 0.008);
    Input.Start();

    std::vector<int> vecPCM(4, 5);
    std::vector<unsigned char> vecSDM(4, 5);
    bool bPreFill = true;
    struct Step
    {
        const char* pszName;
        std::function<bool()> fnTransfer;
        clTestEngine& Engine;
    };
    const Step aSteps[] = {
        {"PushPCM", [&] { return Output.PushPCM(vecPCM.data(), 2, bPreFill); }, Output},
        {"PushSDM", [&] { return Output.PushSDM(vecSDM.data(), 2, bPreFill); }, Output},
        {"PullPCM", [&] { return Input.PullPCM(vecPCM.data(), 2); }, Input},
        {"PullSDM", [&] { return Input.PullSDM(vecSDM.data(), 2); }, Input},
    };
    for (const Step& s : aSteps)
    {
        s.Engine.RequestReset();
        EXPECT_FALSE(s.fnTransfer()) << s.pszName;
        EXPECT_FALSE(s.Engine.TakeResetRequest()) << s.pszName;
    }
    // Zero frames finish at once, reset or not.
    Output.RequestReset();
    EXPECT_TRUE(Output.PushPCM(vecPCM.data(), 0, bPreFill));
    EXPECT_TRUE(Input.PullPCM(vecPCM.data(), 0));
    // The request was left for the next real transfer.
    EXPECT_FALSE(Output.PushPCM(vecPCM.data(), 2, bPreFill));

    // Without a request the input pull takes what the device captured.
    const std::vector<int> vecCaptured = Counting(1, 4);
    ASSERT_TRUE(Input.PushPCMInput(vecCaptured.data(), 2));
    EXPECT_TRUE(Input.PullPCM(vecPCM.data(), 2));
    EXPECT_EQ(vecPCM, vecCaptured);
}

// --- Device side ----------------------------------------------------------------------------------

TEST(SamplePathTest, OutputUnderrunRepairsWithSilence)
{
    struct Case
    {
        bool bSDMMode, bLow;
        size_t sizeCountAfter;
    };
    const Case aCases[] = {
        {false, false, 16}, // a full queue of silence plays first
        {true, false, 16},
        {false, true, 0}, // low delay keeps the queue empty
        {true, true, 0},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(iOut, 2, c.bSDMMode ? 8000 : 1000, 0.008, c.bSDMMode);
        Engine.SetLowDelay(c.bLow);
        Engine.Start();
        std::vector<int> vecPCM(4, 77);
        std::vector<unsigned char> vecSDM(4, 77);
        const bool bResult =
            c.bSDMMode ? Engine.PullSDMOutput(vecSDM.data(), 2) : Engine.PullPCMOutput(vecPCM.data(), 2);
        EXPECT_TRUE(bResult);
        if (c.bSDMMode)
        {
            EXPECT_EQ(vecSDM, std::vector<unsigned char>(4, 0xAA));
            EXPECT_EQ(Engine.SDMQueue.GetCount(), c.sizeCountAfter) << c.bLow;
        }
        else
        {
            EXPECT_EQ(vecPCM, std::vector<int>(4, 0));
            EXPECT_EQ(Engine.PCMQueue.GetCount(), c.sizeCountAfter) << c.bLow;
        }
    }
}

// The end of a stream is shorter than the device's block: it plays, then silence.
TEST(SamplePathTest, OutputUnderrunPlaysWhatTheQueueHeldFirst)
{
    for (bool bSDMMode : {false, true})
        for (bool bLow : {false, true})
        {
            clTestEngine Engine;
            Engine.Setup(iOut, 2, bSDMMode ? 8000 : 1000, 0.008, bSDMMode);
            Engine.SetLowDelay(bLow);
            bool bPreFill = true;
            const std::vector<int> vecPCM = Counting(1, 6);
            const std::vector<unsigned char> vecSDM = RandomBytes(6, 3);
            Engine.Start();
            ASSERT_TRUE(bSDMMode ? Engine.PushSDM(vecSDM.data(), 3, bPreFill)
                                 : Engine.PushPCM(vecPCM.data(), 3, bPreFill));
            std::vector<int> vecOutPCM(10, 77);
            std::vector<unsigned char> vecOutSDM(10, 77);
            EXPECT_TRUE(bSDMMode ? Engine.PullSDMOutput(vecOutSDM.data(), 5)
                                 : Engine.PullPCMOutput(vecOutPCM.data(), 5));
            if (bSDMMode)
            {
                std::vector<unsigned char> vecExpected = vecSDM;
                vecExpected.resize(10, 0xAA);
                EXPECT_EQ(vecOutSDM, vecExpected) << bLow;
            }
            else
            {
                std::vector<int> vecExpected = vecPCM;
                vecExpected.resize(10, 0);
                EXPECT_EQ(vecOutPCM, vecExpected) << bLow;
            }
        }

    // DoP: the three SDM frames left fill one and a half marker frames; the rest is idle pattern
    // under markers that go on alternating.
    clTestEngine Engine;
    Engine.Setup(iOut, 1, 64000, 0.002, true);
    Engine.Start();
    bool bPreFill = true;
    const std::vector<unsigned char> vecSDM = {0x11, 0x22, 0x33};
    ASSERT_TRUE(Engine.PushSDM(vecSDM.data(), 3, bPreFill));
    std::vector<int> vecWords(4);
    EXPECT_TRUE(Engine.PullDoP(vecWords.data(), 4));
    const std::vector<uint32_t> vecExpected = {0x05112200u, 0xFA33AA00u, 0x05AAAA00u, 0xFAAAAA00u};
    EXPECT_EQ(std::vector<uint32_t>(vecWords.begin(), vecWords.end()), vecExpected);
}

TEST(SamplePathTest, OutputPullDeliversInOrderAndEndsWhenStopped)
{
    clTestEngine Engine;
    Engine.Setup(iOut, 2, 1000, 0.008);
    bool bPreFill = true;
    const std::vector<int> vecBlock = Counting(1, 6);
    ASSERT_TRUE(Engine.PushPCM(vecBlock.data(), 3, bPreFill));
    std::vector<int> vecOut(4);
    EXPECT_TRUE(Engine.PullPCMOutput(vecOut.data(), 2));
    EXPECT_EQ(vecOut, Counting(1, 4));

    // A stopped queue still gives what it holds, then silence and false.
    Engine.Stop();
    EXPECT_TRUE(Engine.PullPCMOutput(vecOut.data(), 1));
    EXPECT_EQ(std::vector<int>(vecOut.begin(), vecOut.begin() + 2), Counting(5, 2));
    std::fill(vecOut.begin(), vecOut.end(), 9);
    EXPECT_FALSE(Engine.PullPCMOutput(vecOut.data(), 2));
    EXPECT_EQ(vecOut, std::vector<int>(4, 0));
    EXPECT_EQ(Engine.PCMQueue.GetCount(), 0u);
}

TEST(SamplePathTest, InputOverrunEmptiesTheQueue)
{
    for (bool bSDMMode : {false, true})
    {
        clTestEngine Engine;
        Engine.Setup(iIn, 2, bSDMMode ? 8000 : 1000, 0.004, bSDMMode); // 4 frames
        Engine.Start();
        const std::vector<int> vecPCM = Counting(1, 6);
        const std::vector<unsigned char> vecSDM(6, 0x33);
        auto Push = [&]
        { return bSDMMode ? Engine.PushSDMInput(vecSDM.data(), 3) : Engine.PushPCMInput(vecPCM.data(), 3); };
        auto Count = [&] { return bSDMMode ? Engine.SDMQueue.GetCount() : Engine.PCMQueue.GetCount(); };
        EXPECT_TRUE(Push());
        EXPECT_EQ(Count(), 6u);
        EXPECT_TRUE(Push()) << "an overrun is not the end of the stream";
        EXPECT_EQ(Count(), 0u);
        EXPECT_TRUE(Push());
        EXPECT_EQ(Count(), 6u);

        Engine.Stop();
        EXPECT_FALSE(Push()) << "full and stopped";
        EXPECT_EQ(Count(), 6u);
    }
}

// --- DoP ------------------------------------------------------------------------------------------

TEST(SamplePathTest, PullDoPMarksEveryFrameAndKeepsThePhase)
{
    struct Case
    {
        bool bFourPhase;
        std::vector<size_t> vecBlocks;
        std::vector<unsigned> vecMarkers; // per frame over all blocks
    };
    const Case aCases[] = {
        {false, {2}, {0x05, 0xFA}},
        {false, {1, 1, 1}, {0x05, 0xFA, 0x05}},
        {true, {3, 3}, {0x06, 0x06, 0xF9, 0xF9, 0x06, 0x06}},
        {true, {1, 2, 1, 1}, {0x06, 0x06, 0xF9, 0xF9, 0x06}},
        // Blocks long enough for the packer's four-frame steps, one starting off the phase's start.
        {false, {1, 5, 2}, {0x05, 0xFA, 0x05, 0xFA, 0x05, 0xFA, 0x05, 0xFA}},
        {true, {1, 5, 2}, {0x06, 0x06, 0xF9, 0xF9, 0x06, 0x06, 0xF9, 0xF9}},
        {true, {8}, {0x06, 0x06, 0xF9, 0xF9, 0x06, 0x06, 0xF9, 0xF9}},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(iOut, 2, 64000, 0.002, true); // 8000 SDM frames per second: 16 frames
        bool bPreFill = true;
        const std::vector<unsigned char> vecSDM = RandomBytes(32, 1);
        ASSERT_TRUE(Engine.PushSDM(vecSDM.data(), 16, bPreFill));
        Engine.Start();

        size_t sizeFrame = 0;
        for (size_t sizeBlock : c.vecBlocks)
        {
            std::vector<int> vecWords(sizeBlock * 2);
            ASSERT_TRUE(c.bFourPhase ? Engine.PullDoP2(vecWords.data(), sizeBlock)
                                     : Engine.PullDoP(vecWords.data(), sizeBlock));
            for (size_t k = 0; k < sizeBlock; k++, sizeFrame++)
                for (size_t ch = 0; ch < 2; ch++)
                {
                    const uint32_t uWord = static_cast<uint32_t>(vecWords[k * 2 + ch]);
                    EXPECT_EQ(uWord >> 24, c.vecMarkers[sizeFrame]) << "frame " << sizeFrame;
                    // Earlier SDM frame in bits 23-16, later one in 15-8, low byte zero.
                    EXPECT_EQ((uWord >> 16) & 0xFF, vecSDM[(2 * sizeFrame) * 2 + ch]);
                    EXPECT_EQ((uWord >> 8) & 0xFF, vecSDM[(2 * sizeFrame + 1) * 2 + ch]);
                    EXPECT_EQ(uWord & 0xFF, 0u);
                }
        }
    }
}

TEST(SamplePathTest, PullDoPOfAnEmptyQueueCarriesIdlePattern)
{
    clTestEngine Engine;
    Engine.Setup(iOut, 2, 64000, 0.001, true);
    Engine.SetLowDelay(true);
    Engine.Start();
    std::vector<int> vecWords(4, 0);
    EXPECT_TRUE(Engine.PullDoP(vecWords.data(), 2));
    EXPECT_EQ(static_cast<uint32_t>(vecWords[0]), 0x05AAAA00u);
    EXPECT_EQ(static_cast<uint32_t>(vecWords[3]), 0xFAAAAA00u);
    Engine.Stop();
    EXPECT_FALSE(Engine.PullDoP2(vecWords.data(), 2));
    EXPECT_EQ(static_cast<uint32_t>(vecWords[0]), 0x06AAAA00u);
}

// SDM bytes through the DoP packer of an output engine and back through the detector of an input
// engine, block after block so that the phase crosses calls.
TEST(SamplePathTest, DoPRoundTripGivesBackTheBytesForEveryChannelCount)
{
    for (bool bFourPhase : {false, true})
        for (uint32_t uChannels = 1; uChannels <= 8; uChannels++)
        {
            constexpr size_t sizeBlock = 6, sizeBlocks = 5;
            const size_t sizeBytes = 2 * sizeBlock * sizeBlocks * uChannels;
            const std::vector<unsigned char> vecSDM = RandomBytes(sizeBytes, uChannels);

            clTestEngine Output;
            Output.Setup(iOut, uChannels, 8 * 2 * sizeBlock * sizeBlocks, 1.0, true);
            bool bPreFill = true;
            ASSERT_TRUE(Output.PushSDM(vecSDM.data(), 2 * sizeBlock * sizeBlocks, bPreFill));
            Output.Start();

            clTestEngine Input;
            Input.Setup(iIn, uChannels, 8 * 2 * sizeBlock * sizeBlocks, 1.0, true);
            Input.Start();

            std::vector<int> vecWords(sizeBlock * uChannels);
            for (size_t b = 0; b < sizeBlocks; b++)
            {
                ASSERT_TRUE(bFourPhase ? Output.PullDoP2(vecWords.data(), sizeBlock)
                                       : Output.PullDoP(vecWords.data(), sizeBlock));
                ASSERT_TRUE(bFourPhase ? Input.PushDetectDoP2(vecWords.data(), sizeBlock)
                                       : Input.PushDetectDoP(vecWords.data(), sizeBlock));
                EXPECT_TRUE(Input.GetDoPDetected()) << uChannels << " channels, block " << b;
            }
            EXPECT_EQ(Input.TakePendingRate(), 0u) << "the mode is right already";
            std::vector<unsigned char> vecBack(sizeBytes);
            ASSERT_TRUE(Input.PullSDM(vecBack.data(), 2 * sizeBlock * sizeBlocks));
            EXPECT_EQ(vecBack, vecSDM) << (bFourPhase ? "four-phase, " : "") << uChannels << " channels";
        }
}

TEST(SamplePathTest, DetectionInPcmModeAnnouncesTheSdmRateAndCapturesSilence)
{
    struct Case
    {
        bool bFourPhase;
        std::vector<unsigned> vecMarkers;
        uint32_t uPending;
    };
    const Case aCases[] = {
        {false, {0x05, 0xFA, 0x05, 0xFA}, 16 * 176400},
        {false, {0xFA, 0x05, 0xFA, 0x05}, 16 * 176400}, // starting on the second marker
        {true, {0x06, 0x06, 0xF9, 0xF9}, 32 * 176400},
        {true, {0xF9, 0x06, 0x06, 0xF9}, 32 * 176400}, // starting on phase 3
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(iIn, 2, 176400, 0.01);
        Engine.Start();
        const std::vector<int> vecWords = DoPWords(c.vecMarkers, 2);
        EXPECT_TRUE(c.bFourPhase ? Engine.PushDetectDoP2(vecWords.data(), 4)
                                 : Engine.PushDetectDoP(vecWords.data(), 4));
        EXPECT_TRUE(Engine.GetDoPDetected());
        EXPECT_EQ(Engine.TakePendingRate(), c.uPending);
        std::vector<int> vecOut(8, 1);
        ASSERT_TRUE(Engine.PullPCM(vecOut.data(), 4));
        EXPECT_EQ(vecOut, std::vector<int>(8, 0));
    }
}

TEST(SamplePathTest, PlainPcmPassesAndSdmModeWithoutDoPCapturesIdlePattern)
{
    // One channel of one frame off the marker: no DoP.
    std::vector<int> vecWords = DoPWords({0x05, 0xFA, 0x05, 0xFA}, 2);
    vecWords[5] = 0x12345600;

    clTestEngine Pcm;
    Pcm.Setup(iIn, 2, 176400, 0.01);
    Pcm.Start();
    EXPECT_TRUE(Pcm.PushDetectDoP(vecWords.data(), 4));
    EXPECT_FALSE(Pcm.GetDoPDetected());
    EXPECT_EQ(Pcm.TakePendingRate(), 0u);
    std::vector<int> vecOut(8);
    ASSERT_TRUE(Pcm.PullPCM(vecOut.data(), 4));
    EXPECT_EQ(vecOut, vecWords);

    clTestEngine Sdm;
    Sdm.Setup(iIn, 2, 2822400, 0.01, true);
    Sdm.uDeviceRate = 176400;
    Sdm.Start();
    EXPECT_TRUE(Sdm.PushDetectDoP(vecWords.data(), 4));
    EXPECT_EQ(Sdm.TakePendingRate(), 176400u);
    std::vector<unsigned char> vecBytes(16, 1);
    ASSERT_TRUE(Sdm.PullSDM(vecBytes.data(), 8));
    EXPECT_EQ(vecBytes, std::vector<unsigned char>(16, 0xAA));

    // Too short to tell, or nothing at all.
    EXPECT_FALSE(Sdm.PushDetectDoP(vecWords.data(), 0));
    EXPECT_FALSE(Sdm.PushDetectDoP2(vecWords.data(), 1));
}

TEST(SamplePathTest, DetectionResynchronisesAfterALostFrame)
{
    struct Case
    {
        bool bFourPhase;
        std::vector<unsigned> vecFirst, vecSecond;
    };
    const Case aCases[] = {
        // The second block should start with 0x05; one frame was lost.
        {false, {0x05, 0xFA, 0x05, 0xFA}, {0xFA, 0x05, 0xFA, 0x05}},
        // Expected 0x06 0x06 next; a lost frame gives 0x06 0xF9, whose first marker still fits.
        {true, {0x06, 0x06, 0xF9, 0xF9}, {0x06, 0xF9, 0xF9, 0x06}},
        {true, {0x06, 0x06, 0xF9, 0xF9}, {0xF9, 0xF9, 0x06, 0x06}},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(iIn, 2, 2822400, 0.01, true);
        Engine.Start();
        for (const auto& vecMarkers : {c.vecFirst, c.vecSecond, c.vecSecond})
        {
            const std::vector<int> vecWords = DoPWords(vecMarkers, 2);
            EXPECT_TRUE(c.bFourPhase ? Engine.PushDetectDoP2(vecWords.data(), 4)
                                     : Engine.PushDetectDoP(vecWords.data(), 4));
            EXPECT_TRUE(Engine.GetDoPDetected()) << std::hex << vecMarkers[0] << " " << vecMarkers[1];
        }
        EXPECT_EQ(Engine.TakePendingRate(), 0u);
    }
}

// --- Rate measurement -----------------------------------------------------------------------------

TEST(SamplePathTest, MeasuredRateStaysZeroUntil599BlocksWereMeasured)
{
    clTestEngine Engine;
    Engine.Setup(iOut, 1, 4000, 0.001); // 4 frames of queue
    Engine.SetLowDelay(true);
    Engine.SetDeviceRate(10); // one second is 10 frames: the fourth block is measured first
    Engine.Start();
    const int aiBlock[4] = {1, 2, 3, 4};
    int aiOut[4];
    for (int i = 0; i < 3 + 599; i++)
    {
        ASSERT_TRUE(Engine.PCMQueue.TryPush(aiBlock, 4));
        std::this_thread::sleep_for(20us); // clock readings must differ
        ASSERT_TRUE(Engine.PullPCMOutput(aiOut, 4));
        if (i < 3 + 598)
        {
            ASSERT_EQ(Engine.GetMeasuredRate(), 0.0) << "block " << i;
        }
    }
    EXPECT_GT(Engine.GetMeasuredRate(), 0.0);
    // Only low delay measures, and every start begins again.
    Engine.Start();
    EXPECT_EQ(Engine.GetMeasuredRate(), 0.0);
}

// --- Both sides on their own threads --------------------------------------------------------------

namespace
{
// A device that pulls blocks of sizeFrames until its queue is stopped, pausing between pulls.
clTestEngine::DeviceBody PullingDevice(std::vector<int>& vecReceived, size_t sizeFrames,
                                       std::chrono::microseconds tPause)
{
    return [&vecReceived, sizeFrames, tPause](clTestEngine& Engine)
    {
        std::vector<int> vecBlock(sizeFrames * Engine.GetChannels());
        const auto tEnd = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < tEnd && Engine.PullPCMOutput(vecBlock.data(), sizeFrames))
        {
            vecReceived.insert(vecReceived.end(), vecBlock.begin(), vecBlock.end());
            std::this_thread::sleep_for(tPause);
        }
    };
}

std::vector<int> WithoutSilence(const std::vector<int>& v)
{
    std::vector<int> vecOut;
    std::copy_if(v.begin(), v.end(), std::back_inserter(vecOut), [](int i) { return i != 0; });
    return vecOut;
}
} // namespace

TEST(SamplePathThreadTest, PreFillStartsTheDeviceOnceTheQueueIsFull)
{
    constexpr size_t sizeFrames = 16, sizeBlocks = 100;
    std::vector<int> vecReceived;
    clTestEngine Engine;
    Engine.Setup(iOut, 2, 32000, 0.032); // 1024 frames: 64 blocks
    Engine.fnDevice = PullingDevice(vecReceived, sizeFrames, 200us);

    bool bPreFill = true;
    const std::vector<int> vecAll = Counting(1, sizeFrames * 2 * sizeBlocks);
    for (size_t b = 0; b < sizeBlocks; b++)
    {
        ASSERT_TRUE(Engine.PushPCM(vecAll.data() + b * sizeFrames * 2, sizeFrames, bPreFill)) << b;
        if (b < 64)
        {
            EXPECT_TRUE(bPreFill);
            EXPECT_EQ(Engine.iStarts.load(), 0) << "the device waits for a full queue";
        }
        else
        {
            EXPECT_FALSE(bPreFill);
            EXPECT_EQ(Engine.iStarts.load(), 1);
        }
    }
    Engine.Stop();
    EXPECT_EQ(WithoutSilence(vecReceived), vecAll);
}

// Whatever the pace of the producer (a host answers each trigger packet within a round trip, which
// on a LAN is far shorter than a device period), low delay inserts only while the queue holds less
// than one device block, so the queue never runs more than about one block ahead. The bound holds on
// any schedule; a normal stream would keep all 64 blocks queued.
TEST(SamplePathThreadTest, LowDelayKeepsAboutOneBlockQueued)
{
    constexpr size_t sizeFrames = 16, sizeBlocks = 200, sizeBlock = sizeFrames * 2;
    struct Case
    {
        const char* pszName;
        std::chrono::microseconds tProducerPause;
    };
    const Case aCases[] = {{"producer slower than the device", 300us}, {"producer as fast as it can", 0us}};
    for (const Case& c : aCases)
    {
        std::vector<int> vecReceived;
        clTestEngine Engine;
        Engine.Setup(iOut, 2, 32000, 0.032); // room for 64 blocks
        Engine.SetLowDelay(true);
        Engine.fnDevice = PullingDevice(vecReceived, sizeFrames, 100us);

        bool bPreFill = true;
        const std::vector<int> vecAll = Counting(1, sizeBlock * sizeBlocks);
        std::vector<size_t> vecCounts;
        for (size_t b = 0; b < sizeBlocks; b++)
        {
            ASSERT_TRUE(Engine.PushPCM(vecAll.data() + b * sizeBlock, sizeFrames, bPreFill))
                << c.pszName << b;
            EXPECT_EQ(Engine.iStarts.load(), 1);
            vecCounts.push_back(Engine.PCMQueue.GetCount());
            if (c.tProducerPause.count() != 0)
                std::this_thread::sleep_for(c.tProducerPause);
        }
        Engine.Stop();
        EXPECT_EQ(WithoutSilence(vecReceived), vecAll) << c.pszName;
        // At most the block that was short of one device block plus the one inserted; one more
        // for a spurious wake-up of the producer's wait.
        std::sort(vecCounts.begin(), vecCounts.end());
        EXPECT_LE(vecCounts[vecCounts.size() / 2], 2 * sizeBlock) << c.pszName;
        EXPECT_LE(vecCounts.back(), 3 * sizeBlock) << c.pszName;
    }
}

// A device side that ended without stopping the queues (a driver gone quiet) ends a waiting push
// or pull soon, not after the transfer time-out, and stops the stream.
TEST(SamplePathThreadTest, AGoneDeviceEndsAWaitingPushAndPull)
{
    for (int32_t iDir : {iOut, iIn})
    {
        clTestEngine Engine; // no device body: nothing moves
        Engine.Setup(iDir, 2, 1000, 0.004);
        bool bPreFill = true;
        const std::vector<int> vecBlock = Counting(1, 8);
        std::vector<int> vecOut(8);
        if (iDir == iOut)
            ASSERT_TRUE(Engine.PushPCM(vecBlock.data(), 4, bPreFill)); // full
        else
            Engine.Start();
        Engine.bDeviceAlive = false;
        const auto tBegin = std::chrono::steady_clock::now();
        EXPECT_FALSE(iDir == iOut ? Engine.PushPCM(vecBlock.data(), 4, bPreFill)
                                  : Engine.PullPCM(vecOut.data(), 4));
        EXPECT_LT(std::chrono::steady_clock::now() - tBegin, 2s) << iDir;
        EXPECT_FALSE(Engine.IsQueueRunning()) << iDir;
    }
}

TEST(SamplePathThreadTest, StopWakesABlockedPushAndPull)
{
    clTestEngine Output; // no device: nothing makes room
    Output.Setup(iOut, 2, 1000, 0.004);
    bool bPreFill = true;
    const std::vector<int> vecBlock = Counting(1, 8);
    ASSERT_TRUE(Output.PushPCM(vecBlock.data(), 4, bPreFill));
    auto Push = std::async(std::launch::async, [&] { return Output.PushPCM(vecBlock.data(), 4, bPreFill); });

    clTestEngine Input;
    Input.Setup(iIn, 2, 1000, 0.004);
    Input.Start();
    std::vector<int> vecOut(8);
    auto Pull = std::async(std::launch::async, [&] { return Input.PullPCM(vecOut.data(), 4); });

    // The push has started the engine and goes on into its wait; a stop before it got there would
    // be undone by that start. Its own time-out (10 s) bounds every wait here.
    const auto tDeadline = std::chrono::steady_clock::now() + 8s;
    while (Output.iStarts.load() == 0 && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Output.iStarts.load(), 1);
    EXPECT_EQ(Push.wait_for(50ms), std::future_status::timeout) << "the push waits for room";
    EXPECT_EQ(Pull.wait_for(0ms), std::future_status::timeout) << "the pull waits for samples";
    const auto tStop = std::chrono::steady_clock::now();
    Output.Stop();
    Input.Stop();
    EXPECT_FALSE(Push.get());
    EXPECT_FALSE(Pull.get());
    EXPECT_LT(std::chrono::steady_clock::now() - tStop, 5s);
    EXPECT_EQ(Output.iStarts.load(), 1);
}
