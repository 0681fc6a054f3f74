// The engine without a device.

#include "audio/NullEngine.h"
#include "lib/Exception.h"
#include "lib/XmlElement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr int32_t iOut = clAudioEngine::iDirOutput;
constexpr int32_t iIn = clAudioEngine::iDirInput;
} // namespace

TEST(NullEngineTest, InitializeListsThePcmRatesAt32Bits)
{
    clNullEngine Engine;
    // Without a device element the bit depth falls back to 32.
    Engine.Initialize(clString(), 2, 0, iOut, nullptr);
    EXPECT_EQ(Engine.GetRateList().size(), 18u);
    EXPECT_EQ(Engine.GetRateList().front(), 32000u);
    EXPECT_EQ(Engine.GetRateList().back(), 1536000u);
    EXPECT_EQ(Engine.GetBits(), 32u);
    EXPECT_TRUE(Engine.CanPackSDM());

    // Again: the list is not doubled.
    clXmlElement Device("device");
    Device.SetAttribute("dac_bits", "24");
    Engine.Initialize(clString(), 2, 0, iOut, &Device);
    EXPECT_EQ(Engine.GetRateList().size(), 18u);
    EXPECT_EQ(Engine.GetBits(), 24u);
    // 40 is not accepted as a depth and gives 32 again, not the 24 set by the previous call.
    Device.SetAttribute("dac_bits", "40");
    Engine.Initialize(clString(), 2, 0, iOut, &Device);
    EXPECT_EQ(Engine.GetBits(), 32u);

    // Clears both the list and the depth, so a closed engine reports no formats.
    Engine.Uninitialize();
    EXPECT_TRUE(Engine.GetRateList().empty());
    EXPECT_EQ(Engine.GetBits(), 0u);
}

TEST(NullEngineTest, SdmModeSwapsTheRateList)
{
    clNullEngine Engine;
    Engine.Initialize(clString(), 2, 0, iOut, nullptr);
    // The return value is the mode now in force, not success: switching off below returns false
    // although it works.
    EXPECT_TRUE(Engine.SetSDM(true));
    EXPECT_TRUE(Engine.IsSDM());
    EXPECT_EQ(Engine.GetRateList().size(), 17u);
    EXPECT_TRUE(Engine.IsRateSupported(2822400));
    EXPECT_FALSE(Engine.IsRateSupported(44100));
    // The rate is checked against the list of the current mode, so an output in SDM mode refuses a
    // PCM rate that it accepts again after switching back.
    EXPECT_THROW(Engine.SetSampleRate(44100), clXAudioEngine);
    EXPECT_FALSE(Engine.SetSDM(false));
    EXPECT_TRUE(Engine.IsRateSupported(44100));

    // The same steps on an input must not throw, although 44100 is not an SDM rate.
    clNullEngine Input;
    Input.Initialize(clString(), 2, 0, iIn, nullptr);
    Input.SetSDM(true);
    Input.SetSampleRate(44100); // capture goes on at a virtual rate
    EXPECT_EQ(Input.GetSampleRate(), 44100u);
}

TEST(NullEngineTest, DiscoverFormatsListsEveryRateOnce)
{
    struct Case
    {
        uint32_t uChannels;
        const char* pszDACBits;
        uint32_t uChannelsExpected, uBitsExpected;
    };
    // Zero channels and no dac_bits give the defaults of 2 and 32; the second case shows that
    // given values reach every PCM record.
    const Case aCases[] = {{0, nullptr, 2, 32}, {6, "24", 6, 24}};
    for (const Case& c : aCases)
    {
        clNullEngine Engine;
        clXmlElement Device("device");
        if (c.pszDACBits)
            Device.SetAttribute("dac_bits", c.pszDACBits);
        Engine.Initialize(clString(), c.uChannels, 0, iOut, &Device);
        Engine.DiscoverFormats();
        const auto& vecFormats = Engine.GetFormats();
        // 18 PCM rates followed by 17 SDM rates.
        ASSERT_EQ(vecFormats.size(), 35u);
        for (size_t i = 0; i < vecFormats.size(); i++)
        {
            // Records 0 to 17 are PCM and 18 to 34 SDM, so record 18 is compared with SDM rate 0.
            // SDM records have 1 bit whatever dac_bits says.
            const bool bSDMRecord = i >= 18;
            EXPECT_EQ(vecFormats[i].bSDM, bSDMRecord) << i;
            EXPECT_EQ(vecFormats[i].uRate,
                      bSDMRecord ? clNullEngine::auSDMRates[i - 18] : clNullEngine::auPCMRates[i]);
            EXPECT_EQ(vecFormats[i].uBits, bSDMRecord ? 1u : c.uBitsExpected);
            EXPECT_EQ(vecFormats[i].uChannels, c.uChannelsExpected);
        }
        // A second discovery must replace the records, not append to them.
        Engine.DiscoverFormats();
        EXPECT_EQ(Engine.GetFormats().size(), 35u);
    }
}

