// The ALSA test device through alsa-lib, as an engine uses it.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be opened comes back as an empty vector, the same as an empty
// file. The comparisons below still catch that, because they compare against data that is not
// empty.
Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The file is created or truncated. With empty data it still comes into being with zero length,
// which is how the tests make the marker files for present_file and busy_file.
void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A counting pattern whose bytes differ between neighbours, so that a slip, a doubling or a byte
// swap shows.
Bytes Pattern(size_t bytes, uint32_t seed = 1)
{
    Bytes b(bytes);
    uint32_t x = seed;
    for (size_t i = 0; i < bytes; ++i)
    {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run and for
        // each length. The low bits of such a generator repeat quickly, hence the byte from bits
        // 16 to 23. Mixing in the index makes a shifted copy differ even more. With seed 1 the
        // first two bytes are 198 ^ 0 = 198 and 126 ^ 1 = 127.
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>((x >> 16) ^ i);
    }
    return b;
}

// One test's ALSA configuration, loaded from text into a private tree (no global state).
class clAlsaConf
{
public:
    // The text becomes a tree in three steps: wrap it as an ALSA input, create an empty top node,
    // then parse into it. On a syntax error the text itself is printed with the failure.
    clAlsaConf(const std::string& dir, const std::string& pcms) : m_dir(dir)
    {
        // The pcm_type entry tells alsa-lib which shared object implements "type orvane_test".
        // Without it the definitions in pcms would name a type the private tree does not know.
        std::string text = "pcm_type.orvane_test { lib \"" ORVANE_TESTDEV_SO "\" }\n" + pcms;
        snd_input_t* in = nullptr;
        EXPECT_EQ(0, snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())));
        EXPECT_EQ(0, snd_config_top(&m_top));
        EXPECT_EQ(0, snd_config_load(m_top, in)) << text;
        snd_input_close(in);
    }
    // Handles opened from this tree are closed before it goes. The fixture closes its handles in
    // TearDown, while m_conf is destroyed later with the fixture object.
    ~clAlsaConf() { snd_config_delete(m_top); }
    // The name is looked up in m_top alone, so the ALSA configuration of the machine or user plays
    // no part. Mode 0 opens the PCM in blocking mode, so a write to a full buffer or a read from
    // an empty one waits. Returns 0 or a negative error code.
    int Open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK)
    {
        return snd_pcm_open_lconf(pcm, name, stream, 0, m_top);
    }

private:
    std::string m_dir;
    snd_config_t* m_top = nullptr;
};

// Narrows the full configuration space one parameter at a time and installs the result. The first
// error skips the remaining steps and is returned, so a caller sees -EINVAL whether a constraint
// or the final call refused. A period of 0 leaves both period and buffer size to alsa-lib;
// otherwise the buffer is period * periods frames, 441 * 4 = 1764 for example.
int SetParams(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned rate, unsigned channels,
              snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED, snd_pcm_uframes_t period = 0,
              unsigned periods = 4)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(pcm, hw, access);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm, hw, format);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    // The last argument 0 asks for exactly this rate. A nearby rate counts as an error instead of
    // being accepted silently.
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    if (err >= 0 && period)
        err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
    if (err >= 0 && period)
        err = snd_pcm_hw_params_set_periods(pcm, hw, periods, 0);
    // On success this also prepares the stream, so callers can write or start straight away
    // without calling snd_pcm_prepare.
    if (err >= 0)
        err = snd_pcm_hw_params(pcm, hw);
    return err;
}

// Gives each test its own directory, configuration and list of open handles. A test calls UseConf
// before Open, and builds the paths inside its configuration with Path, which needs the directory
// from SetUp.
class AlsaTestDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/alsa-testdev-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
    }
    void TearDown() override
    {
        // Handles that a test left open, for instance when an ASSERT returned early, are closed
        // before the directory goes, so the device is finished with its output, log and lock files
        // by then.
        for (snd_pcm_t* p : m_open)
            snd_pcm_close(p);
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    // Replaces and frees the tree of an earlier call. Tests that call this in a loop close their
    // handle first.
    void UseConf(const std::string& pcms) { m_conf = std::make_unique<clAlsaConf>(m_dir, pcms); }
    // Expects success and records the handle for TearDown. Where an error is the expected answer,
    // tests call m_conf->Open directly, since this method would report it as a failure.
    snd_pcm_t* Open(const char* name, snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK)
    {
        snd_pcm_t* pcm = nullptr;
        int err = m_conf->Open(&pcm, name, stream);
        EXPECT_EQ(0, err) << snd_strerror(err);
        if (pcm)
            m_open.push_back(pcm);
        return pcm;
    }
    void Close(snd_pcm_t* pcm)
    {
        // Dropped from the list first, otherwise TearDown would close the same handle a second
        // time.
        std::erase(m_open, pcm);
        snd_pcm_close(pcm);
    }
    // Works only for a configuration whose log option names dev.log in the test directory. Without
    // such a file the result is an empty string, and searches in it fail.
    std::string Log() const
    {
        Bytes b = ReadFile(Path("dev.log"));
        return std::string(b.begin(), b.end());
    }

    std::string m_dir;
    std::unique_ptr<clAlsaConf> m_conf;
    std::vector<snd_pcm_t*> m_open;
};

