// The WASAPI engine over the system's own audio: wine's WASAPI over alsa-lib, whose only devices are
// the ALSA test device's playback DAC and capture device that run.sh configures. Wine's endpoints
// have no device topology and refuse exclusive event-driven streams (as in use); the engine must
// list them, discover their formats through the system's own format check, capture bit for bit in
// shared mode, and report the refusals in its own words and go on serving.

#include "lib/Exception.h"
#include "platform/virtual/VirtualHardware.h"
#include "win/WinEngine.h"
#include "win/WinFixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
const char* const pszDac = "Out: orvane_dac";
const char* const pszAdc = "In: orvane_adc";

// The directory run.sh made for the devices' files, as a path of this process.
std::string DeviceDir()
{
    const char* psz = std::getenv("ORVANE_WASAPI_DIR");
    return psz == nullptr ? std::string() : std::string("Z:") + psz;
}

// No virtual hardware: the engine sees the system's endpoints.
class WasapiWineTest : public clWinFixture
{
protected:
    void SetUp() override
    {
        clWinFixture::SetUp();
        ASSERT_FALSE(DeviceDir().empty()) << "run through tests/wasapi-wine/run.sh";
        clVirtualHardware::UseEnvironment();
        ASSERT_FALSE(clVirtualHardware::InUse());
    }

    // The key of the listed endpoint of that name.
    static clString Key(clWinEngine& Engine, int32_t iDir, const char* pszName)
    {
        Engine.DeviceLookup(iDir);
        for (const auto& [k, d] : Engine.GetDeviceTable())
            if (d.strName == pszName)
                return k;
        ADD_FAILURE() << pszName << " is not listed";
        return clString();
    }

    static void Open(clWinEngine& Engine, int32_t iDir, const char* pszName)
    {
        const clString strKey = Key(Engine, iDir, pszName);
        const clXmlElement Settings("device");
        Engine.Initialize(strKey, 2, 0, iDir, &Settings);
    }

    static std::set<std::pair<uint32_t, uint32_t>> Formats(const clWinEngine& Engine)
    {
        std::set<std::pair<uint32_t, uint32_t>> s;
        for (const auto& f : Engine.GetFormats())
        {
            EXPECT_FALSE(f.bSDM);
            EXPECT_EQ(f.uChannels, 2u);
            s.emplace(f.uRate, f.uBits);
        }
        return s;
    }
};

TEST_F(WasapiWineTest, EndpointsListedWithTheirFriendlyNames)
{
    for (const auto& [iDir, pszName] :
         {std::pair{clAudioEngine::iDirOutput, pszDac}, {clAudioEngine::iDirInput, pszAdc}})
    {
        SCOPED_TRACE(pszName);
        clWinEngine Engine;
        Engine.DeviceLookup(iDir);
        EXPECT_EQ(Engine.GetDeviceIds(), (std::vector<clString>{"Default endpoint", pszName}));
        // Without a device topology there is no adapter and no USB identity: the model is the
        // interface's friendly name.
        EXPECT_TRUE(HasLine(std::string("\t'") + pszName + "' (0) -  " + pszName + " []"));
        const clString strKey = Key(Engine, iDir, pszName);
        EXPECT_NE(strKey.Length(), 0u);
        EXPECT_EQ(Engine.GetDeviceTable().at(strKey).strUsbId, "");
    }

    // While a description is named the simulator stands in.
    {
        std::ofstream f(Dir / "hw.xml");
        f << R"(<virtual-hardware><endpoint id="v" flow="render" name="Virtual"/></virtual-hardware>)";
    }
    _putenv(("ORVANE_VIRTUAL_HW=" + Path("hw.xml")).c_str());
    clVirtualHardware::UseEnvironment();
    clWinEngine Engine;
    Engine.DeviceLookup(clAudioEngine::iDirOutput);
    EXPECT_EQ(Engine.GetDeviceIds(), (std::vector<clString>{"Default endpoint", "Virtual"}));
    _putenv("ORVANE_VIRTUAL_HW=");
    clVirtualHardware::UseEnvironment();
}

