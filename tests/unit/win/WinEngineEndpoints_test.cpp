// Endpoint listing with USB identities, endpoint selection and classification.

#include "WinTestUtil.h"

#include "lib/Exception.h"

#include <map>

namespace
{
// One of each identity path: a USB DAC on a hub port (strings in German first), a composite headset
// whose audio function sits below the device node, a USB device whose hub refuses to open, a
// Bluetooth endpoint with an identifier carrying vid_/pid_, an onboard output known only by its
// adapter name, an endpoint without a friendly name, two endpoints sharing one key, one whose
// collection item fails, a disabled and an unplugged one, and a capture endpoint.
const char* const pszListing = R"xml(<virtual-hardware>
  <endpoint id="ep-dac" flow="render" name="Speakers (USB DAC)" interface-name="DAC adapter"
            connector="{2}.\\?\usb#vid_20b1&amp;pid_3008#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"/>
  <endpoint id="ep-headset" flow="render" name="Headphones (Headset)"
            connector="{2}.\\?\usb#vid_046d&amp;pid_0a44&amp;mi_00#6&amp;1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"/>
  <endpoint id="ep-hubless" flow="render" name="Speakers (Hubless)"
            connector="{2}.\\?\usb#vid_1234&amp;pid_abcd#77#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"/>
  <endpoint id="ep-bt" flow="render" name="Headphones (BT)" interface-name="BT adapter"
            matching-device-id="BTHENUM\VID_05AC_PID_0001&amp;X"/>
  <endpoint id="ep-onboard" flow="render" name="Line Out (Onboard)" interface-name="Realtek HD Audio"
            matching-device-id="hdaudio\func_01&amp;ven_10ec"/>
  <endpoint id="ep-nameless" flow="render"/>
  <endpoint id="ep-first" flow="render" key="shared-key" name="First"/>
  <endpoint id="ep-second" flow="render" key="shared-key" name="Second"/>
  <endpoint id="ep-broken" flow="render" name="Broken">
    <fault call="Item" result="0x80004005"/>
  </endpoint>
  <endpoint id="ep-disabled" flow="render" state="disabled" name="Disabled"/>
  <endpoint id="ep-unplugged" flow="render" state="unplugged" name="Unplugged"/>
  <endpoint id="ep-mic" flow="capture" name="Microphone (Headset)"/>

  <devnode id="ROOT"/>
  <devnode id="USB\ROOT_HUB30\1" parent="ROOT">
    <hub path="\\?\usb#root_hub30#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}">
      <port number="3" vid="20b1" pid="3008" manufacturer="1" product="2" serial="3" languages="0407">
        <string index="1" lang="0409" text="Wrong Language"/>
        <string index="1" lang="0407" text="Orvane Audio"/>
        <string index="2" lang="0407" text="Orvane USB DAC 384"/>
        <string index="3" lang="0407" text="0001"/>
      </port>
      <port number="4" vid="046d" pid="0a44" manufacturer="1" product="2">
        <string index="1" text="Logi"/>
        <string index="2" text="Headset H1"/>
      </port>
    </hub>
  </devnode>
  <devnode id="USB\VID_20B1&amp;PID_3008\0001" parent="USB\ROOT_HUB30\1" bus-desc="DAC bus text" address="3">
    <interface path="\\?\usb#vid_20b1&amp;pid_3008#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"
               class="{6994AD04-93EF-11D0-A3CC-00A0C9223196}"/>
  </devnode>
  <devnode id="USB\VID_046D&amp;PID_0A44\5&amp;1" parent="USB\ROOT_HUB30\1" bus-desc="Headset" address="4"/>
  <devnode id="usb\vid_046d&amp;pid_0a44&amp;mi_00\6&amp;1" parent="USB\VID_046D&amp;PID_0A44\5&amp;1"
           bus-desc="Headset Audio Function">
    <interface path="\\?\usb#vid_046d&amp;pid_0a44&amp;mi_00#6&amp;1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"
               class="{6994AD04-93EF-11D0-A3CC-00A0C9223196}"/>
  </devnode>
  <devnode id="USB\ROOT_HUB30\2" parent="ROOT">
    <hub path="\\?\usb#root_hub30#2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}" open="fail">
      <port number="2" vid="1234" pid="abcd" manufacturer="1"><string index="1" text="Never read"/></port>
    </hub>
  </devnode>
  <devnode id="USB\VID_1234&amp;PID_ABCD\77" parent="USB\ROOT_HUB30\2" bus-desc="Hubless DAC" address="2">
    <interface path="\\?\usb#vid_1234&amp;pid_abcd#77#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"
               class="{6994AD04-93EF-11D0-A3CC-00A0C9223196}"/>
  </devnode>
</virtual-hardware>)xml";