// Writes data through the given access in chunks of the given sizes (cycled); returns the first
// error or the frames written.
snd_pcm_sframes_t WriteAll(snd_pcm_t* pcm, const Bytes& data, size_t frameBytes, bool mmap,
                           const std::vector<snd_pcm_uframes_t>& chunks)
{
    // Counts whole frames only; trailing bytes that do not fill a frame are not written.
    const snd_pcm_uframes_t total = data.size() / frameBytes;
    snd_pcm_uframes_t done = 0;
    // The turn limit keeps a stuck device from hanging the test. When it is reached, the returned
    // count is short of the total and the caller's comparison fails.
    for (size_t i = 0; done < total && i < 1'000'000; ++i)
    {
        // Chunk sizes repeat in order and the last one is cut to what remains. With {1, 7, 444}
        // and 10 frames the wants are 1, 7 and 2.
        snd_pcm_uframes_t want = std::min(chunks[i % chunks.size()], total - done);
        if (!mmap)
        {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data() + done * frameBytes, want);
            if (n < 0)
                return n;
            // Advances by what was accepted, not by what was asked for, so a short write continues
            // at the right frame.
            done += static_cast<snd_pcm_uframes_t>(n);
            continue;
        }
        // Brings the device position up to date, which snd_pcm_mmap_begin does not do by itself.
        // An xrun or a vanished device also shows up here as a negative value.
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0)
            return avail;
        if (avail == 0)
        {
            // Committing mapped frames does not start a stream, unlike snd_pcm_writei, which
            // starts it at the start threshold. A full buffer in the PREPARED state would
            // therefore never drain, and waiting on it would be useless, so the stream is started
            // by hand. Once it runs, a full buffer only needs a wait. A wait that times out
            // returns 0 and just leads to another turn.
            if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
            {
                if (int err = snd_pcm_start(pcm); err < 0)
                    return err;
            }
            else if (int err = snd_pcm_wait(pcm, 1000); err < 0)
                return err;
            continue;
        }
        const snd_pcm_channel_area_t* areas;
        // Here frames is a request. snd_pcm_mmap_begin lowers it to what lies in one piece before
        // the end of the ring buffer, so a chunk that crosses the end takes two turns of the outer
        // loop.
        snd_pcm_uframes_t offset, frames = std::min<snd_pcm_uframes_t>(want, avail);
        if (int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames); err < 0)
            return err;
        // Both first and step are counted in bits, hence the division by 8. In an interleaved
        // layout the area of channel 0 reaches all channels, and step is one whole frame: for
        // stereo S16_LE it is 32 bits, so offset 10 lies 10 * 32 / 8 = 40 bytes in.
        uint8_t* dst = static_cast<uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
        std::memcpy(dst, data.data() + done * frameBytes, frames * frameBytes);
        snd_pcm_sframes_t n = snd_pcm_mmap_commit(pcm, offset, frames);
        if (n < 0)
            return n;
        done += static_cast<snd_pcm_uframes_t>(n);
    }
    return static_cast<snd_pcm_sframes_t>(done);
}

// Reads frames through the given access; returns the bytes read (up to the first error in err).
Bytes ReadAll(snd_pcm_t* pcm, snd_pcm_uframes_t total, size_t frameBytes, bool mmap, snd_pcm_uframes_t chunk,
              int& err)
{
    Bytes out;
    err = 0;
    // The explicit start matters for mapped access, where nothing else would start the capture and
    // avail would stay at 0. The stream must be prepared, as SetParams leaves it.
    if ((err = snd_pcm_start(pcm)) < 0)
        return out;
    std::vector<uint8_t> buf(chunk * frameBytes);
    for (int i = 0; out.size() < total * frameBytes && i < 1'000'000; ++i)
    {
        // The final request is cut so that no more than total frames are read: for 4000 frames in
        // chunks of 333, twelve full chunks give 3996 and the last asks for 4.
        snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(chunk, total - out.size() / frameBytes);
        if (!mmap)
        {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), want);
            if (n < 0)
            {
                err = static_cast<int>(n);
                return out;
            }
            // Only the n frames delivered are appended; the rest of buf may hold bytes from an
            // earlier turn.
            out.insert(out.end(), buf.begin(), buf.begin() + n * frameBytes);
            continue;
        }
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0)
        {
            err = static_cast<int>(avail);
            return out;
        }
        if (avail == 0)
        {
            // A timeout gives 0 and a wake gives 1, and neither is an error. The positive value
            // left in err is overwritten by a later snd_pcm_mmap_begin before the function can
            // return successfully.
            if ((err = snd_pcm_wait(pcm, 1000)) < 0)
                return out;
            continue;
        }
        // Everything avail_update announced, in as many pieces as the buffer's end makes.
        for (snd_pcm_uframes_t left = std::min<snd_pcm_uframes_t>(want, avail); left > 0;)
        {
            const snd_pcm_channel_area_t* areas;
            // The call shortens frames at the end of the ring, and the next turn goes on from its
            // beginning. With a buffer of 1920 frames and chunks of 333, the sixth chunk starts at
            // offset 1665 and splits into 255 and 78 frames.
            snd_pcm_uframes_t offset, frames = left;
            if ((err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames)) < 0)
                return out;
            const uint8_t* src =
                static_cast<const uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
            // Copied before the commit, because the commit hands the area back to the device,
            // which may fill it again.
            out.insert(out.end(), src, src + frames * frameBytes);
            if (snd_pcm_sframes_t n = snd_pcm_mmap_commit(pcm, offset, frames); n < 0)
            {
                err = static_cast<int>(n);
                return out;
            }
            left -= frames;
        }
    }
    return out;
}

