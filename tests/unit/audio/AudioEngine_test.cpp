// The engine base: formats, rates, channels, queue sizing, settings and the lifecycle fall-backs.

#include "audio/AudioEngine.h"
#include "lib/LogFile.h"
#include "lib/Sync.h"
#include "lib/XmlElement.h"
#include "tests/unit/audio/TestEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Builds the element the engines read their settings from. Values stay text, so odd ones such as
// "7" or an empty string can be tried as they are.
clXmlElement Settings(std::initializer_list<std::pair<const char*, const char*>> Attributes)
{
    clXmlElement Element("device");
    for (const auto& [pszName, pszValue] : Attributes)
        Element.SetAttribute(pszName, pszValue);
    return Element;
}

// Returns the text of the exception, or a marker text that matches no expected message, so a
// missing throw shows up in the comparison. Exceptions that are not a clXAudioEngine pass through
// and fail the test by themselves.
template <class F> std::string ThrownText(F&& fn)
{
    try
    {
        fn();
    }
    catch (clXAudioEngine& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}
} // namespace

TEST(AudioEngineTest, BitsFollowDacBitsOnlyWithinDeviceBits)
{
    clTestEngine Engine;
    // 33 is the smallest value over the limit of 32.
    EXPECT_EQ(ThrownText([&] { Engine.SetBits(33); }), "clAudioEngine::SetBits(): uNewBits > 32");

    struct Case
    {
        uint32_t uDAC, uDevice;
        bool bSDMMode;
        uint32_t uExpected;
    };
    const Case aCases[] = {
        {0, 24, false, 24},                       // DAC bits not set
        {20, 24, false, 20},                      // within the device's width
        {24, 24, false, 24}, {32, 24, false, 24}, // wider than the device
        {16, 32, true, 1},                        // SDM is one bit whatever the DAC
    };
    // One engine serves all cases, so each case sets the mode and both widths anew and nothing
    // carries over from the one before.
    for (const Case& c : aCases)
    {
        Engine.SetSDM(c.bSDMMode);
        Engine.SetBits(c.uDAC);
        Engine.uDeviceBits = c.uDevice;
        EXPECT_EQ(Engine.GetBits(), c.uExpected) << c.uDAC << "/" << c.uDevice;
    }
}

// Dual wire spreads a stream channel over two device channels at half the rate: 2 channels at
// 192000 run as 4 at 96000. The test converts in both directions, from stream to device and back.
TEST(AudioEngineTest, DualWireHalvesTheRateAndDoublesTheChannels)
{
    clTestEngine Engine;
    // The setting 7 must come out as 1: the field holds a flag, not the number that was written.
    const clXmlElement Device = Settings({{"dualwire", "7"}});
    Engine.Initialize(clString(), 0, 0, clAudioEngine::iDirOutput, &Device);
    ASSERT_EQ(Engine.ucDualWire, 1);

    Engine.SetChannels(2);
    EXPECT_EQ(Engine.uDeviceChannels, 4u);
    Engine.SetDeviceChannels(8);
    EXPECT_EQ(Engine.GetChannels(), 4u);

    // The list is compared with the halved rate. 192000 is found as 96000, but 96000 would need
    // 48000 in the list and is refused.
    Engine.vecPCMRates = {96000};
    EXPECT_TRUE(Engine.IsRateSupported(192000));
    EXPECT_FALSE(Engine.IsRateSupported(96000));
    Engine.SetSampleRate(192000);
    EXPECT_EQ(Engine.GetSampleRate(), 192000u);
    EXPECT_EQ(Engine.uDeviceRate, 96000u);

    // Backwards the rate doubles: a device at 48000 means a stream at 96000.
    Engine.SetDeviceRate(48000);
    EXPECT_EQ(Engine.GetSampleRate(), 96000u);

    // The list holds device rates: the stream rate itself is not looked up.
    Engine.vecPCMRates = {192000};
    EXPECT_EQ(ThrownText([&] { Engine.SetSampleRate(192000); }),
              "clAudioEngine::SetSampleRate(): requested rate not available");
}