TEST_F(WasapiWineTest, FormatsAreWhatTheSystemAccepts)
{
    // The DAC has 16- and 32-bit samples at 44100 and 96000; wine accepts any rate between a device's
    // lowest and highest, and only containers whose bits are all valid.
    clWinEngine Output;
    Open(Output, clAudioEngine::iDirOutput, pszDac);
    std::set<std::pair<uint32_t, uint32_t>> Expected;
    for (const uint32_t uRate : {44100u, 48000u, 64000u, 88200u, 96000u})
        for (const uint32_t uBits : {16u, 32u})
            Expected.emplace(uRate, uBits);
    EXPECT_EQ(Formats(Output), Expected);
    EXPECT_TRUE(HasLine("WASAPI output\t96000/32 (32)"));
    EXPECT_TRUE(HasLine("WASAPI output format discovery complete"));

    clWinEngine Input;
    Open(Input, clAudioEngine::iDirInput, pszAdc);
    EXPECT_EQ(Formats(Input), (std::set<std::pair<uint32_t, uint32_t>>{{48000, 16}}));

    // The default endpoint is the system's: the only DAC there is.
    clWinEngine Default;
    const clXmlElement Settings("device");
    Default.Initialize(clString(), 2, 0, clAudioEngine::iDirOutput, &Settings);
    EXPECT_EQ(Formats(Default), Expected);
}

TEST_F(WasapiWineTest, RefusalsAreReportedAndTheEngineGoesOn)
{
    clWinEngine Engine;
    Open(Engine, clAudioEngine::iDirOutput, pszDac);
    Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 2}, 0.1);
    try
    {
        Engine.Start();
        ADD_FAILURE() << "an exclusive stream started";
    }
    catch (const clException& e)
    {
        EXPECT_STREQ(e.what(), "clWinEngine::StartAudioClient(): device in use by another stream");
    }
    Engine.Stop();
    EXPECT_TRUE(HasLine("WASAPI output virtual clWinEngine::Execute: clWinEngine::StartAudioClient(): device "
                        "in use by another stream",
                        '#'));
    EXPECT_TRUE(HasLine("WASAPI output engine stopped", '-'));

    // An identifier the system does not know.
    const clXmlElement Settings("device");
    try
    {
        Engine.Initialize("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", 2, 0,
                          clAudioEngine::iDirOutput, &Settings);
        ADD_FAILURE() << "an unknown endpoint opened";
    }
    catch (const clException& e)
    {
        // The call and the system's text for its code (Windows answers E_NOTFOUND, wine E_INVALIDARG).
        EXPECT_EQ(std::string(e.what()).rfind(
                      "clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice(): ", 0),
                  0u)
            << e.what();
        EXPECT_TRUE(e.GetCode() == HRESULT_CODE(E_NOTFOUND) || e.GetCode() == HRESULT_CODE(E_INVALIDARG))
            << e.GetCode();
    }
    Engine.Uninitialize();

    // The same engine serves on: listing and discovery again.
    Open(Engine, clAudioEngine::iDirOutput, pszDac);
    EXPECT_EQ(Engine.GetFormats().size(), 10u);
}

TEST_F(WasapiWineTest, SharedCaptureIsBitForBit)
{
    // One second of 16-bit stereo no ramp looks like; the device records it from the start at each
    // open.
    const size_t sizeFrames = 48000;
    std::vector<int16_t> File(2 * sizeFrames);
    uint32_t uSeed = 7;
    for (int16_t& v : File)
    {
        uSeed = uSeed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(uSeed >> 16);
    }
    {
        std::ofstream f(DeviceDir() + "/in.raw", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(File.data()), static_cast<std::streamsize>(File.size() * 2));
    }

    clWinEngine Engine;
    Open(Engine, clAudioEngine::iDirInput, pszAdc);
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.1);
    std::vector<int16_t> Got;
    std::vector<int> Block(2 * 480);
    for (int i = 0; i < 60; ++i)
    {
        ASSERT_TRUE(Engine.PullPCM(Block.data(), 480));
        for (const int v : Block)
        {
            // 16-bit samples arrive in the top half, the bottom half zero.
            ASSERT_EQ(v & 0xFFFF, 0);
            Got.push_back(static_cast<int16_t>(static_cast<uint32_t>(v) >> 16));
        }
    }
    Engine.Stop();
    EXPECT_TRUE(HasLine("WASAPI input exclusive mode refused: device in use by another stream", '?'));
    EXPECT_TRUE(HasLine("WASAPI input no formats available - trying shared mode", '?'));
    EXPECT_TRUE(HasLine("WASAPI input mix format: 48000/16/2"));
    // The multimedia class and everything else of the stream went through without a failure.
    for (const auto& [m, t] : LogLines())
        EXPECT_NE(m, '#') << t;

    // Past the first samples (the queue's and the system's start), a long stretch is the file's, in
    // order, frame-aligned.
    const auto itStart = std::find_if(Got.begin(), Got.end(), [](int16_t v) { return v != 0; });
    ASSERT_GE(Got.end() - itStart, 2 * 9600);
    const std::vector<int16_t> Stretch(itStart, itStart + 2 * 9600);
    const auto itAt = std::search(File.begin(), File.end(), Stretch.begin(), Stretch.end());
    ASSERT_NE(itAt, File.end());
    EXPECT_EQ((itAt - File.begin()) % 2, 0);
}
} // namespace