// The closing brace is left out on purpose: Dac adds further options and then closes the block.
// The refuse rules name a format and a rate, or with "*" and "/8" any format at that rate with
// eight channels.
const char* kDac = R"(
pcm.dac {
  type orvane_test
  playback 1
  capture 1
  rates [ 44100 48000 88200 96000 176400 192000 352800 384000 705600 768000 ]
  formats [ S16_LE S24_3LE S24_LE S32_LE FLOAT_LE DSD_U32_BE ]
  channels_min 2
  channels_max 8
  refuse [ "S16_LE@384000" "DSD_U32_BE@705600" "*@768000/8" ]
  pace "max"
)";

std::string Dac(const std::string& extra)
{
    return std::string(kDac) + extra + "\n}\n";
}

TEST_F(AlsaTestDevice, ConstraintCallsAnswerExactlyTheDeclaredLists)
{
    // Both settings run against the same expectations. Only the answer for mapped access may
    // differ between them.
    for (bool mmap : {false, true})
    {
        SCOPED_TRACE(mmap ? "mmap 1" : "mmap 0");
        UseConf(Dac(mmap ? "mmap 1" : "mmap 0"));
        snd_pcm_t* pcm = Open("dac");
        ASSERT_NE(nullptr, pcm);
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_LE(0, snd_pcm_hw_params_any(pcm, hw));
        const std::vector<int> formats{SND_PCM_FORMAT_S16_LE,   SND_PCM_FORMAT_S24_3LE,
                                       SND_PCM_FORMAT_S24_LE,   SND_PCM_FORMAT_S32_LE,
                                       SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_DSD_U32_BE};
        // The test_ calls ask whether a value is still possible without narrowing hw, so one
        // parameter set serves all the loops below. Going through the whole enum range also proves
        // that no undeclared format is offered.
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
        {
            bool declared = std::find(formats.begin(), formats.end(), f) != formats.end();
            EXPECT_EQ(declared, snd_pcm_hw_params_test_format(pcm, hw, static_cast<snd_pcm_format_t>(f)) == 0)
                << snd_pcm_format_name(static_cast<snd_pcm_format_t>(f));
        }
        const std::vector<unsigned> rates{44100,  48000,  88200,  96000,  176400,
                                          192000, 352800, 384000, 705600, 768000};
        // Values between the declared ones, such as 44101 and 50000, show that the rates are
        // offered as a list and not as a range from 44100 to 768000.
        for (unsigned r : {8000u, 22050u, 32000u, 44100u, 44101u, 48000u, 50000u, 88200u, 96000u, 176400u,
                           192000u, 200000u, 352800u, 384000u, 705600u, 768000u, 1536000u})
        {
            bool declared = std::find(rates.begin(), rates.end(), r) != rates.end();
            EXPECT_EQ(declared, snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0) << r;
        }
        for (unsigned c = 1; c <= 10; ++c)
            EXPECT_EQ(c >= 2 && c <= 8, snd_pcm_hw_params_test_channels(pcm, hw, c) == 0) << c;
        EXPECT_EQ(0, snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED));
        EXPECT_EQ(mmap, snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) == 0);
        EXPECT_NE(0, snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED));
        Close(pcm);
    }
}

TEST_F(AlsaTestDevice, RefusedCombinationsFailAtHwParamsOnly)
{
    UseConf(Dac("log \"" + Path("dev.log") + "\""));
    // Pairs each refused combination with near neighbours that pass. S16_LE fails at 384000 but
    // not at 352800, and 768000 fails with 8 channels but not with 6, so a rule that matches too
    // widely is caught as well.
    struct
    {
        snd_pcm_format_t format;
        unsigned rate, channels;
        bool refused;
    } cases[] = {
        {SND_PCM_FORMAT_S16_LE, 384000, 2, true},      {SND_PCM_FORMAT_S16_LE, 352800, 2, false},
        {SND_PCM_FORMAT_S24_3LE, 384000, 2, false},    {SND_PCM_FORMAT_DSD_U32_BE, 705600, 2, true},
        {SND_PCM_FORMAT_DSD_U32_BE, 352800, 2, false}, {SND_PCM_FORMAT_S32_LE, 768000, 8, true},
        {SND_PCM_FORMAT_FLOAT_LE, 768000, 8, true},    {SND_PCM_FORMAT_S32_LE, 768000, 6, false},
    };
    snd_pcm_t* pcm = Open("dac");
    ASSERT_NE(nullptr, pcm);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(snd_pcm_format_name(c.format)) + "@" + std::to_string(c.rate) + "/" +
                     std::to_string(c.channels));
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_LE(0, snd_pcm_hw_params_any(pcm, hw));
        // The constraint calls cannot see the rule.
        EXPECT_EQ(0, snd_pcm_hw_params_test_format(pcm, hw, c.format));
        // Format and rate are asked separately, each against the full space. S16_LE and 384000 are
        // both possible on their own, and only the pair is refused, when SetParams installs it.
        EXPECT_EQ(0, snd_pcm_hw_params_test_rate(pcm, hw, c.rate, 0));
        // The same handle takes the next combination after a refusal.
        EXPECT_EQ(c.refused ? -EINVAL : 0, SetParams(pcm, c.format, c.rate, c.channels));
    }
    // The handle is still open here, so the lines must reach the file as they happen and not just
    // at close.
    std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find("hw_params name=dac stream=playback access=RW_INTERLEAVED format=S16_LE "
                       "rate=384000 channels=2"));
    EXPECT_NE(std::string::npos, log.find("format=DSD_U32_BE rate=705600 channels=2 period="));
    EXPECT_NE(std::string::npos, log.find("error=EINVAL\n"));
}