// With packing the device rate is a sixteenth of the SDM rate, 2822400 / 16 = 176400, and setting
// the device rate multiplies it back.
TEST(AudioEngineTest, SdmPackingDividesTheDeviceRateBy16)
{
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 0, 0);
    Engine.SetSDM(true);

    Engine.iPackSDM = 1;
    Engine.SetSampleRate(2822400);
    EXPECT_EQ(Engine.uDeviceRate, 176400u);
    Engine.SetDeviceRate(176400);
    EXPECT_EQ(Engine.GetSampleRate(), 2822400u);

    // The device rate is a stored field, so the sample rate has to be set again before the changed
    // setting shows in it.
    Engine.iPackSDM = 0;
    Engine.SetSampleRate(2822400);
    EXPECT_EQ(Engine.uDeviceRate, 2822400u);

    // Packing needs 24 bits or more and the setting.
    Engine.uDeviceBits = 24;
    EXPECT_FALSE(Engine.CanPackSDM());
    Engine.iPackSDM = 1;
    EXPECT_TRUE(Engine.CanPackSDM());
    // 23 is the widest value that must still be refused, with the setting left on so that the
    // width alone decides.
    Engine.uDeviceBits = 23;
    EXPECT_FALSE(Engine.CanPackSDM());
}

// Output must find its rate in a non-empty list, while capture may go beyond the list. An empty
// list restricts neither the rate nor the direction tested with it.
TEST(AudioEngineTest, RateListRulesPerDirection)
{
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 0, 0);

    // An empty list takes any rate, also for output.
    Engine.SetSampleRate(12345);
    EXPECT_EQ(Engine.GetSampleRate(), 12345u);

    Engine.vecPCMRates = {44100, 48000};
    Engine.SetSampleRate(48000);
    EXPECT_EQ(Engine.uDeviceRate, 48000u);
    EXPECT_EQ(ThrownText([&] { Engine.SetSampleRate(96000); }),
              "clAudioEngine::SetSampleRate(): requested rate not available");
    // The refused 96000 must leave the earlier rate in place, not a half-changed state.
    EXPECT_EQ(Engine.GetSampleRate(), 48000u);

    // 0 clears both rates without looking at the list.
    Engine.SetSampleRate(0);
    EXPECT_EQ(Engine.GetSampleRate(), 0u);
    EXPECT_EQ(Engine.uDeviceRate, 0u);

    // Capture keeps the requested rate as a virtual rate.
    clTestEngine Input;
    Input.Setup(clAudioEngine::iDirInput, 2, 0, 0);
    Input.vecPCMRates = {44100};
    // 96000 is not in the list, yet nothing is thrown and the device rate takes the requested
    // value as well.
    Input.SetSampleRate(96000);
    EXPECT_EQ(Input.GetSampleRate(), 96000u);
    EXPECT_EQ(Input.uDeviceRate, 96000u);
}

// The size in elements is the rate times the seconds, rounded to whole frames, times the channels.
// For SDM the rate is divided by 8 first, as one byte holds eight one-bit samples: 2822400 / 8 =
// 352800, times 0.5 is 176400 frames, times 2 channels is 352800.
TEST(AudioEngineTest, BufferTimeSizesOnlyTheActiveQueue)
{
    struct Case
    {
        bool bSDMMode;
        uint32_t uRate, uChannels;
        double dSeconds;
        size_t sizeExpected;
    };
    // In the 2822407 case the division truncates to 352800. Keeping the fraction, 352800.875,
    // would round up to 352801 and reveal the wrong order of steps.
    const Case aCases[] = {
        {false, 44100, 2, 0.5, 44100},   {true, 2822400, 2, 0.5, 352800},
        {false, 1000, 3, 0.0015, 6},     // 1.5 frames round to 2
        {false, 1000, 1, 0.00149, 1},    // 1.49 rounds down
        {true, 2822407, 1, 1.0, 352800}, // the rate is divided by 8 before the time is applied
        {false, 48000, 2, 0.0, 0},       // no buffer
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(clAudioEngine::iDirOutput, c.uChannels, c.uRate, c.dSeconds, c.bSDMMode);
        const size_t sizeActive = c.bSDMMode ? Engine.SDMQueue.GetSize() : Engine.PCMQueue.GetSize();
        const size_t sizeOther = c.bSDMMode ? Engine.PCMQueue.GetSize() : Engine.SDMQueue.GetSize();
        EXPECT_EQ(sizeActive, c.sizeExpected) << c.uRate << " Hz, " << c.dSeconds << " s";
        EXPECT_EQ(sizeOther, 0u);
        // An empty queue reports 0, and so must one without a buffer, where a plain division would
        // have 0 below the line.
        EXPECT_EQ(Engine.GetQueueFill(), 0.0f);
    }

    // Switching the mode and sizing again leaves the previous queue without buffer.
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 48000, 0.1);
    ASSERT_EQ(Engine.PCMQueue.GetSize(), 9600u);
    Engine.SetSDM(true);
    // The rate is set anew for the new mode, and the sizes follow only with SetBufferTime():
    // 352800 × 0.1 = 35280 frames, times 2 channels is 70560.
    Engine.SetSampleRate(2822400);
    Engine.SetBufferTime(0.1);
    EXPECT_EQ(Engine.PCMQueue.GetSize(), 0u);
    EXPECT_EQ(Engine.SDMQueue.GetSize(), 70560u);
    EXPECT_EQ(Engine.dBufferTime, 0.1);

    // No queue above 1 GiB, whatever the host asks: 48000 Hz x 2 x 4 bytes x 3000 s is 1.15 GB.
    Engine.SetSDM(false);
    Engine.SetSampleRate(48000);
    try
    {
        Engine.SetBufferTime(3000.0);
        ADD_FAILURE() << "a queue above 1 GiB was made";
    }
    catch (const clXAudioEngine& e)
    {
        EXPECT_STREQ(e.what(), "clAudioEngine::SetBufferTime(): queue size out of range");
    }
    // The refusal also drops the 70560 elements of the SDM queue, so after the exception neither
    // queue has a buffer.
    EXPECT_EQ(Engine.PCMQueue.GetSize(), 0u);
    EXPECT_EQ(Engine.SDMQueue.GetSize(), 0u);
}