// Gives these tests their own suite name and adds nothing to clWinFixture. The tests follow one
// order: Load describes the virtual hardware, then an engine is created and asked to list or open
// endpoints, and its table, getters and log lines are compared.
class WinEndpointTest : public clWinFixture
{
};

// Direction 0 lists render endpoints. The id list, the device table and the log are three views of
// one lookup, and they differ where two endpoints share a key.
TEST_F(WinEndpointTest, ListsEveryIdentityPath)
{
    Load(pszListing);
    clWinEngine Engine;
    Engine.DeviceLookup(0);

    // Document order after the default entry. The nameless, broken, disabled and capture endpoints
    // are left out without failing the lookup, while the unplugged one stays. Both endpoints with
    // the shared key appear, so this list has nine entries and the table eight.
    const std::vector<clString> Expected = {"Default endpoint",
                                            "Speakers (USB DAC)",
                                            "Headphones (Headset)",
                                            "Speakers (Hubless)",
                                            "Headphones (BT)",
                                            "Line Out (Onboard)",
                                            "First",
                                            "Second",
                                            "Unplugged"};
    EXPECT_EQ(Engine.GetDeviceIds(), Expected);

    struct stRow
    {
        const char* pszName;
        const char* pszUsbId;
        const char* pszManufacturer;
        const char* pszModel;
    };
    // Keyed as the device table is: by endpoint id, by the explicit key where there is one, and by
    // an empty string for the default entry. For the shared key the first endpoint wins. The
    // adapter name becomes the model only for the onboard output; the Bluetooth endpoint has one
    // too, but its identifier yields a USB id and its model stays empty.
    const std::map<std::string, stRow> Rows = {
        {"", {"Default endpoint", "", "", ""}},
        // The string descriptors in the device's own language, the product string over the bus text.
        {"ep-dac", {"Speakers (USB DAC)", "20b1:3008", "Orvane Audio", "Orvane USB DAC 384"}},
        // The audio function is passed over for the whole device.
        {"ep-headset", {"Headphones (Headset)", "046d:0a44", "Logi", "Headset H1"}},
        // No hub: identifiers from the instance id, model from the bus text.
        {"ep-hubless", {"Speakers (Hubless)", "1234:abcd", "", "Hubless DAC"}},
        {"ep-bt", {"Headphones (BT)", "05ac:0001", "", ""}},
        {"ep-onboard", {"Line Out (Onboard)", "", "", "Realtek HD Audio"}},
        {"shared-key", {"First", "", "", ""}},
        {"ep-unplugged", {"Unplugged", "", "", ""}},
    };
    // Equal sizes plus a successful find for every row prove that the table holds these keys and
    // no others.
    ASSERT_EQ(Engine.GetDeviceTable().size(), Rows.size());
    for (const auto& [strKey, Row] : Rows)
    {
        auto it = Engine.GetDeviceTable().find(clString(strKey.c_str()));
        // Has to be fatal, because the lines below dereference the iterator.
        ASSERT_NE(it, Engine.GetDeviceTable().end()) << strKey;
        EXPECT_STREQ(it->second.strName.c_str(), Row.pszName) << strKey;
        EXPECT_STREQ(it->second.strUsbId.c_str(), Row.pszUsbId) << strKey;
        EXPECT_STREQ(it->second.strManufacturer.c_str(), Row.pszManufacturer) << strKey;
        EXPECT_STREQ(it->second.strModel.c_str(), Row.pszModel) << strKey;
    }
    // The default entry sorts first.
    EXPECT_STREQ(Engine.GetDeviceTable().begin()->second.strName.c_str(), "Default endpoint");

    const std::vector<std::string> Log = LogTexts();
    // The number in parentheses counts from 0 without the default entry, so it is one less than
    // the position in the id list. Empty fields keep their separating spaces, which is why two or
    // three spaces follow some dashes. The last line comes from the lookup itself, as the engine
    // is still alive here.
    const std::vector<std::string> ExpectedLog = {
        "WASAPI output found endpoints:",
        "\t'Speakers (USB DAC)' (0) - Orvane Audio Orvane USB DAC 384 [20b1:3008]",
        "\t'Headphones (Headset)' (1) - Logi Headset H1 [046d:0a44]",
        "\t'Speakers (Hubless)' (2) -  Hubless DAC [1234:abcd]",
        "\t'Headphones (BT)' (3) -   [05ac:0001]",
        "\t'Line Out (Onboard)' (4) -  Realtek HD Audio []",
        "\t'First' (5) -   []",
        "\t'Second' (6) -   []",
        "\t'Unplugged' (7) -   []",
        "WASAPI output engine uninitialized",
    };
    EXPECT_EQ(Log, ExpectedLog);
}

