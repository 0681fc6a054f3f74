// Both streaming directions over the null engine.

#include "ConnectionFixture.h"

#include "protocol/StreamHeader.h"

using namespace conntest;

namespace
{

Bytes Header(uint32_t uFlags, uint32_t uSize, uint32_t uPosition = 0, uint32_t uMetadata = 0,
             uint32_t uPicture = 0, float fVolume = 0.0f)
{
    Bytes Raw(STREAM_HEADER_SIZE, 0);
    StoreLE32(Raw.data(), uFlags);
    StoreLE32(Raw.data() + 4, uSize);
    StoreLE32(Raw.data() + 8, uPosition);
    StoreLE32(Raw.data() + 12, uMetadata);
    StoreLE32(Raw.data() + 16, uPicture);
    StoreFloat(Raw.data() + 28, fVolume);
    return Raw;
}

struct stTrigger
{
    bool bValid = false;
    uint32_t uStatus = 0;
    float fFill = 0.0f;
};

class StreamingTest : public ::testing::Test
{
protected:
    // Initialises the null engine and starts a stream; the host is then in streaming mode.
    void Begin(clHost& Host, const std::string& strInit, const std::string& strStart)
    {
        ASSERT_TRUE(Host.Open());
        ASSERT_EQ(Attr(Host.Command("type=\"initialize\" version_req=\"6\" " + strInit), "result"), "1");
        ASSERT_EQ(Attr(Host.Command("type=\"start\" " + strStart), "result"), "1");
    }

    stTrigger ReadTrigger(clHost& Host)
    {
        const Bytes Raw = Host.Recv(TRIGGER_PACKET_SIZE);
        stTrigger t;
        if (Raw.size() != TRIGGER_PACKET_SIZE)
            return t;
        t.bValid = true;
        t.uStatus = LoadLE32(Raw.data());
        t.fFill = LoadFloat(Raw.data() + 4);
        EXPECT_EQ(Bytes(Raw.begin() + 8, Raw.end()), Bytes(8, 0));
        return t;
    }

    clLogReader Log;
};

} // namespace

TEST_F(StreamingTest, OutputPcmFillsQueueAndSizeZeroLeavesStreaming)
{
    clHost Host;
    Begin(Host, "", "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"pcm\"");
    EXPECT_TRUE(Log.WaitFor(' ', "output enter streaming mode, version=6"));

    float fLastFill = -1.0f;
    for (int i = 0; i < 3; i++)
    {
        const stTrigger t = ReadTrigger(Host);
        ASSERT_TRUE(t.bValid);
        EXPECT_EQ(t.uStatus, 0u);
        EXPECT_GT(t.fFill, fLastFill);
        fLastFill = t.fFill;
        Host.SendRaw(Header(STREAM_FLAG_DATA, 1024));
        Host.SendRaw(Bytes(1024 * 4, 0x11));
    }
    // 3 blocks of 512 frames in a queue of 22050 frames.
    EXPECT_NEAR(ReadTrigger(Host).fFill, 3.0f * 512 / 22050, 1e-5);

    // A header that carries nothing changes nothing and gets the next trigger.
    Host.SendRaw(Header(0, 0));
    EXPECT_TRUE(ReadTrigger(Host).bValid);

    Host.SendRaw(Header(STREAM_FLAG_DATA, 0));
    EXPECT_TRUE(Log.WaitFor(' ', "output leave streaming mode, version=6"));
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
}

TEST_F(StreamingTest, InvalidPacketSizeReturnsToControlLoopAndStreamingResumes)
{
    clHost Host;
    Begin(Host, "", "rate=\"2822400\" bits=\"1\" channels=\"2\" netbuftime=\"0.5\" stream=\"dsd\"");
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    Host.SendRaw(Header(STREAM_FLAG_DATA, 6));
    EXPECT_TRUE(Log.WaitFor('#', "invalid packet size (6)!"));

    // The mode is kept: the next successful command goes back into streaming mode.
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    Host.SendRaw(Header(STREAM_FLAG_DATA, 8));
    Host.SendRaw(Bytes(8, 0x69));
    const stTrigger t = ReadTrigger(Host);
    ASSERT_TRUE(t.bValid);
    EXPECT_GT(t.fFill, 0.0f);
}

TEST_F(StreamingTest, RecordsAndVolumeAreConsumedWithoutDesynchronising)
{
    clHost Host;
    Begin(Host, "", "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"dop2\"");
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    const uint32_t uAll = STREAM_FLAG_POSITION | STREAM_FLAG_METADATA | STREAM_FLAG_PICTURE;
    Host.SendRaw(Header(uAll, 0, 0, 0, 0));
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    // Data, then the three records, each with its own size: the bytes must be consumed exactly.
    Host.SendRaw(Header(uAll | STREAM_FLAG_DATA | STREAM_FLAG_VOLUME, 8, 3, 5, 70000, -6.0f));
    Host.SendRaw(Bytes(8, 0x69));
    Host.SendRaw(Bytes(3 + 5, 0x7F));
    Host.SendRaw(Bytes(70000, 0xFF));
    stTrigger t = ReadTrigger(Host);
    ASSERT_TRUE(t.bValid);
    EXPECT_GT(t.fFill, 0.0f);
    Host.SendRaw(Header(STREAM_FLAG_VOLUME, 0, 0, 0, 0, -20.0f));
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    Host.SendRaw(Header(STREAM_FLAG_DATA, 0));
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
}