TEST_F(AlsaTestDevice, OpenFailsLikeAMissingOrBusyDevice)
{
    const std::string present = Path("present"), busy = Path("busy"), lock = Path("lock");
    // In "typo" the key is rate where the other definitions have rates, and "badfmt" lists a name
    // that is no format. Both must make the open fail instead of being ignored.
    UseConf("pcm.play { type orvane_test playback 1 capture 0 }\n"
            "pcm.rec { type orvane_test playback 0 capture 1 }\n"
            "pcm.gone { type orvane_test present_file \"" +
            present +
            "\" }\n"
            "pcm.busy { type orvane_test busy_file \"" +
            busy +
            "\" }\n"
            "pcm.excl { type orvane_test lock_file \"" +
            lock +
            "\" }\n"
            "pcm.typo { type orvane_test rate [ 44100 ] }\n"
            "pcm.badfmt { type orvane_test formats [ S16_LE NOPE ] }\n");
    // The starting state has the busy marker in place and the present marker absent, so "busy" and
    // "gone" both fail in the table below.
    WriteFile(busy, {});
    struct
    {
        const char* name;
        snd_pcm_stream_t stream;
        int err;
    } cases[] = {
        {"play", SND_PCM_STREAM_CAPTURE, -ENOENT},    {"rec", SND_PCM_STREAM_PLAYBACK, -ENOENT},
        {"rec", SND_PCM_STREAM_CAPTURE, 0},           {"gone", SND_PCM_STREAM_PLAYBACK, -ENODEV},
        {"busy", SND_PCM_STREAM_PLAYBACK, -EBUSY},    {"typo", SND_PCM_STREAM_PLAYBACK, -EINVAL},
        {"badfmt", SND_PCM_STREAM_PLAYBACK, -EINVAL},
    };
    for (const auto& c : cases)
    {
        // Reset for each case, so the close below applies only to a handle from this very open.
        snd_pcm_t* pcm = nullptr;
        EXPECT_EQ(c.err, m_conf->Open(&pcm, c.name, c.stream)) << c.name;
        if (pcm)
            snd_pcm_close(pcm);
    }
    // Present and no longer busy: the same names open.
    WriteFile(present, {});
    ::unlink(busy.c_str());
    // The configuration has not been reloaded, so a pass here shows that the marker files are
    // looked at on each open.
    Close(Open("gone"));
    Close(Open("busy"));
    // Exclusive like hw: a second open waits for the first to close.
    snd_pcm_t* first = Open("excl");
    snd_pcm_t* second = nullptr;
    // The lock belongs to the open handle. The attempt fails at once with -EBUSY, and after the
    // first handle is closed the same name opens again.
    EXPECT_EQ(-EBUSY, m_conf->Open(&second, "excl"));
    Close(first);
    Close(Open("excl"));
}

struct sExactCase
{
    snd_pcm_format_t format;
    unsigned rate, channels;
    bool mmap;
    snd_pcm_uframes_t period;
};

