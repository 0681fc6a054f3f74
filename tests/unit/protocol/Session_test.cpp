// Authentication, framing, the reply rule and the sealed messages of one session.

#include "ConnectionFixture.h"

using namespace conntest;

namespace
{

// As a fixture member, Log is created before any clHost in a test body and destroyed after them,
// so it covers whole sessions.
class SessionTest : public ::testing::Test
{
protected:
    clLogReader Log;
};

} // namespace

TEST_F(SessionTest, PlainReplyEchoesWholeRequestWithResult)
{
    clHost Host;
    ASSERT_TRUE(Host.Open());
    const std::string strRequest = std::string(cpDecl) +
                                   "<anyroot zz=\"1\"><operation type=\"keepalive\" unknown=\"x\">"
                                   "<child a=\"b\"/></operation><other/></anyroot>";
    Host.SendMessage(strRequest);
    // The root name, unknown attributes and extra elements come back unchanged; the one addition
    // is result, placed first in the operation.
    EXPECT_EQ(Host.RecvMessage(),
              std::string(cpDecl) +
                  "<anyroot zz=\"1\"><operation result=\"1\" type=\"keepalive\" unknown=\"x\">"
                  "<child a=\"b\"/></operation><other/></anyroot>");

    // A failed command is answered, then the session ends.
    EXPECT_EQ(Attr(Host.Command("type=\"nosuchcommand\""), "result"), "0");
    EXPECT_TRUE(Host.ClosedWithoutData());
    // Waits for the session's last line; the two lines checked next are written earlier and need
    // no wait.
    EXPECT_TRUE(Log.WaitFor('-', "disconnected 127.0.0.1"));
    EXPECT_TRUE(Log.Has('+', "connection from 127.0.0.1"));
    EXPECT_TRUE(Log.Has(' ', "begin disconnection"));
}

TEST_F(SessionTest, MissingTypeAnsweredZeroAndMissingOperationClosesWithoutReply)
{
    {
        clHost Host;
        ASSERT_TRUE(Host.Open());
        Host.SendMessage(std::string(cpDecl) + "<x><operation/></x>");
        EXPECT_EQ(Attr(Host.RecvMessage(), "result"), "0");
        EXPECT_TRUE(Host.ClosedWithoutData());
    }
    {
        clHost Host;
        ASSERT_TRUE(Host.Open());
        // A second authenticate has no operation either.
        Host.SendMessage(std::string(cpDecl) + "<authenticate features=\"1\"/>");
        EXPECT_TRUE(Host.ClosedWithoutData());
        EXPECT_TRUE(Log.WaitFor('!', "protocol error: unrecognized message"));
    }
}

TEST_F(SessionTest, RefusedAuthenticationClosesWithoutReply)
{
    // Each case gets its own connection because a refusal ends it. Features 2 is binary 10, so bit
    // 0 is clear although the signature is valid. In the second case the value is sent but not
    // signed, which must be refused, or it could be changed on the way.
    struct
    {
        const char* cpCase;
        int64_t iFeatures;
        bool bSignFeatures;
        bool bOtherSigner;
        bool bWrongRoot;
    } const Cases[] = {
        {"features without bit 0", 2, true, false, false},
        {"features 1 signed over the key alone", 1, false, false, false},
        {"signed by another host key", -1, true, true, false},
        {"first message is not authenticate", -1, true, false, true},
    };
    for (const auto& c : Cases)
    {
        clHost Host;
        std::string strLine =
            Host.AuthLine(c.iFeatures, c.bSignFeatures, c.bOtherSigner ? Keys().pOtherHost.get() : nullptr);
        if (c.bWrongRoot)
            strLine = clHost::Doc("type=\"getdevices\"") + "\n";
        Host.SendRaw(strLine);
        EXPECT_TRUE(Host.ClosedWithoutData()) << c.cpCase;
    }
    {
        clHost Host;
        Host.SendRaw(std::string(cpDecl) + "<authenticate/>\n");
        EXPECT_TRUE(Host.ClosedWithoutData()) << "no key, no signature";
    }
    // Not Base64 at all: a protocol error.
    clHost Host;
    Host.SendRaw(std::string(cpDecl) + "<authenticate public_key=\"@@@@\" signature=\"\"/>\n");
    EXPECT_TRUE(Host.ClosedWithoutData());
    // A closed socket looks the same for a refusal and for a protocol error, so the log has to
    // tell them apart.
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: clString::FromBase64(): invalid input"));
}

