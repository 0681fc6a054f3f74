// The control commands over the null engine, and their failure rows.

#include "ConnectionFixture.h"

#include <atomic>
#include <filesystem>

using namespace conntest;

namespace
{

// As a fixture member the log reader exists before the test body opens its host. The tests use
// Has() once a reply has arrived and WaitFor() where the connection ends without one.
class CommandsTest : public ::testing::Test
{
protected:
    clLogReader Log;
};

} // namespace

TEST_F(CommandsTest, CommandsBeforeInitializeHaveNoEngine)
{
    for (const char* cpCommand :
         {"type=\"start\" rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\"", "type=\"stop\""})
    {
        // A refused command also closes the connection, so each command gets a host of its own.
        clHost Host;
        ASSERT_TRUE(Host.Open());
        const std::string strReply = Host.Command(cpCommand);
        EXPECT_EQ(Attr(strReply, "result"), "0") << cpCommand;
        EXPECT_NE(Attr(strReply, "error").find("no engine"), std::string::npos) << strReply;
        EXPECT_TRUE(Host.ClosedWithoutData());
    }
    clHost Host;
    ASSERT_TRUE(Host.Open());
    // Sent without waiting for a reply: getformats has no failure reply here, so the error ends
    // the connection and shows up only in the log.
    Host.SendMessage(clHost::Doc("type=\"getformats\""));
    EXPECT_TRUE(Host.ClosedWithoutData());
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: clOrvaneConnection::GetFormats(): no engine"));
}

TEST_F(CommandsTest, InitializeVersionAndFormatsByDirection)
{
    clHost Host;
    ASSERT_TRUE(Host.Open());
    struct
    {
        const char* cpVersionReq;
        const char* cpVersion;
    } const Versions[] = {{"", ""}, {"version_req=\"4\"", ""}, {"version_req=\"5\"", "6"}};
    // All three requests go over one connection, so initialize must be repeatable. The reply
    // carries a version and a position for version_req 5, and neither for 4 or for no request.
    for (const auto& v : Versions)
    {
        const std::string strReply = Host.Command(std::string("type=\"initialize\" ") + v.cpVersionReq);
        EXPECT_EQ(Attr(strReply, "result"), "1");
        EXPECT_EQ(Attr(strReply, "version"), v.cpVersion) << v.cpVersionReq;
        EXPECT_EQ(Attr(strReply, "position"), *v.cpVersion ? "0" : "");
    }

    std::string strFormats = Host.Command("type=\"getformats\"");
    EXPECT_EQ(Count(strFormats, "<format "), 35u);
    EXPECT_EQ(Count(strFormats, "channels=\"2\""), 36u); // the formats and the initial format
    EXPECT_NE(strFormats.find("<volume_range max=\"0.00000000000000000\" min=\"0.00000000000000000\"/>"),
              std::string::npos);

    // Capture adds each PCM rate of at least 125000 again, 16 times faster, as DSD.
    ASSERT_EQ(Attr(Host.Command("type=\"initialize\" direction=\"input\" channels=\"6\""), "result"), "1");
    strFormats = Host.Command("type=\"getformats\"");
    // 12 of the 35 PCM formats reach the limit and appear a second time. The entry checked below
    // comes from 176400, as 176400 * 16 = 2822400.
    EXPECT_EQ(Count(strFormats, "<format "), 35u + 12u);
    EXPECT_NE(
        strFormats.find("<format bits=\"1\" channels=\"6\" dsd=\"1\" pcm=\"1\" rate=\"2822400\" sdm=\"1\"/>"),
        std::string::npos);
    // 96000 gets no such entry (it would be 1536000), 1536000 does (24576000, also an SDM rate).
    EXPECT_EQ(Count(strFormats, "rate=\"1536000\""), 1u);
    EXPECT_EQ(Count(strFormats, "rate=\"24576000\""), 2u);
}

