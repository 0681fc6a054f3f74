// The ALSA engine's device thread over the ALSA test device, with the connection's side played by the
// test: the pushed and pulled samples cross the thread in order, Stop ends a stream at any pace, and a
// device that vanishes ends its thread with one report. Also run under ThreadSanitizer.

#include "alsa/AlsaEngine.h"
#include "lib/LogFile.h"
#include "lib/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using clock_type = std::chrono::steady_clock;

class AlsaEngineThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        strLog = Dir.Path("engine.log");
        g_Log.Open(strLog.c_str());
        // No card of this machine is looked at; the thread stays at normal priority.
        setenv("ORVANE_ALSA_PROC", Dir.Path("no-proc").c_str(), 1);
        setenv("ORVANE_ALSA_SYS", Dir.Path("no-sys").c_str(), 1);
        setenv("ORVANE_ALSA_RTPRIO", "0", 1);
    }

    void TearDown() override
    {
        if (HasFailure())
            std::printf("log:\n%s\n", LogText().c_str());
        g_Log.Close();
        snd_config_update_free_global();
    }

    // One device "dac" with the given keys; the test's whole ALSA configuration.
    void Device(const std::string& strKeys)
    {
        const std::string strConf = Dir.Path("asound.conf");
        std::ofstream(strConf) << "pcm_type.orvane_test { lib \"" ORVANE_TESTDEV_SO "\" }\n"
                               << "pcm.dac { type orvane_test\n hint { show on description \"dac\" }\n"
                               << strKeys << "\n}\n";
        setenv("ALSA_CONFIG_PATH", strConf.c_str(), 1);
        snd_config_update_free_global();
    }

    std::string LogText() const
    {
        std::ifstream f(strLog);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    bool WaitFor(const char* pszText, int iMs = 5000) const
    {
        const auto tEnd = clock_type::now() + std::chrono::milliseconds(iMs);
        while (clock_type::now() < tEnd)
        {
            if (LogText().find(pszText) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static std::vector<int> Ramp(size_t n)
    {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<int>(i * 2654435761u);
        return v;
    }

    TempDir Dir;
    std::string strLog;
};

TEST_F(AlsaEngineThreadTest, PushedSamplesReachTheDeviceInOrder)
{
    const std::string strOut = Dir.Path("out.raw");
    Device("rates [ 48000 ] formats [ S32_LE ] pace 20 output \"" + strOut + "\"");
    clAlsaEngine Engine;
    Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
    // The queue takes the whole ramp before the device starts: a late pushing thread cannot put
    // underrun silence inside it.
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.6);
    const std::vector<int> Samples = Ramp(2 * 24000);
    bool bPreFill = true;
    for (size_t f = 0; f < 24000; f += 480)
        ASSERT_TRUE(Engine.PushPCM(Samples.data() + 2 * f, 480, bPreFill));
    EXPECT_TRUE(bPreFill);
    Engine.Start();
    const auto tEnd = clock_type::now() + std::chrono::seconds(10);
    while (std::ifstream(strOut, std::ios::ate).tellg() < static_cast<std::streamoff>(Samples.size() * 4) &&
           clock_type::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Engine.Stop();
    std::ifstream In(strOut, std::ios::binary);
    std::vector<int> Got(Samples.size());
    In.read(reinterpret_cast<char*>(Got.data()), static_cast<std::streamsize>(Got.size() * 4));
    EXPECT_EQ(Got, Samples);
    EXPECT_TRUE(WaitFor("ALSA output engine stopped"));
}

TEST_F(AlsaEngineThreadTest, CapturedSamplesReachTheConnectionInOrder)
{
    const std::vector<int> Samples = Ramp(2 * 9600);
    const std::string strIn = Dir.Path("in.raw");
    std::ofstream(strIn, std::ios::binary)
        .write(reinterpret_cast<const char*>(Samples.data()),
               static_cast<std::streamsize>(Samples.size() * 4));
    Device("playback 0 capture 1 rates [ 48000 ] formats [ S32_LE ] pace \"realtime\" input \"" + strIn +
           "\"");
    clAlsaEngine Engine;
    Engine.Initialize("dac", 2, 0, clAudioEngine::iDirInput, nullptr);
    // In real time the queue holds a second: a late pulling thread cannot make it overrun.
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 1.0);
    std::vector<int> Got(Samples.size());
    for (size_t f = 0; f < 9600; f += 960)
        ASSERT_TRUE(Engine.PullPCM(Got.data() + 2 * f, 960));
    Engine.Stop();
    EXPECT_EQ(Got, Samples);
}

TEST_F(AlsaEngineThreadTest, StopEndsAStreamAtAnyPace)
{
    for (const char* pszPace : {"max", "realtime"})
    {
        Device(std::string("rates [ 96000 ] formats [ S24_3LE ] mmap 0 pace \"") + pszPace + "\"");
        clAlsaEngine Engine;
        Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
        Engine.Configure(clAudioEngine::stFormat{false, 96000, 24, 2}, 0.02);
        Engine.Start();
        const std::vector<int> Block(2 * 960, 0x12345600);
        bool bPreFill = false;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(Engine.PushPCM(Block.data(), 960, bPreFill)) << pszPace;
        const auto tStop = clock_type::now();
        Engine.Stop();
        EXPECT_LT(clock_type::now() - tStop, std::chrono::seconds(2)) << pszPace;
        EXPECT_FALSE(Engine.IsRunning()) << pszPace;
    }
}

TEST_F(AlsaEngineThreadTest, VanishedDeviceEndsTheThreadWithOneReport)
{
    Device("rates [ 48000 ] formats [ S32_LE ] pace 20 vanish_at 4800");
    clAlsaEngine Engine;
    Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.02);
    Engine.Start();
    ASSERT_TRUE(WaitFor("ALSA output engine stopped"));
    // The queue still runs: the connection's next push times out as for any vanished device.
    EXPECT_TRUE(Engine.IsQueueRunning());
    const std::string strLog = LogText();
    const std::string strReport = "ALSA output virtual clAlsaEngine::Execute: ";
    const size_t pos = strLog.find(strReport);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_NE(strLog.find("No such device", pos), std::string::npos);
    EXPECT_EQ(strLog.find(strReport, pos + strReport.size()), std::string::npos);
    Engine.Stop();
    // Back again: the same name opens once the device is there.
    Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
    EXPECT_NO_THROW(Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.02));
}
} // namespace

namespace
{
TEST_F(AlsaEngineThreadTest, TheDeviceStartsOnlyAfterTheTrigger)
{
    const std::string strOut = Dir.Path("out.raw");
    Device("rates [ 48000 ] formats [ S32_LE ] pace 20 output \"" + strOut + "\"");
    clAlsaEngine Engine;
    Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
    Engine.SetWaitForTrigger(true);
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.05);
    Engine.Start();
    ASSERT_TRUE(WaitFor("ALSA output waiting for trigger"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(LogText().find("engine starting at"), std::string::npos);
    EXPECT_FALSE(std::ifstream(strOut).good());
    Engine.Trigger();
    EXPECT_TRUE(WaitFor("ALSA output engine starting at: 48000"));
    Engine.Stop();
    EXPECT_EQ(LogText().find("trigger timeout"), std::string::npos);
}
} // namespace