TEST_F(SessionTest, ReplayedAuthenticateLineRefused)
{
    std::string strLine;
    {
        clHost First;
        // Features 3 has bit 0 set, so the first use opens a sealed session. The key and signature
        // are just as valid the second time; only the reuse differs, so the endpoint must remember
        // it beyond one connection.
        strLine = First.AuthLine(3);
        ASSERT_TRUE(First.Authenticate(strLine, true));
    }
    clHost Replay;
    Replay.SendRaw(strLine);
    EXPECT_TRUE(Replay.ClosedWithoutData());
}

TEST_F(SessionTest, SealedMessagesUseCountersAndSurviveSplitting)
{
    clHost Host;
    ASSERT_TRUE(Host.Open(1));
    // The first message arrives in three pieces, its length field itself split.
    const Bytes Frame = Host.Sealed(clHost::Doc("type=\"keepalive\""), Host.m_uSendCounter++);
    Host.SendRaw(Frame.data(), 2);
    // The pauses give each piece time to arrive by itself, so the endpoint has to continue from a
    // partial read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // These ten bytes are the other half of the length field and the first eight bytes of the
    // body.
    Host.SendRaw(Frame.data() + 2, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Host.SendRaw(Frame.data() + 12, Frame.size() - 12);
    // Replies open only with counters 1, 2, 3 and the endpoint's nonce tail.
    EXPECT_EQ(Attr(Host.RecvMessage(), "result"), "1");
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");

    // The first message again: its counter has passed.
    Host.SendRaw(Frame);
    // The frame was sealed with counter 1, but the endpoint has since opened 1, 2 and 3 and
    // expects 4, so it no longer opens.
    EXPECT_TRUE(Host.ClosedWithoutData());
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: clOrvaneConnection::ReadSealed(): "));
}

TEST_F(SessionTest, SealedLengthOutOfRangeEndsSession)
{
    // 15 is one byte less than a tag, and the third value is one byte over 16 MiB.
    for (uint32_t uLength : {0u, 15u, 16u * 1024u * 1024u + 1u, 0xFFFFFFFFu})
    {
        clHost Host;
        ASSERT_TRUE(Host.Open(1));
        const uint8_t Length[4] = {uint8_t(uLength), uint8_t(uLength >> 8), uint8_t(uLength >> 16),
                                   uint8_t(uLength >> 24)};
        // No body follows, so the endpoint must refuse on the length alone instead of waiting for
        // the bytes it announces.
        Host.SendRaw(Length, 4);
        EXPECT_TRUE(Host.ClosedWithoutData()) << uLength;
        // The number in the text keeps a line logged by an earlier pass from matching.
        EXPECT_TRUE(Log.WaitFor('!', "sealed length " + std::to_string(uLength) + " out of range"))
            << uLength;
    }
}

TEST_F(SessionTest, OverlongControlLineEndsSession)
{
    clHost Host;
    ASSERT_TRUE(Host.Open());
    // Over 1 MiB with no newline: the endpoint has to give up without ever seeing the end of the
    // line.
    Host.SendRaw(std::string(1024 * 1024 + 100, 'x'));
    EXPECT_TRUE(Host.ClosedWithoutData());
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: "));
}

// The listener's thread ends a session (run under ThreadSanitizer).
TEST(SessionThreadTest, ClearedRunFlagOrRequestStopEndsSessionPromptly)
{
    clLogReader Log;
    for (int iVariant = 0; iVariant < 2; iVariant++)
    {
        clHost Host;
        ASSERT_TRUE(Host.Open());
        const auto Begin = std::chrono::steady_clock::now();
        if (iVariant == 0)
            Host.Conn().ClearRunFlag();
        else
            Host.Conn().RequestStop();
        // The host stays silent with its socket open, so only the cleared flag or the stop request
        // can end the session.
        EXPECT_TRUE(Host.ClosedWithoutData(5000)) << iVariant;
        // The clHost destructor calls RequestStop() and Wait() again, so both must accept a
        // repeated call.
        Host.Conn().Wait();
        // About 200 ms; the bound leaves room for a loaded machine under ThreadSanitizer.
        EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::milliseconds(3000)) << iVariant;
    }
}