TEST(AudioEngineTest, InitializeReadsTheSettingsAndKeepsTheBufferTime)
{
    // The engine first gets a rate, a pending rate, low delay and a callback, so that the checks
    // after Initialize() prove these are reset, while the buffer time is kept.
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 48000, 0.25);
    Engine.SetPendingRate(44100);
    Engine.SetLowDelay(true);
    Engine.SetCallback(&Engine, &Engine);

    clXmlElement Device = Settings({{"channels", "6"},
                                    {"buffer_time", "20"},
                                    {"period_time", "30"},
                                    {"dualwire", "0"},
                                    {"dac_bits", "24"},
                                    {"pack_sdm", "2"},
                                    {"any_dsd", "1"},
                                    {"channel_offset", "3"}});
    // The arguments compete with the settings: 6 channels from the element beat the 2 passed here,
    // and buffer_time 20 beats both period_time 30 and the argument 10.
    Engine.Initialize(clString("dev"), 2, 10, clAudioEngine::iDirInput, &Device);

    EXPECT_EQ(Engine.GetChannels(), 6u);
    EXPECT_EQ(Engine.uDeviceChannels, 6u);
    EXPECT_EQ(Engine.uPeriodTime, 20u);
    EXPECT_EQ(Engine.ucDualWire, 0);
    EXPECT_EQ(Engine.uDACBits, 24u);
    EXPECT_EQ(Engine.iPackSDM, 0); // only the value 1 packs
    EXPECT_TRUE(Engine.bAnyDSD);
    EXPECT_EQ(Engine.uChannelOffset, 3u);
    EXPECT_EQ(Engine.GetDirection(), clAudioEngine::iDirInput);
    EXPECT_EQ(Engine.GetSampleRate(), 0u);
    EXPECT_EQ(Engine.TakePendingRate(), 0u);
    EXPECT_FALSE(Engine.IsLowDelay());
    EXPECT_EQ(Engine.GetCallback(), nullptr);
    EXPECT_EQ(Engine.dBufferTime, 0.25);

    // The engine holds a copy of its own.
    ASSERT_NE(Engine.GetSettings(), nullptr);
    EXPECT_NE(Engine.GetSettings(), &Device);
    // The caller's element changes after the call. Initialising again from the engine's own copy
    // still yields 0 for the packing, so the change did not reach it. This call also hands the
    // engine its own settings pointer, which must stay readable while the settings are being
    // replaced.
    Device.SetAttribute("pack_sdm", "1");
    Device.SetAttribute("buffer_time", "");
    Engine.Initialize(clString("dev"), 2, 10, clAudioEngine::iDirOutput, Engine.GetSettings());
    EXPECT_EQ(Engine.iPackSDM, 0);

    // period_time stands in for a missing buffer_time; no element drops the held one.
    const clXmlElement Period = Settings({{"period_time", "30"}, {"pack_sdm", "1"}});
    Engine.Initialize(clString("dev"), 2, 10, clAudioEngine::iDirOutput, &Period);
    EXPECT_EQ(Engine.uPeriodTime, 30u);
    EXPECT_EQ(Engine.iPackSDM, 1);
    // Without an element the arguments count again: period 10 and 0 channels.
    Engine.Initialize(clString("dev"), 0, 10, clAudioEngine::iDirOutput, nullptr);
    EXPECT_EQ(Engine.GetSettings(), nullptr);
    EXPECT_EQ(Engine.uPeriodTime, 10u);
    EXPECT_EQ(Engine.GetChannels(), 0u);
}