TEST_F(CommandsTest, ConfigurationEntriesListAndSwitchDevices)
{
    TempDir Dir;
    const std::string strMarker = Dir.Path("switched");
    // The script creates the marker file, so the file's existence tells whether the script has
    // run.
    const std::string strScript = HostShell_MakeFile(strMarker);
    // The host gets a pointer to this element, so it is declared first and outlives the host.
    clXmlElement Config;
    Config.ParseString("<orvane><output name=\"Speakers\" type=\"NULL\" script=\"" + strScript +
                       "\"/><output name=\"Other\"/><input name=\"Mic\"/><output/></orvane>");

    clHost Host(&Config, "null");
    ASSERT_TRUE(Host.Open());
    std::string strReply = Host.Command("type=\"getdevices\"");
    // Matching the entries next to each other up to the closing tag shows that neither the
    // nameless output nor the input is listed.
    EXPECT_NE(strReply.find("<device description=\"Speakers\" id=\"Speakers\"/>"
                            "<device description=\"Other\" id=\"Other\"/></operation>"),
              std::string::npos)
        << strReply;
    strReply = Host.Command("type=\"getdevices\" direction=\"input\"");
    EXPECT_EQ(Count(strReply, "<device "), 1u);

    // A device name no entry has goes to the engine as it is and runs no script; the message's
    // channels count.
    EXPECT_EQ(
        Attr(Host.Command("type=\"initialize\" device=\"touch " + strMarker + "\" channels=\"6\""), "result"),
        "1");
    // The device name reads like a shell command that would create the marker, so a missing file
    // proves that the name was not executed.
    EXPECT_FALSE(std::filesystem::exists(strMarker));
    EXPECT_EQ(Count(Host.Command("type=\"getformats\""), "channels=\"6\""), 36u);

    // A matched entry runs its script and ignores the message's channels.
    EXPECT_EQ(Attr(Host.Command("type=\"initialize\" device=\"Speakers\" channels=\"6\""), "result"), "1");
    EXPECT_TRUE(std::filesystem::exists(strMarker));
    EXPECT_TRUE(Log.Has(' ', "\trun device switch script: " + strScript + " (0)"));
    // The entry says type="NULL" and the log says "null", so the case of an engine type does not
    // matter.
    EXPECT_TRUE(Log.Has(' ', "create null engine"));
    // The entry gives no channels, so the count is 2 again, although the message asked for 6 and
    // the previous engine had 6.
    EXPECT_EQ(Count(Host.Command("type=\"getformats\""), "channels=\"2\""), 36u);
}

TEST_F(CommandsTest, GetDevicesThroughNullEngineListsNothing)
{
    clHost Host;
    ASSERT_TRUE(Host.Open(1));
    const std::string strReply = Host.Command("type=\"getdevices\" direction=\"input\"");
    // Finding no devices is a success with an empty list, not an error.
    EXPECT_EQ(Attr(strReply, "result"), "1");
    EXPECT_EQ(Count(strReply, "<device"), 0u);
}

TEST_F(CommandsTest, UnknownEngineTypeFailsInitializeAndEndsGetDevices)
{
    {
        // The inner scope ends this host before the second one opens.
        clHost Host(nullptr, "Bogus");
        ASSERT_TRUE(Host.Open());
        const std::string strReply = Host.Command("type=\"initialize\"");
        EXPECT_EQ(Attr(strReply, "result"), "0");
        EXPECT_EQ(Attr(strReply, "error"), "unrecognized engine type");
        EXPECT_TRUE(Log.Has('#', "initialization failure: unrecognized engine type"));
        // The lower-case name is logged even though no such engine can be made.
        EXPECT_TRUE(Log.Has(' ', "create bogus engine"));
        EXPECT_TRUE(Host.ClosedWithoutData());
    }
    clHost Host(nullptr, "other");
    ASSERT_TRUE(Host.Open());
    // getdevices needs an engine without a preceding initialize. When that engine cannot be made
    // the connection ends without a reply, whereas initialize reports the error first.
    Host.SendMessage(clHost::Doc("type=\"getdevices\""));
    EXPECT_TRUE(Host.ClosedWithoutData());
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: unrecognized engine type"));
}