TEST_F(AlsaTestDevice, PlaybackOutputIsEveryByteWrittenInOrder)
{
    // Mixes sample sizes of one to four bytes with 2, 3, 6 and 8 channels, and both kinds of
    // access. Three channels of S24_3LE make a 9-byte frame, and periods such as 997 do not line
    // up with powers of two, so errors at the wrap of the buffer show.
    const sExactCase cases[] = {
        {SND_PCM_FORMAT_S16_LE, 44100, 2, false, 441},       {SND_PCM_FORMAT_S16_LE, 44100, 2, true, 441},
        {SND_PCM_FORMAT_S24_3LE, 96000, 3, false, 1000},     {SND_PCM_FORMAT_S24_3LE, 96000, 3, true, 997},
        {SND_PCM_FORMAT_S32_LE, 768000, 8, false, 7680},     {SND_PCM_FORMAT_FLOAT_LE, 192000, 2, true, 128},
        {SND_PCM_FORMAT_DSD_U32_BE, 352800, 2, false, 3528}, {SND_PCM_FORMAT_DSD_U32_BE, 88200, 6, true, 100},
        {SND_PCM_FORMAT_DSD_U8, 2822400, 2, true, 28224},
    };
    const std::string out = Path("out.raw");
    UseConf("pcm.dac { type orvane_test pace \"max\" channels_min 2 channels_max 8 rates [ 44100 88200 96000 "
            "192000 352800 768000 2822400 ] formats [ S16_LE S24_3LE S32_LE FLOAT_LE DSD_U32_BE DSD_U8 ] "
            "output \"" +
            out + "\" log \"" + Path("dev.log") + "\" }\n");
    for (const sExactCase& c : cases)
    {
        SCOPED_TRACE(std::string(snd_pcm_format_name(c.format)) + (c.mmap ? " mmap" : " rw") + " period " +
                     std::to_string(c.period));
        ::unlink(out.c_str());
        snd_pcm_t* pcm = Open("dac");
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0, SetParams(pcm, c.format, c.rate, c.channels,
                               c.mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED,
                               c.period));
        // Physical width is the storage size including padding, which is what a frame occupies in
        // memory: 24 / 8 * 3 = 9 bytes for three channels of S24_3LE.
        const size_t fb = static_cast<size_t>(snd_pcm_format_physical_width(c.format) / 8) * c.channels;
        // Several buffers' worth, in chunk sizes that do not divide the period.
        const Bytes data = Pattern(fb * (c.period * 4 * 3 + 123), c.format);
        EXPECT_EQ(static_cast<snd_pcm_sframes_t>(data.size() / fb),
                  WriteAll(pcm, data, fb, c.mmap, {1, 7, c.period + 3, 333, c.period * 2}));
        // Drain plays out what is still queued, and the close comes before the file is read.
        // Comparing earlier could miss the tail.
        EXPECT_EQ(0, snd_pcm_drain(pcm));
        Close(pcm);
        // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes.
        EXPECT_TRUE(ReadFile(out) == data) << "output differs";
    }
    std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find("access=MMAP_INTERLEAVED format=DSD_U32_BE rate=88200 channels=6 period=100 "
                       "buffer=400\n"));
}

TEST_F(AlsaTestDevice, CaptureReadsTheInputFileThenSilence)
{
    const std::string in = Path("in.raw");
    UseConf("pcm.mic { type orvane_test playback 0 capture 1 pace \"max\" rates [ 48000 352800 ] "
            "formats [ S16_LE DSD_U32_BE ] input \"" +
            in + "\" }\n");
    struct
    {
        snd_pcm_format_t format;
        unsigned rate;
        bool mmap;
        // The idle byte expected once the input runs out. For PCM it is zero, but zeros in DSD
        // mean full negative deflection, so its silence is a pattern with as many ones as zeros:
        // 0x69 is 01101001.
        uint8_t silence;
    } cases[] = {
        {SND_PCM_FORMAT_S16_LE, 48000, false, 0x00},
        {SND_PCM_FORMAT_S16_LE, 48000, true, 0x00},
        {SND_PCM_FORMAT_DSD_U32_BE, 352800, true, 0x69},
        {SND_PCM_FORMAT_DSD_U32_BE, 352800, false, 0x69},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(snd_pcm_format_name(c.format)) + (c.mmap ? " mmap" : " rw"));
        const size_t fb = static_cast<size_t>(snd_pcm_format_physical_width(c.format) / 8) * 2;
        // Not a whole number of frames: the partial last frame is silence too.
        Bytes file = Pattern(fb * 3000 + 1, 7);
        WriteFile(in, file);
        snd_pcm_t* pcm = Open("mic", SND_PCM_STREAM_CAPTURE);
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0,
                  SetParams(pcm, c.format, c.rate, 2,
                            c.mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED, 480));
        int err;
        // Asks for 1000 frames more than the file holds. For stereo S16_LE that is 16000 bytes, of
        // which the first 12000 must match the file and the last 4000 must be silence.
        Bytes got = ReadAll(pcm, 4000, fb, c.mmap, 333, err);
        EXPECT_EQ(0, err) << snd_strerror(err);
        Close(pcm);
        // Has to stop the test on a mismatch, since the iterators below assume that got has its
        // full length.
        ASSERT_EQ(fb * 4000, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + fb * 3000, file.begin())) << "input differs";
        EXPECT_TRUE(
            std::all_of(got.begin() + fb * 3000, got.end(), [&](uint8_t b) { return b == c.silence; }));
    }
}