// The lists and the first two texts are filled beforehand, so their being empty afterwards is the
// work of Uninitialize(). The other two texts have to survive the call.
TEST(AudioEngineTest, UninitializeEmptiesListsAndTheFirstTwoTexts)
{
    clTestEngine Engine;
    Engine.vecPCMRates = {44100};
    Engine.vecFormats.push_back({false, 44100, 16, 2});
    Engine.vecChannelDesc.push_back(clString("Left"));
    Engine.strInfo1 = "name";
    Engine.strInfo2 = "usb";
    Engine.strInfo3 = "maker";
    Engine.strInfo4 = "model";
    Engine.Uninitialize();
    EXPECT_TRUE(Engine.GetRateList().empty());
    EXPECT_TRUE(Engine.GetFormats().empty());
    EXPECT_TRUE(Engine.GetChannelDescriptions().empty());
    EXPECT_EQ(Engine.GetInfo1(), "");
    EXPECT_EQ(Engine.GetInfo2(), "");
    EXPECT_EQ(Engine.GetInfo3(), "maker");
    EXPECT_EQ(Engine.GetInfo4(), "model");
}

// Initialize() resets the rate, the low delay flag and the callback, so Reinitialize() has to save
// them before the round through Uninitialize() and Initialize() and put them back afterwards. A
// pending rate replaces the saved one and decides the mode too.
TEST(AudioEngineTest, ReinitializeRestoresModeRateAndFlags)
{
    struct Case
    {
        uint32_t uPending;
        bool bSDMExpected;
        uint32_t uRateExpected;
    };
    // The two pending rates lie on either side of the limit: 2000000 must switch to SDM, 1999999
    // must stay PCM.
    const Case aCases[] = {
        {0, false, 48000},        // no pending rate: what was running
        {2000000, true, 2000000}, // from 2 MHz up a rate is a one-bit rate
        {1999999, false, 1999999},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        const clXmlElement Device = Settings({{"channels", "2"}});
        Engine.Initialize(clString("dev"), 2, 10, clAudioEngine::iDirOutput, &Device);
        Engine.SetSampleRate(48000);
        Engine.SetBufferTime(0.5);
        Engine.SetLowDelay(true);
        // The context serves by its address alone; its value is not looked at.
        int iContext = 0;
        Engine.SetCallback(&Engine, &iContext);
        Engine.SetWaitForTrigger(true);
        Engine.SetPendingRate(c.uPending);

        Engine.Reinitialize();

        EXPECT_EQ(Engine.iUninitializes, 1);
        // The first initialisation is the test's own call, the second comes from Reinitialize().
        EXPECT_EQ(Engine.iInitializes, 2);
        EXPECT_EQ(Engine.IsSDM(), c.bSDMExpected) << c.uPending;
        EXPECT_EQ(Engine.GetSampleRate(), c.uRateExpected);
        // The pending rate has been used up, so a further reinitialisation would not apply it
        // again.
        EXPECT_EQ(Engine.TakePendingRate(), 0u);
        EXPECT_EQ(Engine.GetChannels(), 2u);
        EXPECT_EQ(Engine.dBufferTime, 0.5);
        // The sizing rule worked out independently: 2000000 gives 250000 frames per second, 125000
        // for half a second and 250000 elements in stereo.
        const uint32_t uFrameRate = c.bSDMExpected ? c.uRateExpected / 8 : c.uRateExpected;
        const size_t sizeExpected = static_cast<size_t>(uFrameRate * 0.5 + 0.5) * 2;
        EXPECT_EQ(c.bSDMExpected ? Engine.SDMQueue.GetSize() : Engine.PCMQueue.GetSize(), sizeExpected);
        EXPECT_TRUE(Engine.IsLowDelay());
        EXPECT_TRUE(Engine.IsWaitingForTrigger());
        EXPECT_EQ(Engine.GetCallback(), &Engine);
        EXPECT_EQ(Engine.GetCallbackContext(), &iContext);
        EXPECT_NE(Engine.GetSettings(), nullptr);
    }
}