TEST_F(StreamingTest, ShortRecordEndsSession)
{
    clHost Host;
    Begin(Host, "", "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"pcm\"");
    ASSERT_TRUE(ReadTrigger(Host).bValid);
    Host.SendRaw(Header(STREAM_FLAG_METADATA, 0, 0, 100));
    Host.SendRaw(Bytes(10, 0));
    shutdown(Host.m_iFd, iHostShutSend);
    EXPECT_TRUE(Host.ClosedWithoutData());
    EXPECT_TRUE(Log.WaitFor('!', "protocol error: metadata receive failure"));
}

TEST_F(StreamingTest, InputRepliesHeaderAndSilence)
{
    clHost Host;
    Begin(Host, "direction=\"input\"",
          "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"pcm\"");
    EXPECT_TRUE(Log.WaitFor(' ', "input enter streaming mode, version=6"));
    Host.SendRaw(Header(STREAM_FLAG_DATA, 512));
    const Bytes Reply = Host.Recv(32 + 2048);
    ASSERT_EQ(Reply.size(), 32u + 2048u);
    EXPECT_EQ(Reply, Bytes(32 + 2048, 0));
    // Volume alone gets no reply.
    Host.SendRaw(Header(STREAM_FLAG_VOLUME, 0, 0, 0, 0, -3.0f));
    EXPECT_TRUE(Host.Recv(1, 300).empty());
    Host.SendRaw(Header(STREAM_FLAG_DATA, 0));
    EXPECT_TRUE(Log.WaitFor(' ', "input leave streaming mode, version=6"));
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
}

// A host-given size is refused before anything is allocated for it when the queue it must enter
// could not take the block whole (the DoP case once wrapped to an 8-byte word buffer in 32 bits);
// the session goes on. Queues of 0.5 s of 2 channels: 176400 bytes of PCM, 352800 of DSD, 705600 of
// DoP words.
TEST_F(StreamingTest, BlocksLargerThanTheirQueueAreRefusedAndControlLoopAnswers)
{
    struct
    {
        const char* cpStart;
        uint32_t uSize;
        const char* cpBytes;
    } const Cases[] = {
        {"rate=\"44100\" bits=\"32\" stream=\"pcm\"", 44102,
         "176408 queue bytes, larger than the queue of 176400"},
        {"rate=\"44100\" bits=\"32\" stream=\"pcm\"", 0x10000001u,
         "1073741828 queue bytes, larger than the queue of 176400"},
        {"rate=\"2822400\" bits=\"1\" stream=\"dsd\"", 352804,
         "352804 queue bytes, larger than the queue of 352800"},
        {"rate=\"2822400\" bits=\"1\" stream=\"dsd\"", 0x40000004u,
         "1073741828 queue bytes, larger than the queue of 352800"},
        {"rate=\"176400\" bits=\"32\" stream=\"dop\"", 352804,
         "705608 queue bytes, larger than the queue of 705600"},
        {"rate=\"176400\" bits=\"32\" stream=\"dop\"", 0x80000004u,
         "4294967304 queue bytes, larger than the queue of 705600"},
    };
    for (const auto& c : Cases)
    {
        clHost Host;
        Begin(Host, "", std::string("channels=\"2\" netbuftime=\"0.5\" ") + c.cpStart);
        ASSERT_TRUE(ReadTrigger(Host).bValid);
        Host.SendRaw(Header(STREAM_FLAG_DATA, c.uSize));
        EXPECT_TRUE(
            Log.WaitFor('!', std::string("audio data receive error: clOrvaneConnection::ReceiveBlock(): "
                                         "block of ") +
                                 c.cpBytes + " bytes"))
            << c.cpStart << " " << c.uSize;
        EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1") << c.cpStart;
        EXPECT_TRUE(ReadTrigger(Host).bValid) << c.cpStart;
    }

    // A block that fills the queue exactly is taken.
    {
        clHost Host;
        Begin(Host, "", "channels=\"2\" netbuftime=\"0.5\" rate=\"44100\" bits=\"32\" stream=\"pcm\"");
        ASSERT_TRUE(ReadTrigger(Host).bValid);
        Host.SendRaw(Header(STREAM_FLAG_DATA, 44100));
        Host.SendRaw(Bytes(176400, 0x01));
        EXPECT_EQ(ReadTrigger(Host).fFill, 1.0f);
    }

    clHost Host;
    Begin(Host, "direction=\"input\"",
          "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.5\" stream=\"pcm\"");
    Host.SendRaw(Header(STREAM_FLAG_DATA, 0x10000001u));
    EXPECT_TRUE(Log.WaitFor('!', "audio data send error (pcm5): clOrvaneConnection::SendPcm5(): request of "
                                 "1073741828 bytes"));
    // Not even a header went out; the next message is read as a command.
    EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1");
    Host.SendRaw(Header(STREAM_FLAG_DATA, 4));
    EXPECT_EQ(Host.Recv(32 + 16).size(), 48u);
}