TEST_F(AlsaTestDevice, PaceFollowsTheClockAndPollWakesPerPeriod)
{
    UseConf("pcm.rt { type orvane_test pace 5 rates [ 48000 ] formats [ S16_LE ] }\n"
            "pcm.fast { type orvane_test pace \"max\" rates [ 48000 ] formats [ S16_LE ] }\n");
    const size_t fb = 4;
    // 3 s of audio, 0.6 s at 5x; the buffer lasts 80 ms, long enough for a loaded machine.
    const snd_pcm_uframes_t period = 4800, total = 48000 * 3;
    const Bytes data = Pattern(total * fb);
    for (const char* name : {"rt", "fast"})
    {
        SCOPED_TRACE(name);
        snd_pcm_t* pcm = Open(name);
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0,
                  SetParams(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED, period, 4));
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(pcm, sw);
        // Starts the stream only once the buffer is full, 4800 * 4 = 19200 frames. With the
        // default of 1 it would start on the first frame written.
        snd_pcm_sw_params_set_start_threshold(pcm, sw, period * 4);
        ASSERT_EQ(0, snd_pcm_sw_params(pcm, sw));
        // The engine's loop: poll on the descriptors, write what avail allows.
        int nfds = snd_pcm_poll_descriptors_count(pcm);
        ASSERT_GT(nfds, 0);
        std::vector<pollfd> pfd(static_cast<size_t>(nfds));
        // Fetched once after the parameters are installed and then reused for each poll.
        ASSERT_EQ(nfds, snd_pcm_poll_descriptors(pcm, pfd.data(), static_cast<unsigned>(nfds)));
        auto t0 = Clock::now();
        snd_pcm_uframes_t done = 0;
        int wakes = 0, early = 0;
        snd_pcm_sframes_t lastDelay = -1;
        while (done < total && Clock::now() - t0 < std::chrono::seconds(5))
        {
            ASSERT_GE(poll(pfd.data(), pfd.size(), 1000), 0);
            unsigned short rev = 0;
            // The raw events on a plugin's descriptors need not match the direction of the stream.
            // This call translates them, and only its result may be tested for POLLOUT or POLLERR.
            ASSERT_EQ(0, snd_pcm_poll_descriptors_revents(pcm, pfd.data(), pfd.size(), &rev));
            ASSERT_FALSE(rev & POLLERR);
            // A wake without POLLOUT is no room to write, so it is not counted; the time limit in
            // the loop condition still ends the test.
            if (!(rev & POLLOUT))
                continue;
            ++wakes;
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            ASSERT_GE(avail, 0);
            // Waking with less than a period free would make an engine spin on small writes. Such
            // wakes are counted here and must add up to zero.
            if (static_cast<snd_pcm_uframes_t>(avail) < period)
                ++early;
            // Limited to avail, so that the blocking write has no need to wait and the pacing
            // comes from poll alone.
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data() + done * fb,
                                                 std::min<snd_pcm_uframes_t>(avail, total - done));
            ASSERT_GE(n, 0) << snd_strerror(static_cast<int>(n));
            done += static_cast<snd_pcm_uframes_t>(n);
            snd_pcm_sframes_t delay;
            ASSERT_EQ(0, snd_pcm_delay(pcm, &delay));
            // Delay counts frames written but not yet played, so it can never exceed the 19200
            // frames of the buffer.
            EXPECT_LE(delay, static_cast<snd_pcm_sframes_t>(period * 4));
            lastDelay = delay;
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_EQ(total, done);
        EXPECT_EQ(0, early) << "woken before a period was free";
        if (std::string(name) == "rt")
        {
            // All but the last buffer has been played: (total - 4 periods) / 48000 / 5 s.
            const double expect = static_cast<double>(total - period * 4) / 48000 / 5;
            // The expected time is (144000 - 19200) / 48000 / 5 = 0.52 s. The lower bound proves
            // that the device does not run ahead of its clock, while the upper one leaves a second
            // for a loaded machine.
            EXPECT_GE(secs, expect * 0.95);
            EXPECT_LT(secs, expect + 1.0);
            // About one wake per period, not a busy loop.
            EXPECT_LE(wakes, static_cast<int>(total / period) + 8);
            EXPECT_GE(lastDelay, 0);
            // Drain lasts as long as what is still queued takes to play.
            snd_pcm_sframes_t queued = 0;
            ASSERT_EQ(0, snd_pcm_delay(pcm, &queued));
            auto d0 = Clock::now();
            EXPECT_EQ(0, snd_pcm_drain(pcm));
            double drain = std::chrono::duration<double>(Clock::now() - d0).count();
            // A full buffer of 19200 frames takes 19200 / 48000 / 5 = 0.08 s. A drain that
            // returned at once would fail here.
            EXPECT_GE(drain, static_cast<double>(queued) / 48000 / 5 * 0.95);
            EXPECT_LT(drain, 1.0);
        }
        else
            EXPECT_LT(secs, 0.5);
        Close(pcm);
    }
}

TEST_F(AlsaTestDevice, PointerMovesInTheDeclaredSteps)
{
    UseConf("pcm.p { type orvane_test pace 5 rates [ 48000 ] formats [ S16_LE ] pointer_step 0 }\n"
            "pcm.u { type orvane_test pace 5 rates [ 48000 ] formats [ S16_LE ] pointer_step 48 }\n");
    const Bytes data = Pattern(4 * 4800 * 4);
    // A pointer_step of 0 stands for whole periods, so the expected step is 4800 frames; 48 frames
    // are 1 ms of audio.
    for (auto [name, step] : {std::pair{"p", 4800}, std::pair{"u", 48}})
    {
        SCOPED_TRACE(name);
        snd_pcm_t* pcm = Open(name);
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0, SetParams(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 4800, 4));
        // Fills the whole buffer, which also starts the stream, since the start threshold is left
        // at its default.
        ASSERT_EQ(4800 * 4, snd_pcm_writei(pcm, data.data(), 4800 * 4));
        // 20 samples over 40 ms, inside the 80 ms the buffer lasts at 5x.
        int moved = 0;
        snd_pcm_sframes_t first = -1;
        for (int i = 0; i < 20; ++i)
        {
            snd_pcm_sframes_t delay;
            ASSERT_EQ(0, snd_pcm_delay(pcm, &delay));
            // The 19200 frames written are a multiple of both steps, so the delay is a multiple of
            // the step exactly when the played position is.
            EXPECT_EQ(0, delay % step) << delay;
            if (first < 0)
                first = delay;
            moved += delay != first;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A pointer that never moved would pass the modulo check with a constant 19200. At 5x a
        // period lasts 20 ms, so even the coarse step must show within the 40 ms of sampling.
        EXPECT_GT(moved, 0);
        Close(pcm);
    }
}