// Goes through the ways a reinitialisation can fail. Each switch is turned off again before the
// next step, except the failing uninitialisation, which stays on because it must not stop
// anything.
TEST(AudioEngineTest, ReinitializeFailures)
{
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 48000, 0);

    // A failing uninitialisation is only logged.
    Engine.bFailUninitialize = true;
    Engine.Reinitialize();
    EXPECT_EQ(Engine.iInitializes, 2);

    Engine.bInitTimesOut = true;
    // An initialisation that returns but does not report ready in time counts as a failure, with a
    // message of its own.
    EXPECT_EQ(ThrownText([&] { Engine.Reinitialize(); }),
              "clAudioEngine::Reinitialize(): initialization timeout");
    Engine.bInitTimesOut = false;

    Engine.bFailInitialize = true;
    // The inner message is kept behind the name of the outer call, so the text tells both where it
    // was caught and what went wrong.
    EXPECT_EQ(ThrownText([&] { Engine.Reinitialize(); }),
              "clAudioEngine::Reinitialize(): clTestEngine::Initialize(): no device");
    Engine.bFailInitialize = false;

    // The restored rate must still be available for output.
    struct clListedEngine : clTestEngine
    {
        // Uninitialize() empties the rate list, so it is filled again after the base call, on each
        // initialisation, before the rate is restored.
        void Initialize(const clString& strName, uint32_t uCh, uint32_t uPeriod, int32_t iDir,
                        const clXmlElement* pSet) override
        {
            clTestEngine::Initialize(strName, uCh, uPeriod, iDir, pSet);
            vecPCMRates = {48000};
        }
    } Listed;
    Listed.Setup(clAudioEngine::iDirOutput, 2, 48000, 0);
    // 48000 would pass the list; the pending 96000 takes its place and is refused when the rate is
    // restored.
    Listed.SetPendingRate(96000);
    EXPECT_EQ(ThrownText([&] { Listed.Reinitialize(); }),
              "clAudioEngine::Reinitialize(): clAudioEngine::SetSampleRate(): requested rate not available");
}

// Without a semaphore there is nothing to wait for and even a wait of 0 succeeds. With one, the
// wait runs out until a release has been made.
TEST(AudioEngineTest, InitializeWaitUsesTheSemaphoreWhenThereIsOne)
{
    clTestEngine Engine;
    EXPECT_TRUE(Engine.InitializeWait(0));
    Engine.upInitSemaphore = std::make_unique<clSemaphore>(0);
    EXPECT_FALSE(Engine.InitializeWait(10));
    Engine.upInitSemaphore->Release();
    EXPECT_TRUE(Engine.InitializeWait(10));
}

TEST(AudioEngineTest, StartOnDemandRetriesOnceThroughReinitialize)
{
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 48000, 0.01);

    // The number is how many of the next starts fail. With 1 the first start fails, the engine is
    // reinitialised and the second succeeds, hence two starts and two initialisations.
    Engine.iFailStarts = 1;
    Engine.StartOnDemand();
    EXPECT_EQ(Engine.iStarts.load(), 2);
    EXPECT_EQ(Engine.iInitializes, 2);
    EXPECT_TRUE(Engine.IsQueueRunning());
    // The retry kept the queue's size.
    EXPECT_EQ(Engine.PCMQueue.GetSize(), 960u);

    Engine.Stop();
    // Now the retry fails as well. Its exception reaches the caller, the start count goes from 2
    // to 4 and there is no third attempt.
    Engine.iFailStarts = 2;
    EXPECT_EQ(ThrownText([&] { Engine.StartOnDemand(); }), "clTestEngine::Start(): device refused");
    EXPECT_EQ(Engine.iStarts.load(), 4);
    EXPECT_FALSE(Engine.IsQueueRunning());
}

TEST(AudioEngineTest, StartClearsDeviceRequestsAndStopHaltsBothQueues)
{
    clTestEngine Engine;
    Engine.Setup(clAudioEngine::iDirOutput, 2, 48000, 0.01);
    // Both requests are made before the start, as leftovers of an earlier run would be, and must
    // not be seen by the run that begins.
    Engine.RequestReset();
    Engine.SetPendingRate(44100);
    Engine.Start();
    EXPECT_FALSE(Engine.TakeResetRequest());
    EXPECT_EQ(Engine.TakePendingRate(), 0u);
    EXPECT_TRUE(Engine.PCMQueue.IsRunning());
    EXPECT_FALSE(Engine.SDMQueue.IsRunning());
    // The return value is the state before the call: true here because Start() had the queue
    // running, false after Stop() below.
    EXPECT_TRUE(Engine.EnableQueue(true));

    // Start() ran only the PCM queue, so the other one is switched on by hand; otherwise Stop()
    // could leave it out unnoticed.
    Engine.SDMQueue.SetRunning(true);
    Engine.Stop();
    EXPECT_FALSE(Engine.PCMQueue.IsRunning());
    EXPECT_FALSE(Engine.SDMQueue.IsRunning());
    EXPECT_FALSE(Engine.EnableQueue(true));

    // Device requests are taken once.
    Engine.RequestReset();
    EXPECT_TRUE(Engine.TakeResetRequest());
    EXPECT_FALSE(Engine.TakeResetRequest());
}