TEST(NullEngineTest, CaptureIsImmediateSilence)
{
    clNullEngine Engine;
    Engine.Initialize(clString(), 2, 0, iIn, nullptr);
    Engine.Configure({true, 2822400, 1, 2}, 0.01);
    // Capture runs straight after Configure, with no separate start.
    EXPECT_TRUE(Engine.IsQueueRunning());
    // Ten frames of two channels take 20 bytes; the last two bytes are there to show that the pull
    // writes no further.
    std::vector<unsigned char> vecBytes(22, 0x11);
    EXPECT_TRUE(Engine.PullSDM(vecBytes.data(), 10));
    EXPECT_EQ(std::vector<unsigned char>(vecBytes.begin(), vecBytes.begin() + 20),
              std::vector<unsigned char>(20, 0xAA));
    EXPECT_EQ(vecBytes[20], 0x11);
    std::vector<int> vecPCM(6, 5);
    // PullPCM delivers zeros even though the engine was configured for SDM.
    EXPECT_TRUE(Engine.PullPCM(vecPCM.data(), 3));
    EXPECT_EQ(vecPCM, std::vector<int>(6, 0));
}

TEST(NullEngineTest, OutputFillsTheQueueWithoutADevice)
{
    clNullEngine Engine;
    Engine.Initialize(clString(), 2, 0, iOut, nullptr);
    Engine.Configure({false, 44100, 16, 2}, 0.01); // 441 frames
    EXPECT_FALSE(Engine.IsQueueRunning());
    bool bPreFill = true;
    // 200 samples are 100 frames of two channels. Four blocks make 800 of the queue's 882 samples,
    // so each one fits and the pre-fill flag stays set; a fifth would find room for only 82.
    const std::vector<int> vecBlock(200, 1);
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(Engine.PushPCM(vecBlock.data(), 100, bPreFill));
    EXPECT_TRUE(bPreFill);
    // The queue counts as running once blocks have been pushed, even though no device takes
    // samples from it.
    EXPECT_TRUE(Engine.IsQueueRunning());
    EXPECT_FLOAT_EQ(Engine.GetQueueFill(), 800.0f / 882.0f);
    Engine.Stop();
    EXPECT_FALSE(Engine.IsQueueRunning());
}

TEST(NullEngineTest, DevicesAndFailures)
{
    clNullEngine Engine;
    Engine.DeviceLookup(iOut);
    // The lookup alone adds no entry; only EnumerateDevices supplies the single default device.
    EXPECT_TRUE(Engine.GetDeviceIds().empty()) << "getdevices lists nothing";
    Engine.EnumerateDevices();
    ASSERT_EQ(Engine.GetDeviceIds().size(), 1u);
    EXPECT_EQ(Engine.GetDeviceIds()[0], "default");
    ASSERT_EQ(Engine.GetDeviceTable().size(), 1u);
    const auto& Entry = *Engine.GetDeviceTable().begin();
    EXPECT_EQ(Entry.first, "default");
    EXPECT_EQ(Entry.second.strName, "Default");
    EXPECT_EQ(Entry.second.strModel, "");
    // Enumerating twice must not list the device twice.
    Engine.EnumerateDevices();
    EXPECT_EQ(Engine.GetDeviceIds().size(), 1u);

    clXmlElement Device("device");
    // Not a number, so the conversion inside Initialize fails. The caller must see the engine's
    // own exception type, with the method name put before the conversion's message.
    Device.SetAttribute("channels", "two");
    try
    {
        Engine.Initialize(clString(), 2, 0, iOut, &Device);
        FAIL() << "nothing thrown";
    }
    catch (clXNullEngine& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "clNullEngine::Initialize(): clString::ToUInt(): not an integer 'two'");
    }
}
