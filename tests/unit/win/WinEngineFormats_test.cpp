// Format discovery: probe orders, rate lists, mode and rate switches.

#include "WinTestUtil.h"

#include "lib/Exception.h"

namespace
{
using Pair = std::pair<unsigned, unsigned>; // (container, valid)

// The list keeps the engine's own order, so comparing it with an expected vector checks the probe
// order as well as the contents. Formats at other rates are skipped, which lets a test look at one
// rate at a time.
std::vector<Pair> Pairs(const clWinEngine& Engine, uint32_t uRate)
{
    std::vector<Pair> v;
    for (const WAVEFORMATEXTENSIBLE& f : Engine.GetDeviceFormats())
        if (f.Format.nSamplesPerSec == uRate)
            v.emplace_back(f.Format.wBitsPerSample, f.Samples.wValidBitsPerSample);
    return v;
}

class WinFormatTest : public clWinFixture
{
};

// Every pair the engine probes is accepted at 44100 and 48000.
std::string Accepting(const char* pszName)
{
    // The name serves as the endpoint's id too, so a test opens the endpoint by the text that is
    // meant to decide the order. Each endpoint built here accepts the same pairs; a difference in
    // the result can then come from the name alone.
    return std::string("<endpoint id=\"") + pszName + "\" flow=\"render\" name=\"" + pszName +
           "\">"
           "<format container=\"32\" valid=\"32 24 22 20 18 16\" rates=\"44100 48000\"/>"
           "<format container=\"24\" valid=\"24 22 20 18 16\" rates=\"44100 48000\"/>"
           "<format container=\"16\" valid=\"16\" rates=\"44100 48000\"/>"
           "<format container=\"8\" valid=\"8\" rates=\"44100 48000\"/></endpoint>";
}

TEST_F(WinFormatTest, ProbeOrderFollowsTheEndpointType)
{
    Load("<virtual-hardware>" + Accepting("Speakers (X)") + Accepting("Microphone (X)") +
         Accepting("HDMI (X)") + Accepting("SPDIF (X)") + "</virtual-hardware>");
    // Speaker and microphone endpoints get the valid widths 22, 20 and 18 before the full 32 and
    // 24, with the larger container first.
    const std::vector<Pair> Analogue = {{32, 22}, {32, 20}, {32, 18}, {24, 22}, {24, 20}, {24, 18}, {32, 32},
                                        {32, 24}, {24, 24}, {16, 16}, {32, 16}, {24, 16}, {8, 8}};
    const std::vector<Pair> Other = {{32, 32}, {32, 24}, {32, 22}, {32, 20}, {32, 18}, {24, 24}, {24, 22},
                                     {24, 20}, {24, 18}, {16, 16}, {32, 16}, {24, 16}, {8, 8}};
    // The SPDIF endpoint is expected to skip (32, 32), the first entry of Other, although its
    // description accepts that pair: 12 pairs are left of 13.
    const std::vector<Pair> Digital(Other.begin() + 1, Other.end());
    struct stCase
    {
        const char* pszId;
        const std::vector<Pair>* pOrder;
    };
    for (const stCase& c : {stCase{"Speakers (X)", &Analogue}, stCase{"Microphone (X)", &Analogue},
                            stCase{"HDMI (X)", &Other}, stCase{"SPDIF (X)", &Digital}})
    {
        clWinEngine Engine;
        Engine.Initialize(clString(c.pszId), 2, 0, 0, nullptr);
        // The two rates are compared apart because the engine lists them side by side: (32, 22) at
        // 44100, (32, 22) at 48000, then the next pair.
        EXPECT_EQ(Pairs(Engine, 44100), *c.pOrder) << c.pszId;
        EXPECT_EQ(Pairs(Engine, 48000), *c.pOrder) << c.pszId;
        // Rates ascend within each pair; each rate is listed once however many pairs accept it.
        ASSERT_EQ(Engine.GetDeviceFormats().size(), 2 * c.pOrder->size());
        EXPECT_EQ(Engine.GetDeviceFormats()[0].Format.nSamplesPerSec, 44100u);
        EXPECT_EQ(Engine.GetDeviceFormats()[1].Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(Engine.GetPCMRates(), (std::vector<uint32_t>{44100, 48000}));
        EXPECT_EQ(Engine.GetRateList(), (std::vector<uint32_t>{44100, 48000}));
        // The host's format list follows the same order, with the valid bits.
        ASSERT_EQ(Engine.GetFormats().size(), Engine.GetDeviceFormats().size());
        EXPECT_EQ(Engine.GetFormats()[0].uBits, c.pOrder->front().second);
        EXPECT_EQ(Engine.GetFormats()[0].uChannels, 2u);
        EXPECT_FALSE(Engine.GetFormats()[0].bSDM);
        // Device bits: the first accepted format's valid bits.
        EXPECT_EQ(Engine.GetBits(), c.pOrder->front().second) << c.pszId;
    }
    EXPECT_TRUE(HasLine("WASAPI output discover rates for 2 channels"));
    EXPECT_TRUE(HasLine("WASAPI output formats available:"));
    EXPECT_TRUE(HasLine("WASAPI output\t44100/22 (32)"));
    EXPECT_TRUE(HasLine("WASAPI output format discovery complete"));
}

TEST_F(WinFormatTest, ProbesCarryTheDeviceChannelsAndLayout)
{
    Load(R"xml(<virtual-hardware>
      <endpoint id="three" flow="render" name="Speakers" channels="3">
        <format container="24" valid="24" rates="96000" channels="3"/></endpoint>
      <endpoint id="six" flow="render" name="Speakers" channels="6">
        <format container="24" valid="24" rates="96000" channels="6"/></endpoint>
      <endpoint id="ten" flow="render" name="Speakers" channels="10">
        <format container="24" valid="24" rates="96000" channels="10"/></endpoint></virtual-hardware>)xml");
    struct stCase
    {
        const char* pszId;
        uint32_t uChannels;
        DWORD dwMask;
    };
    // The six-channel device gets the mask 0x3F, one bit for each of its six channels; for 3 and
    // 10 channels the mask is expected to stay 0.
    for (const stCase& c : {stCase{"three", 3, 0x0}, stCase{"six", 6, 0x3F}, stCase{"ten", 10, 0}})
    {
        clWinEngine Engine;
        Engine.Initialize(clString(c.pszId), c.uChannels, 0, 0, nullptr);
        ASSERT_EQ(Engine.GetDeviceFormats().size(), 1u) << c.pszId;
        const WAVEFORMATEXTENSIBLE& f = Engine.GetDeviceFormats()[0];
        EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.Format.nChannels, c.uChannels);
        // A 24-bit container takes 3 bytes a sample, so three channels give a frame of 9 bytes and
        // 96000 x 9 = 864000 bytes a second.
        EXPECT_EQ(f.Format.nBlockAlign, 3 * c.uChannels);
        EXPECT_EQ(f.Format.nAvgBytesPerSec, 96000u * 3 * c.uChannels);
        // WAVEFORMATEXTENSIBLE adds 22 bytes to WAVEFORMATEX: 2 for the samples union, 4 for the
        // channel mask and 16 for the sub-format GUID.
        EXPECT_EQ(f.Format.cbSize, 22);
        EXPECT_EQ(f.dwChannelMask, c.dwMask) << c.pszId;
        EXPECT_TRUE(f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
    }
}

TEST_F(WinFormatTest, RateListsWithDualWireAndAnyDsd)
{
    struct stCase
    {
        const char* pszRates;
        bool bDualWire;
        bool bAnyDSD;
        std::vector<uint32_t> PCM;
        std::vector<uint32_t> SDM;
    };
    // An SDM rate is 16 times the PCM stream rate that carries it: 176400 gives 2822400. The
    // stream rates 128000 (2048000) and 192000 (3072000) yield one only with any_dsd. Dual wire
    // doubles the device rates first, so a device at 88200 streams at 176400 and thereby reaches
    // 2822400.
    const stCase aCases[] = {
        {"88200", false, false, {88200}, {}},
        {"176400", false, false, {176400}, {2822400}},
        {"128000", false, false, {128000}, {}},
        {"128000", false, true, {128000}, {2048000}},
        {"88200 96000", true, false, {176400, 192000}, {2822400}},
        {"96000", true, true, {192000}, {3072000}},
    };
    for (const stCase& c : aCases)
    {
        // Dual wire needs a format with twice the stream's channels, so the endpoint takes four
        // channels in those cases and two in the others; the stream asks for two either way.
        Load(std::string("<virtual-hardware><endpoint id=\"e\" flow=\"render\" name=\"HDMI\" channels=\"4\">"
                         "<format container=\"32\" valid=\"24\" channels=\"") +
             (c.bDualWire ? "4" : "2") + "\" rates=\"" + c.pszRates + "\"/></endpoint></virtual-hardware>");
        clXmlElement El("device");
        if (c.bDualWire)
            El.SetAttribute("dualwire", "1");
        if (c.bAnyDSD)
            El.SetAttribute("any_dsd", "1");
        clWinEngine Engine;
        Engine.Initialize(clString("e"), 2, 0, 0, &El);
        EXPECT_EQ(Engine.GetPCMRates(), c.PCM) << c.pszRates << " dual " << c.bDualWire;
        EXPECT_EQ(Engine.GetSDMRates(), c.SDM) << c.pszRates << " dual " << c.bDualWire;
        // The host sees stream rates and stream channels.
        ASSERT_FALSE(Engine.GetFormats().empty());
        EXPECT_EQ(Engine.GetFormats()[0].uRate, c.PCM[0]);
        EXPECT_EQ(Engine.GetFormats()[0].uChannels, 2u);
    }
}

TEST_F(WinFormatTest, DualWireStreamRatesCanBeStarted)
{
    // The device runs 96000 on four channels only; the host streams 192000 on two.
    Load(R"xml(<virtual-hardware><endpoint id="e" flow="render" name="HDMI" channels="4">
      <format container="32" valid="32" channels="4" rates="96000"/></endpoint></virtual-hardware>)xml");
    clXmlElement El("device");
    El.SetAttribute("dualwire", "1");
    clTestWinEngine Engine;
    Engine.Initialize(clString("e"), 2, 0, 0, &El);
    // The check is against stream rates: 192000 halves to the 96000 that the device accepts, while
    // 96000 would need 48000, which it does not accept.
    EXPECT_TRUE(Engine.IsRateSupported(192000));
    EXPECT_FALSE(Engine.IsRateSupported(96000));
    Engine.SetSampleRate(192000);
    EXPECT_EQ(Engine.uDeviceRate, 96000u);
    EXPECT_EQ(Engine.GetSampleRate(), 192000u);
    EXPECT_THROW(Engine.SetSampleRate(96000), clXAudioEngine);
}

TEST_F(WinFormatTest, DiscoveryStartsFromEmptyListsAndNoRatesIsOnlyLogged)
{
    Load(R"xml(<virtual-hardware>
      <endpoint id="a" flow="render" name="HDMI A"><format container="32" valid="24" rates="44100 176400"/></endpoint>
      <endpoint id="b" flow="render" name="HDMI B"><format container="16" valid="16" rates="48000"/></endpoint>
      <endpoint id="none" flow="render" name="HDMI none"/></virtual-hardware>)xml");
    // One engine goes through three endpoints so that a list left over from an earlier discovery
    // would show: 176400 and 2822400 must be gone after the second call.
    clWinEngine Engine;
    Engine.Initialize(clString("a"), 2, 0, 0, nullptr);
    EXPECT_EQ(Engine.GetPCMRates(), (std::vector<uint32_t>{44100, 176400}));
    EXPECT_EQ(Engine.GetSDMRates(), (std::vector<uint32_t>{2822400}));
    Engine.Initialize(clString("b"), 2, 0, 0, nullptr);
    EXPECT_EQ(Engine.GetPCMRates(), (std::vector<uint32_t>{48000}));
    EXPECT_TRUE(Engine.GetSDMRates().empty());
    ASSERT_EQ(Engine.GetFormats().size(), 1u);
    EXPECT_EQ(Engine.GetFormats()[0].uRate, 48000u);
    EXPECT_EQ(Engine.GetBits(), 16u);

    Engine.Initialize(clString("none"), 2, 0, 0, nullptr);
    // An endpoint without formats does not make Initialize throw. The lists are empty, the error
    // is logged and discovery still writes its completion line, which brings the count to 3.
    EXPECT_TRUE(Engine.GetFormats().empty());
    EXPECT_TRUE(Engine.GetRateList().empty());
    EXPECT_TRUE(HasLine("WASAPI output virtual clWinEngine::Initialize: No rates available!", '#'));
    EXPECT_EQ(CountLines("WASAPI output format discovery complete"), 3u);
    // Discovery leaves nothing open: a stream can open the endpoint again.
    EXPECT_EQ(CountLines("WASAPI output engine uninitialized"), 3u);
}

TEST_F(WinFormatTest, ActivationFailureNamesTheCall)
{
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="render" name="A">
      <fault call="Activate" result="0x88890004"/></endpoint></virtual-hardware>)xml");
    clWinEngine Engine;
    try
    {
        Engine.Initialize(clString("a"), 2, 0, 0, nullptr);
        ADD_FAILURE() << "no failure";
    }
    catch (const clXWinEngine& e)
    {
        // rfind with position 0 is a prefix test, so what follows the name of the call may vary.
        EXPECT_EQ(
            std::string(e.what()).rfind("clWinEngine::Initialize(): IMMDevice::Activate(IAudioClient)", 0),
            0u);
        // The code is the low 16 bits of the HRESULT: 0x88890004 gives 4.
        EXPECT_EQ(e.GetCode(), 4);
    }
    // What was left held is released by the next initialisation's clean-up.
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="render" name="A">
      <format container="16" valid="16" rates="48000"/></endpoint></virtual-hardware>)xml");
    Engine.Initialize(clString("a"), 2, 0, 0, nullptr);
    EXPECT_EQ(Engine.GetPCMRates().size(), 1u);
}