TEST_F(AlsaTestDevice, StarvedStreamStopsWithXrunUnlessTheStopThresholdIsTheBoundary)
{
    UseConf("pcm.rt { type orvane_test pace 20 rates [ 48000 ] formats [ S16_LE ] }\n");
    const Bytes data = Pattern(4 * 960 * 4);
    for (bool never : {false, true})
    {
        SCOPED_TRACE(never ? "stop threshold = boundary" : "default stop threshold");
        snd_pcm_t* pcm = Open("rt");
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0, SetParams(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 960, 4));
        if (never)
        {
            snd_pcm_sw_params_t* sw;
            snd_pcm_sw_params_alloca(&sw);
            snd_pcm_uframes_t boundary;
            snd_pcm_sw_params_current(pcm, sw);
            snd_pcm_sw_params_get_boundary(sw, &boundary);
            // The stream stops when avail reaches the stop threshold. The boundary is the point
            // where the positions wrap, far beyond the buffer size, so a starved stream keeps
            // running.
            snd_pcm_sw_params_set_stop_threshold(pcm, sw, boundary);
            ASSERT_EQ(0, snd_pcm_sw_params(pcm, sw));
        }
        ASSERT_EQ(960 * 4, snd_pcm_writei(pcm, data.data(), 960 * 4));
        // Started by the write (start threshold 1); the buffer lasts 4 ms at 20x.
        ASSERT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm));
        // Many times the 4 ms the buffer lasts, so the device has certainly run dry before the
        // next write.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data(), 960);
        if (never)
        {
            EXPECT_EQ(960, n);
            EXPECT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(pcm));
        }
        else
        {
            EXPECT_EQ(-EPIPE, n);
            EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm));
            // An xrun is left only through prepare. The write after it must be accepted in full,
            // which shows that the handle is usable again.
            EXPECT_EQ(0, snd_pcm_prepare(pcm));
            EXPECT_EQ(960, snd_pcm_writei(pcm, data.data(), 960));
        }
        Close(pcm);
    }
}

TEST_F(AlsaTestDevice, InjectedXrunAndSuspendComeOnceAndLoseNothingWritten)
{
    const std::string out = Path("out.raw");
    // One device runs at full speed and the other at 5x, so the faults are tried with and without
    // a clock. Both write to the same output and log, one after the other.
    UseConf("pcm.u { type orvane_test pace \"max\" rates [ 48000 ] formats [ S16_LE ] underrun_at 10000 "
            "output \"" +
            out + "\" log \"" + Path("dev.log") +
            "\" }\n"
            "pcm.s { type orvane_test pace 5 rates [ 48000 ] formats [ S16_LE ] suspend_at 10000 output \"" +
            out + "\" log \"" + Path("dev.log") + "\" }\n");
    struct
    {
        const char* name;
        int err;
        const char* line;
    } cases[] = {{"u", -EPIPE, "xrun name=u stream=playback frames=10000\n"},
                 {"s", -ESTRPIPE, "suspend name=s stream=playback frames=10000\n"}};
    const size_t fb = 4;
    const snd_pcm_uframes_t total = 30000;
    const Bytes data = Pattern(total * fb);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::unlink(out.c_str());
        snd_pcm_t* pcm = Open(c.name);
        ASSERT_NE(nullptr, pcm);
        ASSERT_EQ(0, SetParams(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 4800, 4));
        snd_pcm_uframes_t done = 0;
        int faults = 0;
        auto t0 = Clock::now();
        for (int i = 0; done < total && i < 10000 && Clock::now() - t0 < std::chrono::seconds(5); ++i)
        {
            // 301 does not divide 10000: 33 writes end at frame 9933 and the 34th would end at
            // 10234, so the fault falls inside a chunk and not on its edge.
            snd_pcm_sframes_t n =
                snd_pcm_writei(pcm, data.data() + done * fb, std::min<snd_pcm_uframes_t>(301, total - done));
            if (n == c.err)
            {
                ++faults;
                // The usual repair: resume a suspended stream, prepare after an xrun.
                ASSERT_EQ(0, n == -ESTRPIPE ? snd_pcm_resume(pcm) : snd_pcm_prepare(pcm));
                // Nothing is added to done, so the next turn sends the same frames again from
                // where the last successful write ended.
                continue;
            }
            ASSERT_GE(n, 0) << snd_strerror(static_cast<int>(n));
            done += static_cast<snd_pcm_uframes_t>(n);
        }
        EXPECT_EQ(0, snd_pcm_drain(pcm));
        Close(pcm);
        EXPECT_EQ(1, faults);
        // Frames that were queued when the fault came must be in the file too, and none may appear
        // twice after the repair.
        EXPECT_TRUE(ReadFile(out) == data);
        EXPECT_NE(std::string::npos, Log().find(c.line));
    }
}