TEST_F(WinEndpointTest, DirectionWithoutEndpointsListsOnlyTheDefault)
{
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="render" name="Speakers"/></virtual-hardware>)xml");
    clWinEngine Engine;
    // Direction 1 asks for capture endpoints, and the only endpoint is a render one. The log
    // prefix still reads "output": the lookup's argument does not change it, whereas Initialize
    // with direction 1 logs as "input".
    Engine.DeviceLookup(1);
    EXPECT_EQ(Engine.GetDeviceIds(), std::vector<clString>{"Default endpoint"});
    ASSERT_EQ(Engine.GetDeviceTable().size(), 1u);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"WASAPI output found endpoints:",
                                                    "WASAPI output engine uninitialized"}));

    // A second lookup lists afresh.
    Engine.DeviceLookup(0);
    // The default entry and the speakers. Had the first result been kept, there would be three.
    EXPECT_EQ(Engine.GetDeviceIds().size(), 2u);
}

TEST_F(WinEndpointTest, EnumeratorFailuresCarryTheCallAndCode)
{
    struct stCase
    {
        const char* pszCall;
        const char* pszMessage;
    };
    // One row for each enumeration step that can fail, with the start of the message that must
    // name it.
    const stCase aCases[] = {
        {"CoCreateInstance", "clWinEngine::InitAudioBase(): CoCreateInstance(IMMDeviceEnumerator)"},
        {"EnumAudioEndpoints", "clWinEngine::InitAudioBase(): IMMDeviceEnumerator::EnumAudioEndpoints()"},
        {"GetCount", "clWinEngine::InitAudioBase(): IMMDeviceCollection::GetCount()"},
    };
    for (const stCase& c : aCases)
    {
        // The fault sits directly under the root and so hits the named call itself; in the listing
        // above, a fault inside an endpoint element only removes that endpoint.
        Load(std::string("<virtual-hardware><fault call=\"") + c.pszCall +
             "\" result=\"0x80070005\"/><endpoint id=\"a\" flow=\"render\" name=\"A\"/></virtual-hardware>");
        clWinEngine Engine;
        try
        {
            Engine.DeviceLookup(0);
            ADD_FAILURE() << c.pszCall << " did not fail";
        }
        catch (const clXWinEngine& e)
        {
            // rfind with position 0 tests for a prefix, which leaves room for further text after
            // the call name.
            EXPECT_EQ(std::string(e.what()).rfind(c.pszMessage, 0), 0u) << e.what();
            // 0x80070005 is a Win32 error wrapped in an HRESULT; the exception carries only its
            // low 16 bits, which are 5.
            EXPECT_EQ(e.GetCode(), 5) << c.pszCall;
        }
    }
}

TEST_F(WinEndpointTest, SecondOpeningWhileHeldIsRefused)
{
    Load(R"xml(<virtual-hardware><endpoint id="a" flow="render" name="A"/></virtual-hardware>)xml");
    clTestWinEngine Engine;
    // Outside the try block, so a failure of the first opening fails the test instead of passing
    // for the refusal.
    Engine.InitAudioBase(0, true);
    try
    {
        Engine.InitAudioBase(0, true);
        ADD_FAILURE() << "no refusal";
    }
    catch (const clXWinEngine& e)
    {
        // Compared in full, since no call result is involved. The text names clWinMiniEngine,
        // unlike the other messages, and has to stay so.
        EXPECT_STREQ(e.what(), "clWinMiniEngine::InitAudioBase(): multi-entry");
    }
}