TEST_F(WinFormatTest, SdmSwitchNeedsPackingAndSwapsTheRateList)
{
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="capture" name="Line In">
      <format container="32" valid="24" rates="88200 176400"/></endpoint></virtual-hardware>)xml");
    {
        // Without settings there is no packing, so the switch is refused: SetSDM returns false and
        // the mode stays PCM.
        clWinEngine Engine;
        Engine.Initialize(clString("a"), 2, 0, 1, nullptr);
        EXPECT_FALSE(Engine.SetSDM(true));
        EXPECT_FALSE(Engine.IsSDM());
    }
    clXmlElement El("device");
    El.SetAttribute("pack_sdm", "1");
    clTestWinEngine Engine;
    Engine.Initialize(clString("a"), 2, 0, 1, &El);
    EXPECT_TRUE(Engine.SetSDM(true));
    EXPECT_TRUE(Engine.IsSDM());
    // Of the two PCM rates only 176400 carries an SDM rate (176400 x 16 = 2822400), so 88200 has
    // no counterpart in the list.
    EXPECT_EQ(Engine.GetRateList(), (std::vector<uint32_t>{2822400}));
    Engine.SetSampleRate(2822400);
    EXPECT_EQ(Engine.uDeviceRate, 176400u);
    // The return value agrees with the mode after the call, so false here means that PCM is back,
    // not that the switch failed.
    EXPECT_FALSE(Engine.SetSDM(false));
    EXPECT_EQ(Engine.GetRateList(), (std::vector<uint32_t>{88200, 176400}));
}

TEST_F(WinFormatTest, SampleRateSelectsTheDeviceBits)
{
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="render" name="HDMI">
      <format container="32" valid="24" rates="44100"/>
      <format container="16" valid="16" rates="48000"/></endpoint></virtual-hardware>)xml");
    clTestWinEngine Engine;
    Engine.Initialize(clString("a"), 2, 0, 0, nullptr);
    // The device bits are the valid bits, 24, and not the 32-bit container. Before a rate is set
    // they come from the first accepted format.
    EXPECT_EQ(Engine.uDeviceBits, 24u);
    Engine.SetSampleRate(48000);
    EXPECT_EQ(Engine.uDeviceBits, 16u);
    // Switching back shows that the bits are chosen anew for the rate and do not stay at the last
    // value.
    Engine.SetSampleRate(44100);
    EXPECT_EQ(Engine.uDeviceBits, 24u);
    EXPECT_THROW(Engine.SetSampleRate(96000), clXAudioEngine);
}
} // namespace