// The reply buffer is reused between streams; a request that is not a whole number of frames must
// not hand the host what an earlier stream left in its tail.
TEST_F(StreamingTest, InputTailOfPartialFrameIsFillNotStaleData)
{
    clHost Host;
    Begin(Host, "direction=\"input\"",
          "rate=\"2822400\" bits=\"1\" channels=\"2\" netbuftime=\"0.1\" stream=\"dsd\"");
    Host.SendRaw(Header(STREAM_FLAG_DATA, 20));
    Bytes Reply = Host.Recv(32 + 20);
    ASSERT_EQ(Reply.size(), 52u);
    EXPECT_EQ(Bytes(Reply.begin() + 32, Reply.end()), Bytes(20, 0xAA));
    Host.SendRaw(Header(STREAM_FLAG_DATA, 0));

    ASSERT_EQ(Attr(Host.Command("type=\"start\" rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.1\" "
                                "stream=\"pcm\""),
                   "result"),
              "1");
    Host.SendRaw(Header(STREAM_FLAG_DATA, 5)); // 2 frames and half a frame: the same 20 bytes
    Reply = Host.Recv(32 + 20);
    ASSERT_EQ(Reply.size(), 52u);
    EXPECT_EQ(Bytes(Reply.begin() + 32, Reply.end()), Bytes(20, 0));
}

// A stream left by an error keeps its mode; an initialize that changes the channel count must not
// carry it into a stream sized by the old start and copied by the new engine format (ASan shows the
// over-read; a normal build would queue bytes the host never sent).
TEST_F(StreamingTest, InitializeEndsAStreamModeLeftByAnError)
{
    struct
    {
        const char* cpStart;
        uint32_t uBadSize;
        const char* cpError;
        uint32_t uBlockSize; // data size of an 800-byte block
    } const Cases[] = {
        {"rate=\"44100\" bits=\"32\" stream=\"pcm\"", 0x10000001u, "audio data receive error: ", 200},
        {"rate=\"2822400\" bits=\"1\" stream=\"dsd\"", 6, "invalid packet size (6)!", 800},
        {"rate=\"176400\" bits=\"32\" stream=\"dop\"", 6, "invalid packet size (6)!", 800},
    };
    for (const auto& c : Cases)
    {
        clHost Host;
        Begin(Host, "", std::string("channels=\"2\" netbuftime=\"0.5\" ") + c.cpStart);
        ASSERT_TRUE(ReadTrigger(Host).bValid) << c.cpStart;
        Host.SendRaw(Header(STREAM_FLAG_DATA, c.uBadSize));
        ASSERT_TRUE(Log.WaitFor(c.cpError[0] == 'a' ? '!' : '#', c.cpError)) << c.cpStart;

        ASSERT_EQ(Attr(Host.Command("type=\"initialize\" channels=\"8\""), "result"), "1") << c.cpStart;
        const Bytes Trigger = Host.Recv(TRIGGER_PACKET_SIZE, 300);
        if (!Trigger.empty())
        {
            // Streaming again with the old mode: play the host's part so the fault shows.
            Host.SendRaw(Header(STREAM_FLAG_DATA, c.uBlockSize));
            Host.SendRaw(Bytes(800, 0x69));
            ReadTrigger(Host);
        }
        EXPECT_TRUE(Trigger.empty()) << c.cpStart;
        EXPECT_EQ(Attr(Host.Command("type=\"keepalive\""), "result"), "1") << c.cpStart;
    }
}

// The shutdown reaches a connection thread that waits inside an engine push (run under
// ThreadSanitizer).
class StreamingThreadTest : public StreamingTest
{
};

TEST_F(StreamingThreadTest, RequestStopWhileOutputPushBlocks)
{
    clHost Host;
    // A queue of 441 frames: the second block no longer fits and the null engine never drains it.
    Begin(Host, "", "rate=\"44100\" bits=\"32\" channels=\"2\" netbuftime=\"0.01\" stream=\"pcm\"");
    for (int i = 0; i < 2; i++)
    {
        ASSERT_TRUE(ReadTrigger(Host).bValid) << i;
        Host.SendRaw(Header(STREAM_FLAG_DATA, 441 * 2));
        Host.SendRaw(Bytes(441 * 2 * 4, 0x01));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto Begin = std::chrono::steady_clock::now();
    Host.Conn().RequestStop();
    Host.Conn().Wait();
    // Far below the push's own 10 s time-out, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::milliseconds(4000));
}