TEST(AudioEngineTest, ConfigureStartsOnlyInputEngines)
{
    // The fields are the SDM flag, the rate, the bits and the channels, in that order.
    const clAudioEngine::stFormat Format{false, 48000, 24, 2};
    clTestEngine Output;
    // Setup gives no channels, rate or buffer time, so the values checked below can come only from
    // Configure().
    Output.Setup(clAudioEngine::iDirOutput, 0, 0, 0);
    Output.Configure(Format, 0.1);
    EXPECT_EQ(Output.GetChannels(), 2u);
    EXPECT_EQ(Output.GetSampleRate(), 48000u);
    EXPECT_EQ(Output.uDACBits, 24u);
    EXPECT_EQ(Output.PCMQueue.GetSize(), 9600u);
    EXPECT_FALSE(Output.IsQueueRunning());

    clTestEngine Input;
    Input.Setup(clAudioEngine::iDirInput, 0, 0, 0);
    // Capture has to run before the first request arrives, while output waits to be started.
    Input.Configure({true, 2822400, 1, 2}, 0.1);
    EXPECT_TRUE(Input.IsSDM());
    EXPECT_EQ(Input.SDMQueue.GetSize(), 70560u);
    EXPECT_TRUE(Input.IsQueueRunning());

    // 33 bits exceed the limit of SetBits(), and the exception passes out through Configure().
    EXPECT_THROW(Output.Configure({false, 48000, 33, 2}, 0.1), clXAudioEngine);
}

// Normal output starts with a queue full of silence, 480 elements for 10 ms at 48000 Hz or 3528
// SDM bytes. Low delay output and capture start with an empty queue.
TEST(AudioEngineTest, PrepareQueueStartsOutputOnSilence)
{
    struct Case
    {
        int32_t iDir;
        bool bSDMMode, bLow;
        size_t sizeExpected;
    };
    const Case aCases[] = {
        {clAudioEngine::iDirOutput, false, false, 480},
        {clAudioEngine::iDirOutput, true, false, 3528},
        {clAudioEngine::iDirOutput, false, true, 0},
        {clAudioEngine::iDirInput, false, false, 0},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        Engine.Setup(c.iDir, 1, c.bSDMMode ? 2822400 : 48000, 0.01, c.bSDMMode);
        Engine.SetLowDelay(c.bLow);
        Engine.EnableQueue(true);
        // The values 1 to 4 go in first as old content. None of them is a silence value, so they
        // would be noticed if PrepareQueue() left them there.
        const int aiBlock[4] = {1, 2, 3, 4};
        const unsigned char aucBlock[4] = {1, 2, 3, 4};
        ASSERT_TRUE(c.bSDMMode ? Engine.SDMQueue.TryPush(aucBlock, 4) : Engine.PCMQueue.TryPush(aiBlock, 4));

        Engine.PrepareQueue();

        const size_t sizeCount = c.bSDMMode ? Engine.SDMQueue.GetCount() : Engine.PCMQueue.GetCount();
        EXPECT_EQ(sizeCount, c.sizeExpected) << c.iDir << c.bSDMMode << c.bLow;
        EXPECT_FLOAT_EQ(Engine.GetQueueFill(), c.sizeExpected ? 1.0f : 0.0f);
        // The first and fourth elements are where the old 1 and 4 would stand. Silence is 0 in
        // PCM, but 0xAA in SDM, where a zero byte is not silent.
        if (sizeCount != 0)
        {
            int aiOut[4];
            unsigned char aucOut[4];
            if (c.bSDMMode)
            {
                ASSERT_TRUE(Engine.SDMQueue.TryPull(aucOut, 4));
                EXPECT_EQ(aucOut[0], 0xAA);
                EXPECT_EQ(aucOut[3], 0xAA);
            }
            else
            {
                ASSERT_TRUE(Engine.PCMQueue.TryPull(aiOut, 4));
                EXPECT_EQ(aiOut[0], 0);
                EXPECT_EQ(aiOut[3], 0);
            }
        }
    }
}

TEST(AudioEngineTest, QueueFillIsTheActiveQueuesRatio)
{
    clTestEngine Engine;
    // Before any sizing there is no buffer to take a ratio of, and the result must be a plain 0.
    EXPECT_EQ(Engine.GetQueueFill(), 0.0f);
    Engine.Setup(clAudioEngine::iDirOutput, 2, 1000, 0.004); // 8 elements
    Engine.EnableQueue(true);
    const int aiBlock[2] = {7, 7};
    // Two of eight elements are filled, which makes 0.25.
    ASSERT_TRUE(Engine.PCMQueue.TryPush(aiBlock, 2));
    EXPECT_FLOAT_EQ(Engine.GetQueueFill(), 0.25f);
    // The PCM queue still holds its two elements, but the ratio now belongs to the SDM queue,
    // which is empty.
    Engine.SetSDM(true);
    EXPECT_EQ(Engine.GetQueueFill(), 0.0f);
}