TEST_F(AlsaTestDevice, VanishedDeviceAnswersENODEVUntilReopened)
{
    const std::string present = Path("present");
    WriteFile(present, {});
    // The first and last devices vanish after a number of frames, while "p" goes away when its
    // marker file is deleted.
    UseConf("pcm.v { type orvane_test pace \"max\" rates [ 48000 ] formats [ S16_LE ] vanish_at 5000 }\n"
            "pcm.p { type orvane_test pace \"max\" rates [ 48000 ] formats [ S16_LE ] present_file \"" +
            present +
            "\" }\n"
            "pcm.vmap { type orvane_test pace \"max\" rates [ 48000 ] formats [ S16_LE ] vanish_at 5000 }\n");
    const Bytes data = Pattern(4 * 1000);
    struct
    {
        const char* name;
        bool mmap;
    } cases[] = {{"v", false}, {"vmap", true}, {"p", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The second round opens the same name again, proving that the loss belongs to the handle
        // and not to the name.
        for (int round = 0; round < 2; ++round)
        {
            snd_pcm_t* pcm = Open(c.name);
            ASSERT_NE(nullptr, pcm);
            ASSERT_EQ(0, SetParams(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2,
                                   c.mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED,
                                   480, 4));
            snd_pcm_sframes_t last = 0;
            auto t0 = Clock::now();
            for (int i = 0; i < 10'000'000 && Clock::now() - t0 < std::chrono::seconds(3); ++i)
            {
                // Deleted after ten rounds of 1000 frames, so the loss hits a stream that has
                // already been playing and not the open.
                if (std::string(c.name) == "p" && i == 10)
                    ::unlink(present.c_str());
                last = WriteAll(pcm, data, 4, c.mmap, {250});
                if (last < 0)
                    break;
            }
            EXPECT_EQ(-ENODEV, last) << snd_strerror(static_cast<int>(last));
            // The loss is final for this handle: prepare, which repairs an xrun, must fail as
            // well, and so must further writes.
            EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, snd_pcm_state(pcm));
            EXPECT_EQ(-ENODEV, snd_pcm_prepare(pcm));
            EXPECT_EQ(-ENODEV, WriteAll(pcm, data, 4, c.mmap, {10}));
            Close(pcm);
            if (std::string(c.name) == "p")
            {
                snd_pcm_t* absent = nullptr;
                // With the marker still absent a new open fails too. Writing the file again lets
                // the next round start with the device present.
                EXPECT_EQ(-ENODEV, m_conf->Open(&absent, c.name));
                WriteFile(present, {});
            }
        }
    }
}

// Two devices streamed from two threads, as two engines do; run under ThreadSanitizer too.
TEST(AlsaTestDeviceThreadTest, PlaybackAndCaptureOnTwoThreads)
{
    char tmpl[] = "/tmp/alsa-testdev-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl, out = dir + "/out.raw", in = dir + "/in.raw";
    // Different seeds give the two directions different data, so a mix-up between them would show.
    // Each holds 48000 frames, one second of audio or 0.2 s at 5x.
    const Bytes input = Pattern(4 * 48000, 3), output = Pattern(4 * 48000, 4);
    WriteFile(in, input);
    clAlsaConf conf(
        dir, "pcm.dac { type orvane_test pace 5 rates [ 48000 ] formats [ S16_LE ] output \"" + out +
                 "\" }\npcm.adc { type orvane_test playback 0 capture 1 pace 5 rates [ 48000 ] formats "
                 "[ S16_LE ] input \"" +
                 in + "\" }\n");
    snd_pcm_t *play = nullptr, *rec = nullptr;
    // Both devices are opened before the threads start, so the shared configuration tree is not
    // used from two threads at once.
    ASSERT_EQ(0, conf.Open(&play, "dac"));
    ASSERT_EQ(0, conf.Open(&rec, "adc", SND_PCM_STREAM_CAPTURE));
    Bytes got;
    int recErr = 0;
    snd_pcm_sframes_t written = 0;
    // Each thread touches its own handle and result variables, and the main thread reads those
    // only after the joins, so no lock is needed. If SetParams fails, written stays 0 or got stays
    // empty, and the checks at the end report it.
    std::thread a(
        [&]
        {
            if (SetParams(play, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_MMAP_INTERLEAVED, 4800) == 0)
                written = WriteAll(play, output, 4, true, {480});
            snd_pcm_drain(play);
        });
    std::thread b(
        [&]
        {
            if (SetParams(rec, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 4800) == 0)
                got = ReadAll(rec, 48000, 4, false, 480, recErr);
        });
    a.join();
    b.join();
    // Closed before the output file is read, so that the comparison sees the finished file.
    snd_pcm_close(play);
    snd_pcm_close(rec);
    EXPECT_EQ(48000, written);
    EXPECT_EQ(0, recErr);
    EXPECT_TRUE(got == input);
    EXPECT_TRUE(ReadFile(out) == output);
    EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
}
} // namespace
