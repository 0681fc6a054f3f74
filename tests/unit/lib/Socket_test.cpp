#include "lib/Socket.h"

#include "lib/Exception.h"
#include "lib/SocketAddr.h"
#include "lib/Win32Socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SystemCodes.h"

// Every socket here talks to 127.0.0.1 or ::1 only.

namespace
{

// Sockets are used while a holder keeps the socket layer started, as in the daemon. One per test, so
// that the holder's own test sees the count it starts from.
class clSocketLayerPerTest : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo& Info) override
    {
        if (std::string(Info.test_suite_name()).rfind("Socket", 0) == 0)
            pHolder = std::make_unique<clWin32Socket>();
    }
    void OnTestEnd(const testing::TestInfo&) override { pHolder.reset(); }
    std::unique_ptr<clWin32Socket> pHolder;
};
const bool bSocketLayerPerTest =
    (testing::UnitTest::GetInstance()->listeners().Append(new clSocketLayerPerTest), true);

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, which wall-clock changes do not affect. The cast cuts off
// fractions, one reason why the lower bounds in the tests lie a little under the timeout.
long long MsSince(Clock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

// X is the type to catch and stands first so that a test can name it while F is deduced. With
// clXSocketError, a plain clXSocket is not caught and fails the test, which makes the type part of
// the check.
template <class X = clXSocket, class F> std::string ThrownText(F&& f)
{
    try
    {
        f();
    }
    catch (const X& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

// Port 0 lets the kernel choose a free port on bind, so parallel runs do not collide. The real
// port then has to be read back with GetSockName. A family other than AF_INET6 gives IPv4.
std::unique_ptr<clSocketAddr> Loopback(int iFamily, uint16_t uPort = 0)
{
    if (iFamily == AF_INET6)
    {
        auto p = std::make_unique<clSocketAddrIPv6>();
        p->Set("::1", uPort);
        return p;
    }
    auto p = std::make_unique<clSocketAddrIPv4>();
    p->Set("127.0.0.1", uPort);
    return p;
}

int IntOption(clSocket::Handle iHandle, int iLevel, int iOption)
{
    // Zeroed: some systems write a boolean option as a single byte.
    int iValue = 0;
    socklen_t iLen = sizeof(iValue);
    EXPECT_EQ(getsockopt(iHandle, iLevel, iOption, reinterpret_cast<char*>(&iValue), &iLen), 0);
    return iValue;
}

// A listening socket on loopback, a client connected to it and the accepted server side.
struct TcpPair
{
    clSocket Listener;
    clSocket Client;
    clSocket Server;
    // Filled by Accept with the address the connection came from.
    std::unique_ptr<clSocketAddr> pPeer;

    explicit TcpPair(int iFamily = AF_INET)
    {
        Listener.Create(iFamily, SOCK_STREAM);
        Listener.SetReUse(true);
        Listener.Bind(*Loopback(iFamily));
        Listener.Listen(3);
        Connect();
        const clSocket::Handle iHandle = Listener.Accept(&pPeer, 2000);
        EXPECT_NE(iHandle, clSocket::kInvalidHandle);
        Server.Attach(iHandle);
    }

    void Connect()
    {
        // The listener was bound to port 0, so its actual address is asked for here.
        const auto pBound = Listener.GetSockName();
        Client.Create(pBound->GetFamily(), SOCK_STREAM);
        EXPECT_EQ(connect(Client.GetHandle(), pBound->GetSockAddr(), pBound->GetSockAddrLen()), 0);
    }

    void Put(const std::string& str)
    {
        EXPECT_EQ(Client.SendAll(str.data(), str.size()), (int64_t)str.size());
    }

    // What the connection still holds for the server, once it has arrived.
    std::string Rest(size_t sizeExpect)
    {
        // RecvExact also returns early when the peer closes, so the count is checked and not just
        // the text.
        std::string str(sizeExpect, '\0');
        EXPECT_EQ(Server.RecvExact(str.data(), sizeExpect, 2000), (int64_t)sizeExpect);
        return str;
    }

    // Sending side closed, so that the server sees the end.
    void EndClient() { shutdown(Client.GetHandle(), SystemCodes::kShutSend); }
};

// Waits until the server side has at least sizeBytes queued, so that a peek sees them together.
void WaitQueued(clSocket& Sock, size_t sizeBytes)
{
    for (int i = 0; i < 200; i++)
    {
        if (SystemCodes::QueuedBytes(Sock.GetHandle()) >= sizeBytes)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "bytes did not arrive";
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Lines

TEST(SocketLineTest, LineAndTheBytesBehindIt)
{
    TcpPair P;
    P.Put("abc\r\nrest");
    // 9 bytes are "abc", CR, LF and "rest". Waiting for all of them makes sure the peek sees bytes
    // behind the line and has a chance to take too many.
    WaitQueued(P.Server, 9);
    clString str;
    // The result counts the text only, without CR and LF.
    EXPECT_EQ(P.Server.PeekRecvLine(str), 3);
    EXPECT_STREQ(str.c_str(), "abc");
    // Exactly 5 bytes left the connection; nothing is held back in the socket object.
    EXPECT_EQ(P.Server.GetBufferedCount(), 0u);
    EXPECT_EQ(P.Rest(4), "rest");
}

TEST(SocketLineTest, TwoLinesInOneSegment)
{
    TcpPair P;
    P.Put("one\ntwo\nthree\n");
    // 4 + 4 + 6 bytes, the three lines with their line feeds.
    WaitQueued(P.Server, 14);
    clString str;
    EXPECT_EQ(P.Server.PeekRecvLine(str), 3);
    EXPECT_STREQ(str.c_str(), "one");
    EXPECT_EQ(P.Server.PeekRecvLine(str), 3);
    EXPECT_STREQ(str.c_str(), "two");
    // A raw receive after a line gets the next line's bytes.
    char sz[7] = {};
    // sz has one byte more than is read, so the zero at its end terminates the text.
    EXPECT_EQ(P.Server.Recv(sz, 6, MSG_WAITALL), 6);
    EXPECT_STREQ(sz, "three\n");
}

TEST(SocketLineTest, TerminatorsEndTheLine)
{
    // NUL, byte 4 and LF each end a line and are consumed with it, while CR is dropped wherever it
    // stands: "a\rb\r\n" reads as "ab". The NUL case passes its length of 5, since a plain literal
    // would stop at the NUL. The byte 4 literal is split in two because c and d would otherwise be
    // read as further hex digits.
    struct
    {
        std::string strSent;
        const char* pszLine;
        std::string strRest;
    } const Cases[] = {
        {std::string("ab\0cd", 5), "ab", "cd"},
        {"ab\x04"
         "cd",
         "ab", "cd"},
        {"ab\ncd", "ab", "cd"},
        {"a\rb\r\ncd", "ab", "cd"},
        {"\ncd", "", "cd"},
    };
    for (const auto& Case : Cases)
    {
        TcpPair P;
        P.Put(Case.strSent);
        WaitQueued(P.Server, Case.strSent.size());
        // Old content shows that the line replaces the string and is not appended, even when the
        // line is empty.
        clString str("old");
        EXPECT_EQ(P.Server.PeekRecvLine(str), (int64_t)std::strlen(Case.pszLine));
        EXPECT_STREQ(str.c_str(), Case.pszLine);
        EXPECT_EQ(P.Rest(Case.strRest.size()), Case.strRest);
    }
}

TEST(SocketLineTest, PeerClosesMidLine)
{
    TcpPair P;
    P.Put("ab");
    P.EndClient();
    clString str;
    // The end of the connection finishes a line like a terminator does, so the partial text is
    // delivered and is not an error.
    EXPECT_EQ(P.Server.PeekRecvLine(str), 2);
    EXPECT_STREQ(str.c_str(), "ab");
    // Closed with nothing pending: length 0.
    EXPECT_EQ(P.Server.PeekRecvLine(str), 0);
    // An empty line also gives length 0, so a caller cannot tell the two apart by the return
    // value.
    EXPECT_EQ(str.Length(), 0u);
}

TEST(SocketLineTest, DeadlineCoversTheWholeLine)
{
    TcpPair P;
    P.Put("partial");
    clString str;
    const auto Start = Clock::now();
    // An unsigned number is a timeout in milliseconds for the whole line; the other form, used
    // below, takes a point in time. Seven bytes have arrived, but without a terminator the call
    // still throws.
    EXPECT_EQ(ThrownText([&] { P.Server.PeekRecvLine(str, 200u); }), "clSocket::PeekRecvLine(): timed out");
    EXPECT_GE(MsSince(Start), 190);
    EXPECT_LT(MsSince(Start), 2000);

    // A line that completes in time is read as usual, and the bytes after it stay.
    TcpPair Q;
    Q.Put("whole line\nnext");
    EXPECT_EQ(Q.Server.PeekRecvLine(str, Clock::now() + std::chrono::seconds(2)), 10);
    EXPECT_STREQ(str.c_str(), "whole line");
    EXPECT_EQ(Q.Rest(4), "next");
}

TEST(SocketLineTest, SendLineAddsOneLineFeedWhenThereIsNone)
{
    // The line feed is added only if the text contains none anywhere, so "a\nb" goes out without
    // one at its end. The returned count includes the added byte: "abc" gives 4.
    struct
    {
        const char* pszText;
        std::string strWire;
    } const Cases[] = {{"abc", "abc\n"}, {"a\nb", "a\nb"}, {"abc\n", "abc\n"}, {"", "\n"}};
    for (const auto& Case : Cases)
    {
        TcpPair P;
        EXPECT_EQ(P.Server.SendLine(Case.pszText), (int64_t)Case.strWire.size());
        // The client asks for 64 bytes. Without the shutdown it would wait the full 2 seconds and
        // throw; with it, RecvExact returns the few bytes sent.
        P.Server.Shutdown();
        std::string strGot(64, '\0');
        const int64_t n = P.Client.RecvExact(strGot.data(), strGot.size(), 2000);
        // Cut to the bytes received, or the zero filler would spoil the comparison.
        strGot.resize(n);
        EXPECT_EQ(strGot, Case.strWire);
    }
}

// A writer thread feeds the line in pieces, so the line is gathered over several peeks.
TEST(SocketLineThreadTest, LineSplitOverSeveralReads)
{
    // The last two pieces separate CR from LF, so the CR has to be dropped although the terminator
    // is not there yet. The LF then arrives together with "after", which must stay in the
    // connection.
    TcpPair P;
    std::thread Writer(
        [&]
        {
            for (const char* psz : {"hel", "lo wo", "rld\r", "\nafter"})
            {
                P.Put(psz);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    clString str;
    // 11 is the length of "hello world", gathered from three pieces.
    EXPECT_EQ(P.Server.PeekRecvLine(str), 11);
    EXPECT_STREQ(str.c_str(), "hello world");
    EXPECT_EQ(P.Rest(5), "after");
    Writer.join();
}

TEST(SocketLineThreadTest, LongLinesUpToTheCap)
{
    struct
    {
        // The cap is inclusive: exactly kMaxLineLength characters fit, and one more is refused.
        size_t sizeLine;
        bool bFits;
    } const Cases[] = {
        {200000, true}, {clSocket::kMaxLineLength, true}, {clSocket::kMaxLineLength + 1, false}};
    for (const auto& Case : Cases)
    {
        TcpPair P;
        const std::string strLine(Case.sizeLine, 'x');
        // Sending needs its own thread, because a line of this size may fill the socket buffers
        // and SendAll would then block until somebody reads.
        std::thread Writer(
            [&]
            {
                P.Put(strLine + "\nz");
                // Closing the sending side is what lets the drain loop below end with a 0.
                P.EndClient();
            });
        clString str;
        if (Case.bFits)
        {
            EXPECT_EQ(P.Server.PeekRecvLine(str), (int64_t)Case.sizeLine);
            EXPECT_EQ(str.Length(), Case.sizeLine);
            EXPECT_EQ(P.Rest(1), "z");
        }
        else
        {
            EXPECT_EQ(ThrownText([&] { P.Server.PeekRecvLine(str); }),
                      "clSocket::PeekRecvLine(): line too long");
            // The session ends on this error; drain so that the writer is never stuck.
            std::vector<char> Drain(65536);
            while (P.Server.Recv(Drain.data(), Drain.size()) > 0)
            {
            }
        }
        Writer.join();
    }
}

// A peer trickling one byte at a time keeps every single wait short, but not the whole line. The
// trickle lasts far longer than the deadline, so a deadline per wait would keep reading until it ends.
TEST(SocketLineThreadTest, TrickledLineMissesTheDeadline)
{
    TcpPair P;
    // Written by this thread and read by the writer, hence atomic.
    std::atomic<bool> bDone = false;
    std::thread Writer(
        [&]
        {
            // 100 bytes at 50 ms apart last about 5 seconds, against a deadline of 250 ms. The
            // 2500 ms limit below lies between the two and so tells a deadline for the line from
            // one that restarts with each byte.
            for (int i = 0; i < 100 && !bDone; i++)
            {
                P.Put("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    clString str;
    const auto Start = Clock::now();
    EXPECT_EQ(ThrownText([&] { P.Server.PeekRecvLine(str, 250u); }), "clSocket::PeekRecvLine(): timed out");
    EXPECT_GE(MsSince(Start), 240);
    EXPECT_LT(MsSince(Start), 2500);
    // Stops the trickle early, so that the join does not wait out the remaining seconds.
    bDone = true;
    Writer.join();
}

// ---------------------------------------------------------------------------------------------------
// Exact reads and complete writes

TEST(SocketExactThreadTest, SplitMessageIsReadWhole)
{
    // 4 + 3 + 3 bytes arrive with pauses between them, so one receive would normally return just
    // "0123"; RecvExact has to go on until it has 10.
    TcpPair P;
    std::thread Writer(
        [&]
        {
            for (const char* psz : {"0123", "456", "789"})
            {
                P.Put(psz);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    char sz[11] = {};
    EXPECT_EQ(P.Server.RecvExact(sz, 10, 2000), 10);
    EXPECT_STREQ(sz, "0123456789");
    Writer.join();

    // Bulk: more than the socket buffers hold, in both directions of the helpers.
    const size_t sizeBulk = 4 << 20;
    std::vector<unsigned char> Out(sizeBulk), In(sizeBulk);
    // i * 7 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern for each 64 KiB
    // block: byte 0 is 0 and byte 65536 is 1, so a lost or swapped block shows in the comparison.
    for (size_t i = 0; i < sizeBulk; i++)
        Out[i] = static_cast<unsigned char>(i * 7 + (i >> 16));
    // Sender and receiver must run at the same time, or SendAll would block on full buffers with
    // nobody reading.
    std::thread Sender([&] { EXPECT_EQ(P.Client.SendAll(Out.data(), Out.size()), (int64_t)sizeBulk); });
    EXPECT_EQ(P.Server.RecvExact(In.data(), In.size(), 10000), (int64_t)sizeBulk);
    Sender.join();
    EXPECT_TRUE(In == Out);
}

TEST(SocketExactTest, ShortOnCloseAndTimeOut)
{
    {
        TcpPair P;
        P.Put("abcd");
        P.EndClient();
        char sz[10];
        // A close before the full length is no error: the caller gets 4 and must compare it with
        // what was asked.
        EXPECT_EQ(P.Server.RecvExact(sz, 10, 2000), 4);
    }
    {
        TcpPair P;
        P.Put("abcd");
        char sz[10];
        const auto Start = Clock::now();
        // Unlike the close above, a timeout throws even though 4 bytes had arrived, so their count
        // is not reported.
        EXPECT_EQ(ThrownText([&] { P.Server.RecvExact(sz, 10, 150); }), "clSocket::RecvExact(): timed out");
        EXPECT_GE(MsSince(Start), 140);
    }
}

// ---------------------------------------------------------------------------------------------------
// The peer's end, seen from another thread

TEST(SocketPeerTest, ClosedPeerIsSeenAndNothingIsTaken)
{
    enum eSeen
    {
        Open,
        Closed,
        // Linux sees the end at once, Windows once the bytes before it are read: either is sound, as
        // the session reads them and meets the end itself.
        Either
    };
    struct stCase
    {
        const char* pszWhat;
        const char* pszSent;
        bool bEnd;
        eSeen Seen;
    } const Cases[] = {
        {"open, nothing pending", "", false, Open},
        {"open, bytes pending", "abc", false, Open},
        {"ended, nothing pending", "", true, Closed},
        {"ended behind pending bytes", "abc", true, Either},
    };
    for (const stCase& c : Cases)
    {
        SCOPED_TRACE(c.pszWhat);
        TcpPair P;
        const std::string strSent = c.pszSent;
        if (!strSent.empty())
        {
            P.Put(strSent);
            WaitQueued(P.Server, strSent.size());
        }
        if (c.bEnd)
            P.EndClient();
        // The end travels behind the bytes: wait for it where it is expected.
        bool bClosed = P.Server.PeerHasClosed();
        for (int i = 0; c.Seen == Closed && !bClosed && i < 200; i++)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bClosed = P.Server.PeerHasClosed();
        }
        if (c.Seen != Either)
        {
            EXPECT_EQ(bClosed, c.Seen == Closed);
        }
        if (!strSent.empty())
        {
            EXPECT_EQ(P.Rest(strSent.size()), strSent);
        }
    }
}

// The session's thread reads its socket while the listener asks whether the host has left: the
// question must never wait for bytes that the session took first.
TEST(SocketPeerThreadTest, CheckNeverWaitsWhileAnotherThreadReads)
{
    TcpPair P;
    constexpr int kBytes = 30;
    std::atomic<bool> bDone{false};
    std::thread Reader(
        [&]
        {
            char c;
            for (int i = 0; i < kBytes; i++)
            {
                if (P.Server.RecvExact(&c, 1, 5000) != 1)
                    break;
            }
            bDone = true;
        });
    std::thread Writer(
        [&]
        {
            for (int i = 0; i < kBytes && !bDone; i++)
            {
                P.Put("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            // A check still waiting for a byte is let go by the end (and then says the host left).
            for (int i = 0; i < 100 && !bDone; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            P.EndClient();
        });
    int iSlow = 0;
    const auto Start = Clock::now();
    while (!bDone && MsSince(Start) < 10000)
    {
        const auto Call = Clock::now();
        EXPECT_FALSE(P.Server.PeerHasClosed());
        // A call that waited for the next byte took about the writer's pause.
        if (MsSince(Call) >= 30)
            iSlow++;
    }
    Writer.join();
    Reader.join();
    EXPECT_TRUE(bDone);
    EXPECT_LE(iSlow, 2);
}

// ---------------------------------------------------------------------------------------------------
// Waits

TEST(SocketWaitTest, ReadinessAndTimeOut)
{
    TcpPair P;
    auto Start = Clock::now();
    // Running out of time is a normal result of a wait and gives false, not an exception.
    EXPECT_FALSE(P.Server.WaitRead(150));
    EXPECT_GE(MsSince(Start), 140);
    EXPECT_LT(MsSince(Start), 3000);
    // Nothing has been sent from this side, so there is room to write at once.
    EXPECT_TRUE(P.Server.WaitWrite(1000));

    P.Put("x");
    EXPECT_TRUE(P.Server.WaitRead(2000));
    char c;
    // Takes the byte out, so that the next wait can only be satisfied by the close.
    EXPECT_EQ(P.Server.Read(&c, 1), 1);

    // A closed peer is readable, and the read then returns 0.
    P.EndClient();
    EXPECT_TRUE(P.Server.WaitRead(2000));
    EXPECT_EQ(P.Server.Read(&c, 1), 0);

    // A default-constructed socket holds the invalid handle. Waiting on it throws, and each
    // message names the method that was called.
    clSocket Invalid;
    EXPECT_EQ(ThrownText([&] { Invalid.WaitRead(10); }), "clSocket::WaitRead(): invalid handle");
    EXPECT_EQ(ThrownText([&] { Invalid.WaitWrite(10); }), "clSocket::WaitWrite(): invalid handle");
}

TEST(SocketWaitTest, UrgentDataIsASocketError)
{
    TcpPair P;
    ASSERT_EQ(send(P.Client.GetHandle(), "!", 1, MSG_OOB), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ThrownText<clXSocketError>([&] { P.Server.WaitRead(1000); }),
              "clSocket::WaitRead(): socket error");
    const clSocket::Handle iHandle = P.Server.GetHandle();
    EXPECT_EQ(ThrownText<clXSocketError>([&] { clSocketOp::WaitRead(&iHandle, 1, 1000); }),
              "clSocket::WaitRead(): socket error");
}

TEST(SocketWaitTest, WaitOverSeveralSocketsGivesABitMask)
{
    TcpPair A, B;
    const clSocket::Handle a = A.Server.GetHandle(), b = B.Server.GetHandle();
    EXPECT_EQ(ThrownText([&] { clSocketOp::WaitRead(nullptr, 1, 10); }),
              "clSocketOp::WaitRead(): ipSockH == NULL");

    const clSocket::Handle Idle[] = {a, b, clSocket::kInvalidHandle};
    const auto Start = Clock::now();
    EXPECT_EQ(clSocketOp::WaitRead(Idle, 3, 100), 0u);
    EXPECT_GE(MsSince(Start), 90);

    A.Put("x");
    ASSERT_TRUE(A.Server.WaitRead(2000));
    // The same handle twice is waited on once and reported at both positions; invalid ones are skipped.
    const clSocket::Handle Twice[] = {a, b, a, clSocket::kInvalidHandle};
    EXPECT_EQ(clSocketOp::WaitRead(Twice, 4, 1000), 0b101u);

    // Bit k is taken modulo 32.
    std::vector<clSocket::Handle> Many(34, clSocket::kInvalidHandle);
    Many[33] = a;
    Many[4] = b;
    EXPECT_EQ(clSocketOp::WaitRead(Many.data(), Many.size(), 1000), 1u << 1);

    B.EndClient();
    ASSERT_TRUE(B.Server.WaitRead(2000));
    EXPECT_EQ(clSocketOp::WaitRead(Twice, 4, 1000), 0b111u);
}

// ---------------------------------------------------------------------------------------------------
// Accept

TEST(SocketAcceptTest, PeerAddressOfBothFamilies)
{
    for (const int iFamily : {AF_INET, AF_INET6})
    {
        TcpPair P(iFamily);
        ASSERT_TRUE(P.pPeer);
        const auto pClientAddr = P.Client.GetSockName();
        // The peer reported by Accept has to be the client's own local address, including the port
        // the kernel gave it.
        EXPECT_STREQ(P.pPeer->AsStringWithPort().c_str(), pClientAddr->AsStringWithPort().c_str());
        EXPECT_STREQ(P.pPeer->GetFamilyName(), iFamily == AF_INET ? "ipv4" : "ipv6");
        EXPECT_EQ(P.Server.IsIPv6(), iFamily == AF_INET6);
    }
}

TEST(SocketAcceptTest, WithoutWaitingAndOnTimeOut)
{
    // The constructor has already accepted the only connection, so the listener's queue is empty.
    TcpPair P;
    // Nothing pending: a wait that runs out gives the invalid handle.
    EXPECT_EQ(P.Listener.Accept(nullptr, 100), clSocket::kInvalidHandle);

    // A pending connection is taken at once, without a wait and without an address object.
    clSocket Second;
    const auto pBound = P.Listener.GetSockName();
    Second.Create(AF_INET, SOCK_STREAM);
    ASSERT_EQ(connect(Second.GetHandle(), pBound->GetSockAddr(), pBound->GetSockAddrLen()), 0);
    // A listener is readable when a connection is waiting; after this, Accept with a timeout of 0
    // has something to take.
    ASSERT_TRUE(P.Listener.WaitRead(2000));
    // The socket object is built directly from the accepted handle.
    clSocket Accepted(P.Listener.Accept(nullptr, 0));
    EXPECT_TRUE(Accepted.IsValid());
    ASSERT_EQ(Second.SendAll("hi", 2), 2);
    char sz[3] = {};
    EXPECT_EQ(Accepted.RecvExact(sz, 2, 2000), 2);
    EXPECT_STREQ(sz, "hi");

    clSocket Invalid;
    // Accept waits through WaitRead and puts its own name in front of that message, so both calls
    // appear in the text.
    EXPECT_EQ(ThrownText([&] { Invalid.Accept(nullptr, 10); }),
              "clSocket::Accept(): clSocket::WaitRead(): invalid handle");
}

// ---------------------------------------------------------------------------------------------------
// Options

TEST(SocketOptionTest, NagleReUseKeepAlive)
{
    TcpPair P;
    P.Server.SetNagle(false);
    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
    P.Server.SetNagle(true);
    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_TCP, TCP_NODELAY), 0);
    P.Server.SetReUse(true);
    EXPECT_EQ(IntOption(P.Server.GetHandle(), SOL_SOCKET, SO_REUSEADDR), 1);

    P.Server.SetKeepAlive(true);
    EXPECT_EQ(IntOption(P.Server.GetHandle(), SOL_SOCKET, SO_KEEPALIVE), 1);
    try
    {
        P.Server.SetKeepAliveCount(3);
        P.Server.SetKeepAliveInterval(10);
        EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_TCP, TCP_KEEPCNT), 3);
        EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
    }
    catch (const clXSocket& e)
    {
        // Only a system without these options may refuse them, and then with that code.
        EXPECT_EQ(e.GetCode(), SystemCodes::kKeepAliveTuningRefused) << e.what();
    }
}

TEST(SocketOptionTest, FailuresNameLevelAndOptionAndKeepTheCode)
{
    clSocket Udp;
    Udp.Create(AF_INET, SOCK_DGRAM);
    try
    {
        Udp.SetOption(SOL_SOCKET, 9999, 1);
        ADD_FAILURE() << "nothing thrown";
    }
    catch (const clXSocket& e)
    {
        const std::string strLevel = std::to_string(SOL_SOCKET);
        EXPECT_EQ(std::string(e.what()).rfind(
                      "clSocket::SetOption(): setsockopt(..., " + strLevel + ",9999, ...): ", 0),
                  0u)
            << e.what();
        EXPECT_NE(e.GetCode(), 0);
    }
    // The no-delay option does not exist for datagrams; the prefix goes in front, the code stays.
    try
    {
        Udp.SetNagle(false);
        ADD_FAILURE() << "nothing thrown";
    }
    catch (const clXSocket& e)
    {
        const std::string str = e.what();
        EXPECT_EQ(str.rfind("clSocket::SetNagle(): clSocket::SetOption(): setsockopt(..., 6,1, ...): ", 0),
                  0u)
            << str;
        EXPECT_NE(e.GetCode(), 0);
        EXPECT_EQ(str.find(": ", str.find("...)") + 5), std::string::npos) << "system text appended twice";
    }
}

TEST(SocketOptionTest, AudioVideoQualityOfService)
{
    for (const int iFamily : {AF_INET, AF_INET6})
    {
        SCOPED_TRACE(iFamily);
        TcpPair P(iFamily);
        EXPECT_EQ(P.Server.GetFlowId(), 0u);
        if (P.Server.GetQoSHandle() != 0)
        {
            ASSERT_TRUE(P.Server.SetAudioVideoQoS());
            const uint32_t uFlow = P.Server.GetFlowId();
            EXPECT_NE(uFlow, 0u);
            if (SystemCodes::kQoSMarksTheSocket)
            {
                if (iFamily == AF_INET)
                    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_IP, IP_TOS), 0xA0);
                else
                    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_IPV6, IPV6_TCLASS), 0xA0);
            }
            if (SystemCodes::kHasSocketPriority)
            {
                EXPECT_EQ(IntOption(P.Server.GetHandle(), SOL_SOCKET, SystemCodes::kSocketPriority), 5);
            }
            // The second call sets the traffic type of the flow it already has.
            EXPECT_TRUE(P.Server.SetAudioVideoQoS());
            EXPECT_EQ(P.Server.GetFlowId(), uFlow);
        }
        else
        {
            // No quality-of-service subsystem (wine has none): the socket itself is marked, no flow.
            ASSERT_TRUE(SystemCodes::kQoSMayBeMissing);
            if (P.Server.SetAudioVideoQoS())
            {
                if (iFamily == AF_INET)
                    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_IP, IP_TOS), 0xA0);
                else
                    EXPECT_EQ(IntOption(P.Server.GetHandle(), IPPROTO_IPV6, IPV6_TCLASS), 0xA0);
            }
            else
            {
                EXPECT_EQ(iFamily, AF_INET6) << "IPv4 marking refused";
            }
            EXPECT_EQ(P.Server.GetFlowId(), 0u);
        }

        P.Server.Close();
        EXPECT_EQ(P.Server.GetQoSHandle(), 0u);
        EXPECT_EQ(P.Server.GetFlowId(), 0u);
        EXPECT_FALSE(P.Server.SetAudioVideoQoS());
    }
}

// ---------------------------------------------------------------------------------------------------
// Handles

TEST(SocketHandleTest, OwnershipCloseAndDuplicates)
{
    clSocket::Handle iHandle;
    {
        clSocket Sock;
        Sock.Create(AF_INET, SOCK_DGRAM);
        iHandle = Sock.GetHandle();
        EXPECT_TRUE(Sock.IsValid());
        EXPECT_TRUE(SystemCodes::HandleOpen(iHandle));
    }
    // Destruction closed the owned handle.
    EXPECT_FALSE(SystemCodes::HandleOpen(iHandle));

    TcpPair P;
    clSocket Copy;
    Copy = P.Server;
    ASSERT_TRUE(Copy.IsValid());
    EXPECT_NE(Copy.GetHandle(), P.Server.GetHandle());
    if (P.Server.GetQoSHandle() != 0)
    {
        EXPECT_NE(Copy.GetQoSHandle(), P.Server.GetQoSHandle());
    }
    // The duplicate still reaches the peer after the original is closed.
    P.Server.Close();
    EXPECT_FALSE(P.Server.IsValid());
    P.Server.Close();
    EXPECT_EQ(Copy.SendLine("dup"), 4);
    char sz[5] = {};
    EXPECT_EQ(P.Client.RecvExact(sz, 4, 2000), 4);
    EXPECT_STREQ(sz, "dup\n");

    // Assigning an invalid socket closes the current handle and leaves the target invalid.
    const clSocket::Handle iCopy = Copy.GetHandle();
    Copy = clSocket();
    EXPECT_FALSE(Copy.IsValid());
    EXPECT_FALSE(SystemCodes::HandleOpen(iCopy));

    // A handle that is not a socket has no local address.
    SystemCodes::clNotASocket Other;
    clSocket NotASocket;
    EXPECT_EQ(ThrownText([&] { NotASocket.Attach(Other.hHandle); })
                  .rfind("clSocket::GetSockName(): getsockname(): ", 0),
              0u);
}

TEST(SocketHandleTest, CreateBindListenFailures)
{
    clSocket Sock;
    // -1 is no address family, so the system call itself fails. Only the prefix is compared, as
    // the text behind it comes from the system.
    EXPECT_EQ(ThrownText([&] { Sock.Create(-1, SOCK_STREAM); }).rfind("clSocket::Create(): socket(): ", 0),
              0u);

    TcpPair P;
    clSocket Second;
    Second.Create(AF_INET, SOCK_STREAM);
    // The listener of P is still open on this address, and Second has not asked for address reuse,
    // so the bind is refused.
    const auto pBound = P.Listener.GetSockName();
    EXPECT_EQ(ThrownText([&] { Second.Bind(*pBound); }).rfind("clSocket::Bind(): bind(): ", 0), 0u);
    clSocket Udp;
    Udp.Create(AF_INET, SOCK_DGRAM);
    // Datagram sockets have no connections to queue, so listen fails on them.
    EXPECT_EQ(ThrownText([&] { Udp.Listen(3); }).rfind("clSocket::Listen(): listen(): ", 0), 0u);
}

TEST(SocketHandleThreadTest, ShutdownReleasesABlockedReceive)
{
    if (!SystemCodes::kShutdownWakesABlockedReceive)
        GTEST_SKIP() << "this system leaves a blocked receive waiting after shutdown";
    TcpPair P;
    int64_t iGot = -1;
    std::thread Reader(
        [&]
        {
            char c;
            iGot = P.Server.Recv(&c, 1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    P.Server.Shutdown();
    Reader.join();
    EXPECT_EQ(iGot, 0);

    // A datagram socket has nothing connected; that is not an error.
    clSocket Udp;
    Udp.Create(AF_INET, SOCK_DGRAM);
    EXPECT_NO_THROW(Udp.Shutdown());
    clSocket Invalid;
    EXPECT_NO_THROW(Invalid.Shutdown());
}

// ---------------------------------------------------------------------------------------------------
// Datagrams

TEST(SocketDatagramTest, SendToAndRecvFromWithTheSender)
{
    for (const int iFamily : {AF_INET, AF_INET6})
    {
        clSocket Receiver, Sender;
        Receiver.Create(iFamily, SOCK_DGRAM);
        if (iFamily == AF_INET6)
        {
            Receiver.SetIPv6Only(true);
            EXPECT_EQ(IntOption(Receiver.GetHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }
        Receiver.SetMulticastLoop(true);
        Receiver.Bind(*Loopback(iFamily));
        Sender.Create(iFamily, SOCK_DGRAM);
        Sender.Bind(*Loopback(iFamily));

        const auto pTo = Receiver.GetSockName();
        const char szMsg[] = "<x><discover>network audio</discover></x>";
        EXPECT_EQ(Sender.SendTo(szMsg, sizeof(szMsg), *pTo), (int64_t)sizeof(szMsg));

        ASSERT_TRUE(Receiver.WaitRead(2000));
        char Buf[128] = {};
        sockaddr_storage From;
        socklen_t iFromLen = sizeof(From);
        EXPECT_EQ(Receiver.RecvFrom(Buf, sizeof(Buf) - 1, reinterpret_cast<sockaddr*>(&From), &iFromLen),
                  (int64_t)sizeof(szMsg));
        EXPECT_STREQ(Buf, szMsg);
        EXPECT_STREQ(
            clSocketAddrDetect::Get(reinterpret_cast<sockaddr*>(&From), iFromLen)->AsStringWithPort().c_str(),
            Sender.GetSockName()->AsStringWithPort().c_str());
    }
    clSocket Udp;
    Udp.Create(AF_INET, SOCK_DGRAM);
    char c;
    ASSERT_TRUE(SystemCodes::MakeNonBlocking(Udp.GetHandle()));
    EXPECT_EQ(ThrownText([&] { Udp.RecvFrom(&c, 1, nullptr, nullptr); })
                  .rfind("clSocket::RecvFrom(): recvfrom(): ", 0),
              0u);
    // A family the socket cannot reach.
    EXPECT_EQ(ThrownText([&] { Udp.SendTo("x", 1, *Loopback(AF_INET6, 9)); })
                  .rfind("clSocket::SendTo(): sendto(): ", 0),
              0u);
}