TEST(AudioEngineTest, BaseDefaults)
{
    clTestEngine Engine;
    // Both start at 1 so that the zeros below must have been written by the call.
    float fMin = 1.0f, fMax = 1.0f;
    Engine.GetVolumeRange(fMin, fMax);
    EXPECT_EQ(fMin, 0.0f);
    EXPECT_EQ(fMax, 0.0f);
    EXPECT_EQ(Engine.SetVolume(-12.5), -12.5);
    EXPECT_TRUE(Engine.SupportsPCM());
    EXPECT_EQ(Engine.GetMeasuredRate(), 0.0);
    // The base cannot switch modes.
    clAudioEngine& Base = Engine;
    // The qualified name calls the base version directly, without going through an override in the
    // test engine.
    EXPECT_FALSE(Base.clAudioEngine::SetSDM(true));
    Engine.EnumerateDevices();
    EXPECT_TRUE(Engine.GetDeviceIds().empty());
    EXPECT_TRUE(Engine.GetDeviceTable().empty());
}

namespace
{
// Collects what the engines write to the process log, as marker and text without the time stamp.
class clLogCapture
{
public:
    // The process id in the name keeps test processes running side by side from sharing a file.
    clLogCapture() : strPath("/tmp/orvane-audio-log-" + std::to_string(getpid()) + ".txt")
    {
        // A file left by an earlier run would add its lines to the comparison.
        std::remove(strPath.c_str());
        g_Log.Open(strPath.c_str());
    }
    ~clLogCapture()
    {
        // The log is closed before its file is removed, so that no later line goes to a deleted
        // file.
        g_Log.Close();
        std::remove(strPath.c_str());
    }
    std::vector<std::string> Lines() const
    {
        // Marker and blank take 2 characters, the date 10, a blank, the time 8 and another blank,
        // 22 in all. What is returned has the marker directly before the text, and lines without
        // text are skipped.
        std::vector<std::string> vecLines;
        std::ifstream File(strPath);
        // "%c %Y/%m/%d %H:%M:%S %s": the marker, then the text from column 22.
        for (std::string strLine; std::getline(File, strLine);)
            if (strLine.size() > 22)
                vecLines.push_back(strLine.substr(0, 1) + strLine.substr(22));
        return vecLines;
    }

private:
    std::string strPath;
};
} // namespace