// Each direction has its own default endpoint. ep-hidden has no name, so it can be opened by id
// but is missing from the table.
const char* const pszSelection = R"xml(<virtual-hardware>
  <endpoint id="ep-a" flow="render" name="Speakers (A)" default="1"/>
  <endpoint id="ep-b" flow="render" name="Headphones (B)"/>
  <endpoint id="ep-hidden" flow="render"/>
  <endpoint id="ep-mic" flow="capture" name="Microphone (M)" default="1"/>
</virtual-hardware>)xml";

TEST_F(WinEndpointTest, SettingsChooseTheEndpointAndPeriod)
{
    Load(pszSelection);
    // The attributes to set, then what the engine must report. hnsPeriod is in units of 100 ns,
    // 10000 to the millisecond.
    struct stCase
    {
        std::vector<std::pair<const char*, const char*>> Settings;
        const char* pszOpened; // the endpoint's friendly name
        REFERENCE_TIME hnsPeriod;
        const char* pszPeriodLine;
    };
    // "endpoint" takes precedence over "device", which counts only when alone. A positive period
    // is converted from milliseconds, 5 to 50000, while 0 and -3 pass through unchanged. An
    // explicit 0 and a missing attribute give the same period but different log lines.
    const stCase aCases[] = {
        {{{"endpoint", "ep-b"}, {"device", "ep-a"}, {"period_time", "5"}},
         "Headphones (B)",
         50000,
         "WASAPI output period time set"},
        {{{"device", "ep-b"}, {"period_time", "0"}}, "Headphones (B)", 0, "WASAPI output period time set"},
        // No endpoint named: the default one, reported as such.
        {{{"period_time", "-3"}}, "Default endpoint", -3, "WASAPI output period time set"},
        {{}, "Default endpoint", 0, "WASAPI output period time not set, using default"},
    };
    for (const stCase& c : aCases)
    {
        clXmlElement El("device");
        for (const auto& [n, v] : c.Settings)
            El.SetAttribute(n, v);
        clWinEngine Engine;
        // The settings' period replaces the one Initialize was given.
        Engine.Initialize(clString(), 2, 20, 0, &El);
        EXPECT_STREQ(Engine.GetEndpointName().c_str(), c.pszOpened);
        EXPECT_STREQ(Engine.GetInfo1().c_str(), c.pszOpened);
        EXPECT_EQ(Engine.GetPeriod(), c.hnsPeriod) << c.pszOpened;
        EXPECT_TRUE(HasLine(c.pszPeriodLine)) << c.pszPeriodLine;
    }

    // Without settings the period stays what Initialize made of its argument.
    clWinEngine Plain;
    // Seven milliseconds times 10000 is 70000; with null settings nothing replaces it.
    Plain.Initialize(clString("ep-b"), 2, 7, 0, nullptr);
    EXPECT_EQ(Plain.GetPeriod(), 70000);
}

TEST_F(WinEndpointTest, OpeningLogsAndUnlistedEndpointsOpenWithoutName)
{
    Load(pszSelection);
    {
        // The block destroys this engine before the next one opens an endpoint.
        clWinEngine Engine;
        Engine.Initialize(clString("ep-b"), 2, 0, 0, nullptr);
        EXPECT_EQ(Engine.GetEndpointType(), clWinEngine::EndpointType::Headphones);
    }
    EXPECT_TRUE(HasLine("WASAPI output open audio endpoint GUID: ep-b"));
    EXPECT_TRUE(HasLine("WASAPI output currently using: 'Headphones (B)'"));
    EXPECT_TRUE(HasLine("WASAPI output type: Headphones"));

    {
        // Not in the table (no friendly name): opened all the same, no name, type Default.
        clWinEngine Engine;
        Engine.Initialize(clString("ep-hidden"), 2, 0, 0, nullptr);
        EXPECT_STREQ(Engine.GetEndpointName().c_str(), "");
        EXPECT_EQ(Engine.GetEndpointType(), clWinEngine::EndpointType::Default);
    }
    const std::vector<std::string> Log = LogTexts();
    auto itOpen = std::find(Log.begin(), Log.end(), "WASAPI output open audio endpoint GUID: ep-hidden");
    ASSERT_NE(itOpen, Log.end());
    // The type line follows the opening line directly: with no name known, the "currently using"
    // line is left out altogether.
    EXPECT_EQ(*(itOpen + 1), "WASAPI output type: Default");
    EXPECT_EQ(*(itOpen + 2), "WASAPI output engine initialized");

    {
        // The default endpoint of the engine's own direction is always "Default endpoint".
        clWinEngine Engine;
        // The third argument is the period and the fourth the direction, here capture, so the log
        // lines below start with "WASAPI input".
        Engine.Initialize(clString(), 1, 0, 1, nullptr);
        EXPECT_STREQ(Engine.GetEndpointName().c_str(), "Default endpoint");
        // The capture default is really "Microphone (M)", but the type is taken from the
        // substituted name, which matches no known kind.
        EXPECT_EQ(Engine.GetEndpointType(), clWinEngine::EndpointType::Default);
    }
    EXPECT_TRUE(HasLine("WASAPI input open default audio endpoint"));
    EXPECT_TRUE(HasLine("WASAPI input currently using: 'Default endpoint'"));

    clWinEngine Engine;
    try
    {
        // An id missing from the table is still passed to the enumerator, as with ep-hidden; here
        // the hardware does not know it either, and the call's failure becomes the exception.
        Engine.Initialize(clString("ep-nowhere"), 2, 0, 0, nullptr);
        ADD_FAILURE() << "unknown endpoint opened";
    }
    catch (const clXWinEngine& e)
    {
        EXPECT_EQ(
            std::string(e.what()).rfind("clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice()", 0),
            0u);
    }
}