TEST_F(CommandsTest, StartRefusesWhatNoQueueCanHold)
{
    // inf and nan parse as numbers, so a test for zero or less would not be enough to refuse both.
    // For the size limit, 1536000 * 64 channels * 4 bytes * 3 seconds is 1179648000 bytes, above
    // the 1073741824 of 1 GiB. The last row fails earlier, while its rate is parsed.
    struct
    {
        const char* cpAttrs;
        const char* cpError;
    } const Cases[] = {
        {"rate=\"44100\" bits=\"32\" channels=\"0\" netbuftime=\"0.5\"", "channels == 0"},
        {"rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0\"", "not finite and positive"},
        {"rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"-1\"", "not finite and positive"},
        {"rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"inf\"", "not finite and positive"},
        {"rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"nan\"", "not finite and positive"},
        {"rate=\"1536000\" bits=\"32\" channels=\"64\" netbuftime=\"3\"", "above 1 GiB"},
        {"rate=\"x\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\"", "not an integer"},
    };
    for (const auto& c : Cases)
    {
        // A refused start closes the connection, so each row opens and initializes a new one.
        clHost Host;
        ASSERT_TRUE(Host.Open());
        ASSERT_EQ(Attr(Host.Command("type=\"initialize\""), "result"), "1");
        const std::string strReply = Host.Command(std::string("type=\"start\" stream=\"pcm\" ") + c.cpAttrs);
        EXPECT_EQ(Attr(strReply, "result"), "0") << c.cpAttrs;
        EXPECT_NE(Attr(strReply, "error").find(c.cpError), std::string::npos) << strReply;
        EXPECT_TRUE(Log.Has('#', std::string("start failure: ")));
        EXPECT_TRUE(Host.ClosedWithoutData());
    }
    // Missing attributes and unknown stream keywords fail without an error text.
    for (const char* cpAttrs :
         {"rate=\"44100\" bits=\"32\" channels=\"2\"",
          "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"PCM\""})
    {
        // The second row shows that stream keywords are case-sensitive: "pcm" got as far as the
        // value checks above, but "PCM" is not recognized.
        clHost Host;
        ASSERT_TRUE(Host.Open());
        ASSERT_EQ(Attr(Host.Command("type=\"initialize\""), "result"), "1");
        const std::string strReply = Host.Command(std::string("type=\"start\" ") + cpAttrs);
        EXPECT_EQ(Attr(strReply, "result"), "0");
        EXPECT_EQ(strReply.find("error="), std::string::npos);
    }
}

TEST_F(CommandsTest, StartWithoutStreamStaysInControlLoop)
{
    clHost Host;
    ASSERT_TRUE(Host.Open());
    ASSERT_EQ(Attr(Host.Command("type=\"initialize\""), "result"), "1");
    // There is no stream attribute, so no audio data follows and the connection goes on reading
    // commands. The stop and keepalive below get replies only because of that.
    const std::string strReply = Host.Command(
        "type=\"start\" rate=\"44100\" bits=\"24\" channels=\"2\" netbuftime=\"0.1\" trigger=\"1\"");
    EXPECT_EQ(Attr(strReply, "result"), "1");
    EXPECT_EQ(Attr(strReply, "rate"), "44100");
    EXPECT_EQ(Attr(strReply, "bits"), "24");
    EXPECT_EQ(Attr(strReply, "dsd"), "0");
    // The log line gives rate, bits and channels in that order, then the kind of stream.
    EXPECT_TRUE(Log.Has('+', "start 44100/24/2 [pcm]"));
    EXPECT_EQ(Attr(Host.Command("type=\"stop\""), "result"), "1");
    EXPECT_TRUE(Log.Has('-', "stop"));
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
}

// The discovery trigger reaches the engine while the session swaps it (run under ThreadSanitizer).
TEST(CommandsThreadTest, TriggerWhileEngineIsReplaced)
{
    clLogReader Log;
    clXmlElement Config;
    Config.ParseString("<orvane><output name=\"A\" type=\"null\"/></orvane>");
    // Declared before the thread, which uses it by reference until it is joined.
    clHost Host(&Config, "null");
    ASSERT_TRUE(Host.Open());
    std::atomic<bool> bDone{false};
    std::thread Trigger(
        [&]
        {
            while (!bDone.load())
                Host.Conn().TriggerEngine();
        });
    // A failed EXPECT lets the loop go on to the join below. An ASSERT would return with the
    // thread still joinable, and destroying it would end the process.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Attr(Host.Command("type=\"initialize\" device=\"A\""), "result"), "1");
    // Must come before join(), since the thread leaves its loop only when it sees this flag.
    bDone = true;
    Trigger.join();
}