// Compares the complete log of an output and an input engine, so wording, markers and order are
// all fixed, and one additional line fails the test too.
TEST(AudioEngineTest, LogLinesWordForWord)
{
    // Declared first, so the log is open before the engines write and is closed after they are
    // destroyed.
    clLogCapture Log;
    const clXmlElement Device =
        Settings({{"dualwire", "1"}, {"dac_bits", "24"}, {"pack_sdm", "1"}, {"any_dsd", "1"}});
    clTestEngine Out;
    Out.strLogPrefix = "Test output";
    Out.bTrace = true;
    Out.Initialize(clString("dev"), 2, 10, clAudioEngine::iDirOutput, &Device);
    // The rate list is empty, so 96000 is taken as a virtual rate and halved to 48000 for dual
    // wire. The two calls below then go from device to stream: 44100 becomes 88200, and 6 channels
    // become 3.
    Out.SetSampleRate(96000);
    Out.SetDeviceRate(44100);
    Out.SetDeviceChannels(6);
    Out.SetBufferTime(0.01);
    Out.Start();
    std::vector<int> vecPCM(8);
    // The queue was started without content, so asking for a single frame is already an underrun.
    Out.PullPCMOutput(vecPCM.data(), 1);
    Out.Stop();
    // A failed start reinitialises at the pending rate, in SDM mode since that rate is a one-bit rate.
    Out.SetPendingRate(2822400);
    // The failing uninitialisation puts a line with the '#' marker into the log, yet the following
    // steps must still appear after it.
    Out.bFailUninitialize = true;
    Out.iFailStarts = 1;
    Out.StartOnDemand();
    std::vector<unsigned char> vecSDM(8);
    Out.PullSDMOutput(vecSDM.data(), 1);
    // The same underrun again with tracing off: it must leave no trace, so the expected list has
    // just one SDM underrun.
    Out.bTrace = false;
    Out.PullSDMOutput(vecSDM.data(), 1);

    clTestEngine In;
    In.strLogPrefix = "Test input";
    In.bTrace = true;
    In.Initialize(clString(), 2, 0, clAudioEngine::iDirInput, nullptr);
    // Set after Initialize(), with a rate that differs from the 8000 requested next. Capture
    // accepts it, but the line carries the '?' marker, unlike the case of an empty list.
    In.vecPCMRates = {44100};
    In.SetSampleRate(8000);
    In.SetBufferTime(0.001); // 8 frames
    In.Start();
    // Eight samples are four stereo frames, so two pushes fill the eight frames of the queue and
    // the third one overruns it.
    In.PushPCMInput(vecPCM.data(), 4);
    In.PushPCMInput(vecPCM.data(), 4);
    In.PushPCMInput(vecPCM.data(), 4);
    In.SetSDM(true);
    // The rate is still 8000, which is 1000 SDM frames per second; 0.008 s gives eight frames, and
    // again the third push is the one too many.
    In.SetBufferTime(0.008); // 8 SDM frames
    In.Start();
    In.PushSDMInput(vecSDM.data(), 4);
    In.PushSDMInput(vecSDM.data(), 4);
    In.PushSDMInput(vecSDM.data(), 4);

    const std::vector<std::string> vecExpected = {
        " Test output set channels: 2 (4)",
        " Test output dual wire mode enabled",
        " Test output DAC bits: 24",
        " Test output SDM packing: 1",
        " Test output supports DSD with any base rate",
        " Test output rate set unknown or empty, setting virtual rate",
        " Test output set sampling rate: 96000 (48000)",
        " Test output sampling rate: 88200 (44100)",
        " Test output channels: 3 (6)",
        "?Test output PCM output queue underrun",
        "#Test output StartOnDemand(): clTestEngine::Start(): device refused",
        " Test output starting failed, attempt to reinitialize...",
        " Test output pending rate: 2822400",
        " Test output attempting to uninitialize...",
        "#clAudioEngine::Reinitialize(): clTestEngine::Uninitialize(): device gone",
        " Test output attempting to initialize...",
        " Test output set channels: 3 (6)",
        " Test output dual wire mode enabled",
        " Test output DAC bits: 24",
        " Test output SDM packing: 1",
        " Test output supports DSD with any base rate",
        " Test output rate set unknown or empty, setting virtual rate",
        // Halved for dual wire, then a sixteenth for the packing.
        " Test output set sampling rate: 2822400 (88200)",
        "?Test output SDM output queue underrun",
        " Test input set channels: 2 (2)",
        "?Test input requested rate not available, setting virtual rate",
        " Test input set sampling rate: 8000 (8000)",
        "?Test input PCM input queue overrun",
        "?Test input SDM input queue overrun",
    };
    EXPECT_EQ(Log.Lines(), vecExpected);
}

TEST(AudioEngineThreadTest, TriggerWakesAWaitingDevice)
{
    clTestEngine Engine;
    // A trigger without a waiting engine does nothing.
    Engine.Trigger();
    EXPECT_FALSE(Engine.IsWaitingForTrigger());

    Engine.SetWaitForTrigger(true);
    std::atomic<bool> bLocked{false}, bWoken{false};
    std::thread Device(
        [&]
        {
            // The device engines' wait: the flag is looked at under the mutex, 10 s at most.
            Engine.EngineMutex.Lock();
            // Set with the mutex held, so the main thread can get the mutex only after the wait
            // has released it.
            bLocked = true;
            bool bSignalled = true;
            // A wake-up with the flag still set goes back to waiting; a timeout ends the loop with
            // bSignalled false.
            while (Engine.IsWaitingForTrigger() && bSignalled)
                bSignalled = Engine.TriggerCond.Wait(Engine.EngineMutex, 10000);
            Engine.EngineMutex.Unlock();
            // True only if the wait was signalled and the flag was cleared, so running into the
            // timeout does not count as woken.
            bWoken = bSignalled && !Engine.IsWaitingForTrigger();
        });
    // Once the device holds the mutex, taking it here succeeds only while the device sleeps in its
    // wait: the trigger must wake it, not merely clear the flag before it looks.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline keeps the test from hanging if the thread does not get to its lock.
    while (!bLocked && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Engine.EngineMutex.Lock();
    Engine.EngineMutex.Unlock();
    const auto Before = std::chrono::steady_clock::now();
    // The mutex has been given back by now, so the trigger is free to take it.
    Engine.Trigger();
    Device.join();
    EXPECT_TRUE(bWoken);
    EXPECT_FALSE(Engine.IsWaitingForTrigger());
    // The limit is half the device's 10 s wait, so a wake-up that came from the timeout cannot
    // pass as one from the trigger.
    EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(5));
}