TEST_F(WinEndpointTest, NamesClassifyTheEndpoint)
{
    using T = clWinEngine::EndpointType;
    const std::vector<std::pair<const char*, T>> Cases = {
        {"Speakers (X)", T::Speakers},
        {"Headphones (X)", T::Headphones},
        {"Microphone (Line 1)", T::Microphone},
        {"Line Out (X)", T::Line},
        {"SPDIF Out", T::SPDIF},
        {"S/PDIF Interface", T::SPDIF},
        {"Digital Output", T::SPDIF},
        {"HDMI (X)", T::Default},
        {"speakers lower case", T::Default},
    };
    // Endpoint e0 takes the first case, e1 the second, and so on. Names go into the attribute
    // unescaped, so a new case must not contain quotes, ampersands or angle brackets.
    std::string strXml = "<virtual-hardware>";
    for (size_t i = 0; i < Cases.size(); ++i)
        strXml +=
            "<endpoint id=\"e" + std::to_string(i) + "\" flow=\"render\" name=\"" + Cases[i].first + "\"/>";
    Load(strXml + "</virtual-hardware>");
    // Indexed by the numeric value of EndpointType, so the order must follow the enumeration: Line
    // is 3 and comes before Microphone at 4, unlike in the cases above.
    static const char* const apszLines[] = {" type: Default", " type: Speakers",   " type: Headphones",
                                            " type: Line",    " type: Microphone", " type: S/PDIF"};
    for (size_t i = 0; i < Cases.size(); ++i)
    {
        clWinEngine Engine;
        Engine.Initialize(clString(("e" + std::to_string(i)).c_str()), 2, 0, 0, nullptr);
        EXPECT_EQ(Engine.GetEndpointType(), Cases[i].second) << Cases[i].first;
        const std::vector<std::string> Log = LogTexts();
        const std::string strUsing = std::string("WASAPI output currently using: '") + Cases[i].first + "'";
        // Every case has a different name, so the search finds the line of this opening even if
        // lines of earlier ones are in the log. The type line must come right after it.
        auto it = std::find(Log.begin(), Log.end(), strUsing);
        ASSERT_NE(it, Log.end());
        EXPECT_EQ(*(it + 1), std::string("WASAPI output") + apszLines[static_cast<int>(Cases[i].second)]);
    }
}

TEST_F(WinEndpointTest, InformationTextsCarryTheIdentity)
{
    Load(pszListing);
    clWinEngine Engine;
    // Opening alone has to fill in the identity; no separate lookup is made here. The endpoint's
    // connector leads to the audio function, yet the texts must describe the whole headset above
    // it.
    Engine.Initialize(clString("ep-headset"), 2, 0, 0, nullptr);
    EXPECT_STREQ(Engine.GetInfo1().c_str(), "Headphones (Headset)");
    EXPECT_STREQ(Engine.GetInfo2().c_str(), "046d:0a44");
    EXPECT_STREQ(Engine.GetInfo3().c_str(), "Logi");
    EXPECT_STREQ(Engine.GetInfo4().c_str(), "Headset H1");
}
} // namespace
