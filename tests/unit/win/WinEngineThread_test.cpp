// Stream start and the device thread against virtual endpoints: format choice, period, shared-mode
// fall-back, rendering and capturing through every converted container, dual wire, stalls, vanished
// endpoints and failures inside the stream.

#include "WinTestUtil.h"

#include "lib/Exception.h"

#include <chrono>
#include <cstring>

namespace
{
using clock_type = std::chrono::steady_clock;

// Base for the tests that run a whole stream. The engine's device thread reports its progress
// through the log, so the tests synchronise by waiting for a line and then check which other lines
// were written.
class WinStartThreadTest : public clWinFixture
{
protected:
    // Initialises an output or input stream on the endpoint and starts it; waits for the stream to
    // be running or over.
    void Open(clWinEngine& Engine, const char* pszId, int32_t iDir, const clXmlElement* pSettings,
              uint32_t uRate, uint32_t uBits = 32, uint32_t uChannels = 2)
    {
        // The order matters: Initialize discovers what the endpoint accepts, Configure sets the
        // stream format and the queue length (0.05 s, which is 2400 frames at 48000), and the
        // stream starts after that. A capture stream runs without a call to Start, so a refused
        // start reaches the caller of Open in both directions.
        Engine.Initialize(clString(pszId), uChannels, 0, iDir, pSettings);
        Engine.Configure(clAudioEngine::stFormat{false, uRate, uBits, uChannels}, 0.05);
        if (iDir == 0)
            Engine.Start();
    }

    bool WaitRunningOrOver()
    {
        for (int i = 0; i < 1000; ++i)
        {
            for (const auto& [m, t] : LogLines())
                if (t.find(" engine starting at: ") != std::string::npos ||
                    t.find(" engine stopped") != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(WinStartThreadTest, DacBitsChooseTheContainer)
{
    // The virtual device clock runs ten times faster than real time, which shortens the test; the
    // periods and frame counts in the log are still those of the nominal rate.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="hdmi" flow="render" name="HDMI" period-default="10" period-minimum="3">
        <format container="32" valid="32" rates="96000"/><format container="24" valid="24" rates="96000"/>
      </endpoint>
      <endpoint id="spk" flow="render" name="Speakers" period-default="10" period-minimum="3">
        <format container="32" valid="32" rates="96000"/><format container="24" valid="22 24" rates="96000"/></endpoint>
    </virtual-hardware>)xml");
    // The host's bit depth becomes the DAC bits.
    struct stCase
    {
        const char* pszId;
        uint32_t uBits;
        const char* pszChosen;
        const char* pszStarted;
    };
    // The bit depth picks the smallest container that holds it: 20 bits go to the 24-bit one, 28
    // bits to the 32-bit one, and 0 takes the first candidate and reports its 32 bits. The start
    // line keeps the requested depth, so 20 appears there beside a 24-bit format. The buffer is
    // one 10 ms period: 96000 x 0.01 = 960 frames.
    const stCase aCases[] = {
        {"hdmi", 0, "96000/32 (32)", "96 kHz / 32 bits / 2 channels, 960 frames buffer (2/2 channels)"},
        {"hdmi", 20, "96000/24 (24)", "96 kHz / 20 bits / 2 channels, 960 frames buffer (2/2 channels)"},
        // No 16-bit container: no preference, the first candidate.
        {"hdmi", 16, "96000/32 (32)", "96 kHz / 16 bits / 2 channels, 960 frames buffer (2/2 channels)"},
        {"hdmi", 28, "96000/32 (32)", "96 kHz / 28 bits / 2 channels, 960 frames buffer (2/2 channels)"},
        // A speaker endpoint probes (24, 22) before (24, 24).
        {"spk", 20, "96000/22 (24)", "96 kHz / 20 bits / 2 channels, 960 frames buffer (2/2 channels)"},
    };
    for (const stCase& c : aCases)
    {
        {
            // The inner scope destroys the engine before the log is read and replaced, so a
            // finished stream cannot write into the next case's log.
            clWinEngine Engine;
            Open(Engine, c.pszId, 0, nullptr, 96000, c.uBits);
            ASSERT_TRUE(WaitLine("WASAPI output engine starting at: 96000"));
            Engine.Stop();
        }
        EXPECT_TRUE(HasLine(std::string("WASAPI output initialize audio device using ") + c.pszChosen +
                            ", 2 channels"))
            << c.pszId << " " << c.uBits;
        EXPECT_TRUE(HasLine(std::string("WASAPI output engine started at ") + c.pszStarted)) << c.pszStarted;
        // Each case needs an empty log, as HasLine would otherwise be satisfied by a line from an
        // earlier case. The file is closed before it is removed because Windows refuses to delete
        // a file that is held open without delete sharing.
        g_Log.Close();
        std::filesystem::remove(strLog);
        g_Log.Open(strLog.c_str());
    }
}

TEST_F(WinStartThreadTest, PeriodChoice)
{
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="hdmi" flow="render" name="HDMI" period-default="10" period-minimum="3">
        <format container="32" valid="32" rates="48000"/></endpoint></virtual-hardware>)xml");
    struct stCase
    {
        const char* pszPeriod; // null: not set
        const char* pszChoice; // null: no line
        const char* pszUsed;
    };
    // A missing setting takes the device default of 10 ms and -1 the minimum of 3 ms. Other values
    // are used as given unless they lie below the minimum: 1 is raised to 3, while 20 stays 20
    // although it exceeds the default.
    const stCase aCases[] = {
        {nullptr, " using device default WASAPI period size", " trying to use 10 ms for WASAPI period size."},
        {"-1", " using minimum period size", " trying to use 3 ms for WASAPI period size."},
        {"1", nullptr, " trying to use 3 ms for WASAPI period size."},
        {"20", nullptr, " trying to use 20 ms for WASAPI period size."},
    };
    for (const stCase& c : aCases)
    {
        clXmlElement El("device");
        // For the null case the attribute is left out altogether, so that the engine sees a
        // settings element without a period and not an empty value.
        if (c.pszPeriod != nullptr)
            El.SetAttribute("period_time", c.pszPeriod);
        {
            clWinEngine Engine;
            Open(Engine, "hdmi", 0, &El, 48000);
            ASSERT_TRUE(WaitLine("WASAPI output engine starting at: 48000"));
            Engine.Stop();
        }
        EXPECT_TRUE(HasLine("WASAPI output device period (default/min, ms): 10/3"));
        if (c.pszChoice != nullptr)
        {
            EXPECT_TRUE(HasLine(std::string("WASAPI output") + c.pszChoice)) << c.pszChoice;
        }
        EXPECT_TRUE(HasLine(std::string("WASAPI output") + c.pszUsed)) << c.pszUsed;
        // The period must be taken at the first attempt; a fall-back to another format would hide
        // a wrong choice.
        EXPECT_FALSE(HasLine("WASAPI output failed, trying another format (if available)"));
        g_Log.Close();
        std::filesystem::remove(strLog);
        g_Log.Open(strLog.c_str());
    }
}

TEST_F(WinStartThreadTest, OutputWithoutAcceptedFormatEndsTheStream)
{
    // These formats pass discovery but are refused when the client is initialised, so the engine
    // finds candidates and then loses each of them in turn: 32/32, 24 in 32, and 16/16, three
    // attempts in all.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="hdmi" flow="render" name="HDMI">
        <format container="32" valid="32 24" rates="48000" init="refuse"/>
        <format container="16" valid="16" rates="48000" init="refuse"/></endpoint></virtual-hardware>)xml");
    clWinEngine Engine;
    // No bit depth asked for: every container is a candidate. The start itself is refused.
    try
    {
        Open(Engine, "hdmi", 0, nullptr, 48000, 0);
        ADD_FAILURE() << "the start was not refused";
    }
    catch (const clXWinEngine& e)
    {
        EXPECT_STREQ(e.what(), "clWinEngine::StartAudioClient(): no formats available");
    }
    // The exception reaches the caller from a failure that the device thread also logs. Waiting
    // for that thread's closing line makes sure that the log is complete before it is copied.
    ASSERT_TRUE(WaitLine("WASAPI output engine stopped", '-'));
    const std::vector<std::pair<char, std::string>> Lines = LogLines();
    std::vector<std::pair<char, std::string>> Tail;
    bool bIn = false;
    for (const auto& l : Lines)
    {
        // The flag latches at the thread's opening line, so Tail holds that line and what follows
        // it, without the discovery lines, which also contain an \"engine uninitialized\" line.
        bIn = bIn || l.second == "WASAPI output engine running...";
        if (bIn)
            Tail.push_back(l);
    }
    EXPECT_EQ(CountLines("WASAPI output failed, trying another format (if available)", '#'), 3u);
    EXPECT_TRUE(HasLine("WASAPI output initialize audio device using 48000/32 (32), 2 channels"));
    EXPECT_TRUE(HasLine("WASAPI output initialize audio device using 48000/24 (32), 2 channels"));
    EXPECT_TRUE(HasLine("WASAPI output initialize audio device using 48000/16 (16), 2 channels"));
    // Three formats failed, but the failure as a whole must be reported once by the thread. The
    // bool is added as 0 or 1.
    size_t uErrors = 0;
    for (const auto& [m, t] : Tail)
        uErrors += m == '#' && t.find("virtual clWinEngine::Execute") != std::string::npos;
    EXPECT_EQ(uErrors, 1u);
    EXPECT_TRUE(
        HasLine("WASAPI output virtual clWinEngine::Execute: clWinEngine::StartAudioClient(): no formats "
                "available",
                '#'));
    ASSERT_GE(Tail.size(), 2u);
    // The clean-up has to come before the closing line: whoever waits for \"engine stopped\"
    // relies on the endpoint being released by then.
    EXPECT_EQ(Tail[Tail.size() - 2].second, "WASAPI output engine uninitialized");
    EXPECT_EQ(Tail.back(), (std::pair<char, std::string>('-', "WASAPI output engine stopped")));
    // Nothing will drain the queue: it is stopped, so that the host's next push ends at once.
    EXPECT_FALSE(Engine.IsQueueRunning());
    // Stop is called on a stream that has already ended by itself and must still return.
    Engine.Stop();
}

TEST_F(WinStartThreadTest, CaptureFallsBackToTheSharedMixFormat)
{
    // The exclusive format runs at 44100 only, so a stream at 48000 has no exclusive candidate,
    // while the mix format matches the rate.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="mic" flow="capture" name="Microphone" period-default="10" period-minimum="3">
        <format container="16" valid="16" rates="44100"/>
        <mix rate="48000" bits="32" float="1"/></endpoint></virtual-hardware>)xml");
    clWinEngine Engine;
    // The bit depth is left at Open's default of 32 here, which equals the width of the mix
    // format, so the start line reads 32 bits either way; 480 frames are 10 ms at 48000.
    Open(Engine, "mic", 1, nullptr, 48000);
    ASSERT_TRUE(WaitLine("WASAPI input engine starting at: 48000"));
    Engine.Stop();
    EXPECT_TRUE(HasLine("WASAPI input requested rate not available, setting virtual rate", '?'));
    EXPECT_TRUE(HasLine("WASAPI input no formats available - trying shared mode", '?'));
    EXPECT_TRUE(HasLine("WASAPI input mix format: 48000/32/2"));
    EXPECT_TRUE(HasLine("WASAPI input sampling rate: 48000 (48000)"));
    // Without DAC bits the shared stream reports the mix format's bits per sample.
    EXPECT_TRUE(
        HasLine("WASAPI input engine started at 48 kHz / 32 bits / 2 channels, 480 frames buffer (2/2 "
                "channels)"));
    EXPECT_TRUE(WaitLine("WASAPI input engine stopped", '-'));
}

TEST_F(WinStartThreadTest, EndpointHeldByAnotherProgramsSharedStream)
{
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="dac" flow="render" name="Speakers">
        <format container="32" valid="32" rates="48000"/><mix rate="48000" bits="32" float="1"/></endpoint>
      <endpoint id="mic" flow="capture" name="Microphone">
        <format container="16" valid="16" rates="48000"/><mix rate="48000" bits="32" float="1"/></endpoint>
      </virtual-hardware>)xml");
    // Exclusive streams are refused beside a shared one (as in use), on every format alike.
    auto Hold = [](const char* pszId)
    {
        // The stream occupies the endpoint for as long as the returned reference lives, so the
        // caller decides when the endpoint becomes free again.
        clComRef<IAudioClient> p = Client(pszId);
        WAVEFORMATEX* pMix = nullptr;
        // The lambda returns a value, and the ASSERT macros of GoogleTest work only in functions
        // returning void; hence EXPECT.
        EXPECT_EQ(p->GetMixFormat(&pMix), S_OK);
        // Durations are in units of 100 ns, so 200000 is 20 ms. The periodicity must be 0 in
        // shared mode.
        EXPECT_EQ(p->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, pMix, nullptr), S_OK);
        // GetMixFormat allocates the record with the COM task allocator and leaves it to the
        // caller, who may free it once Initialize has read it.
        CoTaskMemFree(pMix);
        return p;
    };
    auto ExpectInUse = [this](clWinEngine& Engine, const char* pszId, int32_t iDir)
    {
        // The error has to name the real cause, another stream, and not claim that no format is
        // available. Both directions throw from Open, and Stop follows so that the engine can be
        // used again.
        try
        {
            Open(Engine, pszId, iDir, nullptr, 48000);
            ADD_FAILURE() << "the start was not refused";
        }
        catch (const clXWinEngine& e)
        {
            EXPECT_STREQ(e.what(), "clWinEngine::StartAudioClient(): device in use by another stream");
        }
        Engine.Stop();
    };
    // HeldDac stays to the end of the test. HeldMic is not const because it has to be given up
    // half-way to make room for an exclusive stream.
    const clComRef<IAudioClient> HeldDac = Hold("dac");
    clComRef<IAudioClient> HeldMic = Hold("mic");
    {
        clWinEngine Engine;
        ExpectInUse(Engine, "dac", 0);
    }
    // Capture shares the endpoint instead.
    clWinEngine Engine;
    Open(Engine, "mic", 1, nullptr, 48000);
    ASSERT_TRUE(WaitLine("WASAPI input engine starting at: 48000", ' ', 8000));
    Engine.Stop();
    EXPECT_TRUE(HasLine("WASAPI input exclusive mode refused: device in use by another stream", '?'));
    EXPECT_TRUE(HasLine("WASAPI input no formats available - trying shared mode", '?'));
    // An endpoint in use refuses each format alike, so capture goes to shared mode straight away
    // and no format is reported as failed.
    EXPECT_EQ(CountLines("WASAPI input failed, trying another format (if available)"), 0u);

    // Beside an exclusive stream capture cannot share the endpoint either.
    Engine.Uninitialize();
    HeldMic.reset();
    const clComRef<IAudioClient> Exclusive = Client("mic");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
    // An exclusive, event-driven stream needs a buffer duration equal to its period, so the same
    // 100000 (10 ms) is passed twice.
    ASSERT_EQ(Exclusive->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000,
                                    100000, &f.Format, nullptr),
              S_OK);
    // Discovery and start run on the engine used before: with the endpoint taken exclusively, the
    // shared attempt is refused too and the error is the same one as for output.
    ExpectInUse(Engine, "mic", 1);
}

TEST_F(WinStartThreadTest, SharedStreamOfAnotherChannelCountGetsAConsistentRecord)
{
    // The audio engine refuses a record whose sizes or speaker layout contradict its channel count.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="mono" flow="capture" name="Microphone" exclusive="0">
        <mix rate="48000" bits="32" float="1" channels="1" accept-channels="1-2"/></endpoint>
      <endpoint id="wide" flow="capture" name="Microphone" exclusive="0">
        <mix rate="48000" bits="16" float="0" channels="2" accept-channels="1-8"/></endpoint>
    </virtual-hardware>)xml");
    struct stCase
    {
        const char* pszId;
        uint32_t uChannels;
        const char* pszStarted;
    };
    // The requested count differs from the mix format in each case: 2 against 1, then 1 and 5
    // against 2. The start line must show the requested count on both sides of the slash. For the
    // 16-bit mix it reads 32 bits, which is the configured depth and not the mix format's.
    const stCase aCases[] = {
        {"mono", 2,
         "WASAPI input engine started at 48 kHz / 32 bits / 2 channels, 480 frames buffer (2/2 channels)"},
        {"wide", 1,
         "WASAPI input engine started at 48 kHz / 32 bits / 1 channels, 480 frames buffer (1/1 channels)"},
        {"wide", 5,
         "WASAPI input engine started at 48 kHz / 32 bits / 5 channels, 480 frames buffer (5/5 channels)"},
    };
    for (const stCase& c : aCases)
    {
        {
            clWinEngine Engine;
            Open(Engine, c.pszId, 1, nullptr, 48000, 32, c.uChannels);
            // One period for the requested number of channels, for example 5 x 480 = 2400 samples.
            // Pulling it proves that the stream delivers data and was not merely opened.
            std::vector<int> Got(c.uChannels * 480);
            EXPECT_TRUE(Engine.PullPCM(Got.data(), 480)) << c.pszId << " " << c.uChannels;
            Engine.Stop();
        }
        EXPECT_TRUE(HasLine(c.pszStarted)) << c.pszStarted;
        // The only report is the discovery's: no exclusive format at all.
        for (const auto& [m, t] : LogLines())
            EXPECT_TRUE(m != '#' || t == "WASAPI input virtual clWinEngine::Initialize: No rates available!")
                << t;
        g_Log.Close();
        std::filesystem::remove(strLog);
        g_Log.Open(strLog.c_str());
    }
}

TEST_F(WinStartThreadTest, UnalignedBufferIsRetriedOnANewClientWithTheAlignedPeriod)
{
    // 10 ms at 44.1 kHz is 441 frames; the endpoint takes multiples of 32 only, and says so by refusal.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="hda" flow="render" name="HDMI" period-default="10" period-minimum="3" buffer-align="32"
                buffer-align-error="1"><format container="32" valid="24" rates="44100"/></endpoint>
      <endpoint id="nosize" flow="render" name="HDMI" buffer-align="32" buffer-align-error="1">
        <format container="32" valid="24" rates="44100"/><fault call="GetBufferSize" result="0x88890001"/>
      </endpoint></virtual-hardware>)xml");
    {
        // The client refuses 441 frames, and the engine goes on with 448, the next multiple of 32
        // (14 x 32).
        clWinEngine Engine;
        Open(Engine, "hda", 0, nullptr, 44100);
        ASSERT_TRUE(WaitLine("WASAPI output engine starting at: 44100"));
        // 10^7 / 44100 x 448 + 0.5, truncated.
        EXPECT_EQ(Engine.GetPeriod(), 101587);
        Engine.Stop();
    }
    EXPECT_TRUE(HasLine("WASAPI output buffer size not aligned, trying 448 frames (101587 x 100 ns)"));
    EXPECT_TRUE(HasLine("WASAPI output buffer size 448"));
    // The refused client takes no second Initialize: the stream runs on a new one.
    EXPECT_FALSE(HasLine("WASAPI output failed, trying another format (if available)"));

    struct stCase
    {
        const char* pszId;
        const char* pszPeriod;
        const char* pszError;
        const char* pszReport; // null: none
    };
    // For 500 ms the next multiple of 32 above 22050 is 690 x 32 = 22080 frames, about 500.7 ms.
    // The other endpoint fails at GetBufferSize, so the engine cannot learn the aligned size, and
    // the error names that call instead of the missing format.
    const stCase aCases[] = {
        // 500 ms is 22050 frames; aligned, 22080 frames exceed the longest period.
        {"hda", "500", "clWinEngine::StartAudioClient(): no formats available",
         "WASAPI output aligned buffer of 22080 frames refused too, code 22"},
        {"nosize", nullptr, "clWinEngine::StartAudioClient(): IAudioClient::GetBufferSize()", nullptr},
    };
    for (const stCase& c : aCases)
    {
        clXmlElement El("device");
        if (c.pszPeriod != nullptr)
            El.SetAttribute("period_time", c.pszPeriod);
        clWinEngine Engine;
        try
        {
            Open(Engine, c.pszId, 0, &El, 44100);
            ADD_FAILURE() << "the start was not refused: " << c.pszId;
        }
        catch (const clXWinEngine& e)
        {
            // A prefix test, since the message of a failed call may carry details after its name.
            EXPECT_EQ(std::string(e.what()).rfind(c.pszError, 0), 0u) << e.what();
        }
        if (c.pszReport != nullptr)
        {
            EXPECT_TRUE(HasLine(c.pszReport, '#')) << c.pszReport;
        }
        Engine.Stop();
    }
}

// ------------------------------------------------------------------------------------------------

class WinDeviceThreadTest : public WinStartThreadTest
{
protected:
    // Gives access to the live state of the virtual endpoint, whose counters the device advances
    // while the test reads them; hence the atomic loads. The reference belongs to the hardware set
    // up by the last Load.
    static stVirtualDeviceState& State(const char* pszId)
    {
        return clVirtualHardware::Current()->EndpointState(pszId);
    }

    // Pushes every frame through the connection side, then waits until the device has played
    // uDeviceFrames frames and stops the stream.
    void PlayAll(clWinEngine& Engine, const std::vector<int>& Samples, uint32_t uChannels, const char* pszId,
                 uint64_t uDeviceFrames)
    {
        // No Start is called here: pushing into the queue brings the stream to life. The engine
        // clears the flag once the pre-fill is over, and it must be false after the last push, as
        // the device would otherwise never play the data.
        bool bPreFill = true;
        const size_t uBlock = 240;
        const size_t uFrames = Samples.size() / uChannels;
        // Blocks of 240 frames, 5 ms at 48000, with a shorter last block if the count does not
        // divide evenly. The offset is in samples, hence the factor uChannels.
        for (size_t f = 0; f < uFrames; f += uBlock)
            ASSERT_TRUE(
                Engine.PushPCM(Samples.data() + f * uChannels, std::min(uBlock, uFrames - f), bPreFill));
        ASSERT_FALSE(bPreFill);
        // Polls for at most 1000 x 5 ms = 5 s; the assertion below turns a time-out into a
        // failure. Stopping before the device has reached the count would cut the end off the
        // recording.
        for (int i = 0; i < 1000 && State(pszId).uFrames.load() < uDeviceFrames; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(State(pszId).uFrames.load(), uDeviceFrames);
        Engine.Stop();
    }

    // Distinct, never-zero samples.
    static std::vector<int> Pattern(size_t uSamples)
    {
        std::vector<int> v(uSamples);
        // A fixed seed makes the sequence the same in each run, and unsigned arithmetic wraps
        // without undefined behaviour.
        uint32_t x = 0x9E3779B9u;
        for (size_t i = 0; i < uSamples; ++i)
        {
            x = x * 1664525u + 1013904223u;
            // The two set bits lie in the two upper bytes, so a sample stays non-zero even when it
            // is cut to 16 bits. A zero in the recording is then silence and not data.
            v[i] = static_cast<int>(x | 0x01010000u);
        }
        return v;
    }
};

TEST_F(WinDeviceThreadTest, RendersEveryContainerBitExact)
{
    // A device clock at half real time and a queue that takes all but the last 480 frames before the
    // device starts: the pushing thread has 380 ms to hand over the rest, so even a loaded or
    // instrumented run lands no underrun silence inside the data.
    Load("<virtual-hardware speed=\"0.5\">"
         "<endpoint id=\"r8\" flow=\"render\" name=\"HDMI 8\"><format container=\"8\" valid=\"8\" "
         "rates=\"48000\"/>"
         "<record file=\"" +
         Path("r8.raw") +
         "\" format=\"raw\"/></endpoint>"
         "<endpoint id=\"r16\" flow=\"render\" name=\"HDMI 16\"><format container=\"16\" valid=\"16\" "
         "rates=\"48000\"/><record file=\"" +
         Path("r16.raw") +
         "\" format=\"raw\"/></endpoint>"
         "<endpoint id=\"r24\" flow=\"render\" name=\"HDMI 24\"><format container=\"24\" valid=\"24\" "
         "rates=\"48000\"/><record file=\"" +
         Path("r24.raw") +
         "\" format=\"raw\"/></endpoint>"
         "<endpoint id=\"r32\" flow=\"render\" name=\"HDMI 32\"><format container=\"32\" valid=\"32\" "
         "rates=\"48000\"/><record file=\"" +
         Path("r32.raw") + "\" format=\"raw\"/></endpoint></virtual-hardware>");
    // 9600 frames are 200 ms at 48000, slightly more than the queue of 0.19 s (9120 frames), which
    // leaves the 480 frames mentioned above.
    const std::vector<int> Samples = Pattern(2 * 9600);
    for (uint32_t uBits : {8u, 16u, 24u, 32u})
    {
        // The id ties the loop to the endpoints and to the names of their recordings, for example
        // r24 and r24.raw.
        const std::string strId = "r" + std::to_string(uBits);
        {
            clWinEngine Engine;
            // The stream is 32 bits wide in each case; the endpoint's single format forces the
            // conversion to the narrower container.
            Engine.Initialize(clString(strId.c_str()), 2, 0, 0, nullptr);
            Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.19);
            // The data and the silent pre-fill period.
            PlayAll(Engine, Samples, 2, strId.c_str(), 9600 + 480);
        }
        const std::vector<uint8_t> Recorded = ReadBytes(Path((strId + ".raw").c_str()));
        const size_t uBytes = uBits / 8;
        // The recording may be longer than the data, as silence follows it, but not shorter: the
        // comparison below reads as many bytes from it as Expected holds.
        ASSERT_GE(Recorded.size(), Samples.size() * uBytes) << uBits;
        std::vector<uint8_t> Expected(Samples.size() * uBytes);
        for (size_t i = 0; i < Samples.size(); ++i)
        {
            const uint32_t u = static_cast<uint32_t>(Samples[i]);
            // Samples are cut to their upper bytes, without rounding, and stored with the lowest
            // byte first. With 24 bits the shifts are 8, 16 and 24, so 0x12345678 becomes 56 34
            // 12. For the 8-bit container the expected byte is 0x80, the midpoint of unsigned
            // 8-bit PCM, whatever the sample.
            for (size_t b = 0; b < uBytes; ++b)
                Expected[i * uBytes + b] =
                    uBits == 8 ? 0x80 : static_cast<uint8_t>(u >> (32 - 8 * uBytes + 8 * b));
        }
        // mismatch yields the index of the first differing byte, which says more in a failure than
        // two unequal buffers; a full match gives the size of Expected.
        EXPECT_EQ(std::mismatch(Expected.begin(), Expected.end(), Recorded.begin()).first - Expected.begin(),
                  static_cast<long>(Expected.size()))
            << uBits << " bits, recorded " << Recorded.size() << " bytes";
        // After the data the queue ran dry: silence, never stale data.
        const uint8_t uSilence = uBits == 8 ? 0x80 : 0x00;
        EXPECT_TRUE(std::all_of(Recorded.begin() + static_cast<long>(Expected.size()), Recorded.end(),
                                [uSilence](uint8_t b) { return b == uSilence; }))
            << uBits;
        // The log is emptied after each container, so the count covers this stream alone.
        EXPECT_EQ(CountLines("WASAPI output engine stopped", '-'), 1u);
        for (const auto& [m, t] : LogLines())
            EXPECT_NE(m, '#') << t;
        g_Log.Close();
        std::filesystem::remove(strLog);
        g_Log.Open(strLog.c_str());
    }
}

TEST_F(WinDeviceThreadTest, DualWireCarriesEachStreamChannelOnTwoDeviceChannels)
{
    // As above: the queue takes all but the last 960 stream frames before the device starts.
    Load("<virtual-hardware speed=\"0.5\"><endpoint id=\"dw\" flow=\"render\" name=\"HDMI\" channels=\"4\">"
         "<format container=\"32\" valid=\"32\" channels=\"4\" rates=\"48000\"/><record file=\"" +
         Path("dw.raw") + "\" format=\"raw\"/></endpoint></virtual-hardware>");
    clXmlElement El("device");
    El.SetAttribute("dualwire", "1");
    // 19200 stream frames at 96000 last 200 ms. The device plays two stream frames in one of its
    // own, so they become 9600 device frames at 48000, the count that PlayAll waits for, plus one
    // period of 480.
    const std::vector<int> Samples = Pattern(2 * 19200);
    {
        clWinEngine Engine;
        Engine.Initialize(clString("dw"), 2, 0, 0, &El);
        // The format is the host's view, 96000 on two channels; the engine turns it into 48000 on
        // four.
        Engine.Configure(clAudioEngine::stFormat{false, 96000, 32, 2}, 0.19);
        PlayAll(Engine, Samples, 2, "dw", 9600 + 480);
    }
    EXPECT_TRUE(HasLine("WASAPI output set sampling rate: 96000 (48000)"));
    EXPECT_TRUE(
        HasLine("WASAPI output engine started at 48 kHz / 32 bits / 4 channels, 480 frames buffer (2/4 "
                "channels)"));
    const std::vector<uint8_t> Recorded = ReadBytes(Path("dw.raw"));
    // 19200 frames x 2 samples x 4 bytes are 153600 bytes, the same as 9600 device frames of 16
    // bytes, so the loop stays inside the recording.
    ASSERT_GE(Recorded.size(), Samples.size() * 4);
    for (size_t k = 0; k < 9600; ++k)
    {
        // The frame is copied out because the byte vector must not be read through an int32_t
        // pointer.
        int32_t aFrame[4];
        std::memcpy(aFrame, Recorded.data() + k * 16, 16);
        // Stream frame 2k goes to device channels 0 and 2, stream frame 2k + 1 to 1 and 3.
        ASSERT_EQ(aFrame[0], Samples[(2 * k) * 2 + 0]) << k;
        ASSERT_EQ(aFrame[1], Samples[(2 * k + 1) * 2 + 0]) << k;
        ASSERT_EQ(aFrame[2], Samples[(2 * k) * 2 + 1]) << k;
        ASSERT_EQ(aFrame[3], Samples[(2 * k + 1) * 2 + 1]) << k;
    }
}

// A 16-bit stereo WAV of distinct samples, for capture sources.
std::vector<int16_t> WriteSourceWav(const std::string& strPath, uint32_t uFrames)
{
    std::vector<int16_t> Samples(2 * uFrames);
    // Takes bits 16 to 31 of the product, which are the same for a 32-bit and a 64-bit size_t. The
    // shift binds tighter than the |, so the lowest bit is set last: each sample is odd and
    // therefore never zero.
    for (size_t i = 0; i < Samples.size(); ++i)
        Samples[i] = static_cast<int16_t>((i * 2654435761u) >> 16 | 1);
    WriteBytes(strPath, MakeWav16(2, 48000, Samples));
    return Samples;
}

TEST_F(WinDeviceThreadTest, CapturesExclusiveAndSharedFormatsSampleForSample)
{
    // The source lasts 100 ms and each capture below takes its first 25 ms (1200 frames), so the
    // end of the file is not reached.
    const std::vector<int16_t> Source = WriteSourceWav(Path("src.wav"), 4800);
    const std::string strSource = "<source type=\"wav\" file=\"" + Path("src.wav") + "\"/>";
    // A tenth of real time: an exclusive capture ring holds two periods, so the engine may fall 200 ms
    // behind (a loaded or instrumented run) before the device has to drop a period.
    Load("<virtual-hardware speed=\"0.1\">"
         "<endpoint id=\"c16\" flow=\"capture\" name=\"Line In 16\"><format container=\"16\" valid=\"16\" "
         "rates=\"48000\"/>" +
         strSource +
         "</endpoint>"
         "<endpoint id=\"c24\" flow=\"capture\" name=\"Line In 24\"><format container=\"24\" valid=\"24\" "
         "rates=\"48000\"/>" +
         strSource +
         "</endpoint>"
         "<endpoint id=\"c32\" flow=\"capture\" name=\"Line In 32\"><format container=\"32\" valid=\"32\" "
         "rates=\"48000\"/>" +
         strSource +
         "</endpoint>"
         "<endpoint id=\"float\" flow=\"capture\" name=\"Line In float\"><format container=\"16\" "
         "valid=\"16\" "
         "rates=\"44100\"/><mix rate=\"48000\" bits=\"32\" float=\"1\"/>" +
         strSource +
         "</endpoint>"
         "<endpoint id=\"double\" flow=\"capture\" name=\"Line In double\"><mix rate=\"48000\" bits=\"64\" "
         "float=\"1\"/>" +
         strSource + "</endpoint></virtual-hardware>");
    // The first three ids run in exclusive mode. \"float\" accepts 44100 only and \"double\" has
    // no exclusive format at all, so at 48000 both use the shared mix format, in 32-bit and 64-bit
    // floating point.
    for (const char* pszId : {"c16", "c24", "c32", "float", "double"})
    {
        clWinEngine Engine;
        Engine.Initialize(clString(pszId), 2, 0, 1, nullptr);
        Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.1);
        // The filler cannot pass for captured data: expected values have their lower 16 bits
        // clear. A sample that the pull leaves unwritten is thus noticed.
        std::vector<int> Got(2 * 1200, 0x5A5A5A5A);
        ASSERT_TRUE(Engine.PullPCM(Got.data(), 1200)) << pszId;
        // Read while the stream is still in use, so that periods dropped during the stop do not
        // count. An overrun would shift the data and make the sample comparison misleading.
        const uint64_t uOverruns = State(pszId).uOverruns.load();
        Engine.Stop();
        EXPECT_EQ(uOverruns, 0u) << pszId;
        // A 16-bit sample arrives in the upper half of the 32-bit one: 0x1235 becomes 0x12350000.
        // The cast through uint16_t drops the sign extension, so -1 becomes 0xFFFF0000. The
        // floating-point routes must match exactly too, as both types represent 16-bit samples
        // without loss.
        for (size_t i = 0; i < Got.size(); ++i)
            ASSERT_EQ(Got[i], static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(Source[i])) << 16))
                << pszId << " sample " << i;
    }
}

TEST_F(WinDeviceThreadTest, PacketsFlaggedSilentAreCapturedAsSilence)
{
    // The second 10 ms packet is flagged silent and its buffer holds noise.
    const std::vector<int16_t> Source = WriteSourceWav(Path("src.wav"), 4800);
    // The event starts at 10 ms and lasts 10 ms, exactly the second packet at the default period.
    const std::string strInner = "<source type=\"wav\" file=\"" + Path("src.wav") +
                                 "\"/><event at=\"10\" type=\"silent\" duration=\"10\"/>";
    Load("<virtual-hardware speed=\"0.1\">"
         "<endpoint id=\"c24\" flow=\"capture\" name=\"Line In 24\"><format container=\"24\" valid=\"24\" "
         "rates=\"48000\"/>" +
         strInner +
         "</endpoint>"
         "<endpoint id=\"float\" flow=\"capture\" name=\"Line In float\" exclusive=\"0\">"
         "<mix rate=\"48000\" bits=\"32\" float=\"1\"/>" +
         strInner + "</endpoint></virtual-hardware>");
    // One exclusive and one shared stream, so that the flag is tested with an integer and with a
    // floating-point format.
    for (const char* pszId : {"c24", "float"})
    {
        clWinEngine Engine;
        Engine.Initialize(clString(pszId), 2, 0, 1, nullptr);
        Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.1);
        std::vector<int> Got(2 * 1200, 0x11111111);
        ASSERT_TRUE(Engine.PullPCM(Got.data(), 1200)) << pszId;
        Engine.Stop();
        for (size_t i = 0; i < Got.size(); ++i)
        {
            // 10 ms are 480 frames or 960 samples, so samples 960 to 1919 must be zero. The source
            // holds no zeros, so these can only come from the flag. From 1920 on the data
            // continues at the same index, which shows that the silent packet took up its full
            // time.
            const bool bSilent = i >= 2 * 480 && i < 2 * 960;
            ASSERT_EQ(
                Got[i],
                bSilent ? 0 : static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(Source[i])) << 16))
                << pszId << " sample " << i;
        }
    }
}

TEST_F(WinDeviceThreadTest, StalledDeviceLogsAndStopsPromptly)
{
    // Both endpoints stop signalling after 20 ms of device time, when the streams are already
    // running.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="out" flow="render" name="HDMI"><format container="32" valid="32" rates="48000"/>
        <event at="20" type="stall"/></endpoint>
      <endpoint id="in" flow="capture" name="Line In"><format container="32" valid="32" rates="48000"/>
        <event at="20" type="stall"/></endpoint></virtual-hardware>)xml");
    for (int32_t iDir : {0, 1})
    {
        const std::string strPrefix = iDir == 0 ? "WASAPI output" : "WASAPI input";
        clWinEngine Engine;
        Open(Engine, iDir == 0 ? "out" : "in", iDir, nullptr, 48000);
        // The device's time-outs run ten times faster: two stall lines within half a second.
        ASSERT_TRUE(WaitLine(strPrefix + " engine stalled...", '-'));
        // Waits at most 200 x 5 ms = 1 s for the second line, which shows that the engine keeps
        // waiting and reporting after the first time-out.
        for (int i = 0; i < 200 && CountLines(strPrefix + " engine stalled...") < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(CountLines(strPrefix + " engine stalled..."), 2u);
        // A stall does not end the stream, unlike a vanished endpoint: the queue keeps running in
        // case the device resumes.
        EXPECT_TRUE(Engine.IsQueueRunning());
        // A steady clock is used, as a change of the system time must not affect the measured
        // duration. Stop has to end the device thread while it waits for a signal that does not
        // come.
        const auto Begin = clock_type::now();
        Engine.Stop();
        EXPECT_LT(clock_type::now() - Begin, std::chrono::milliseconds(600)) << strPrefix;
        EXPECT_TRUE(HasLine(strPrefix + " engine stopped", '-'));
        // A stall is logged under '-' and is no error, so no '#' line may appear.
        for (const auto& [m, t] : LogLines())
            EXPECT_NE(m, '#') << t;
    }
}

TEST_F(WinDeviceThreadTest, VanishedEndpointFailsTheNextStream)
{
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="out" flow="render" name="HDMI"><format container="32" valid="32" rates="48000"/>
        <event at="20" type="vanish"/></endpoint></virtual-hardware>)xml");
    clWinEngine Engine;
    Open(Engine, "out", 0, nullptr, 48000);
    // A vanished device never signals again; the engine finds it gone within a few periods, long
    // before the stall report, and ends the stream with one report.
    ASSERT_TRUE(WaitLine("WASAPI output engine stopped", '-'));
    // With the device thread gone nothing drains the queue, so it must be stopped, or a pushing
    // host could wait on it.
    EXPECT_FALSE(Engine.IsQueueRunning());
    size_t uReports = 0;
    for (const auto& [m, t] : LogLines())
    {
        // Counts the error lines, and checks that each begins with the same cause; what follows
        // the prefix is left open.
        uReports += m == '#';
        if (m == '#')
        {
            EXPECT_EQ(
                t.rfind(
                    "WASAPI output virtual clWinEngine::Execute: clWinEngine::Execute(): endpoint vanished",
                    0),
                0u)
                << t;
        }
    }
    EXPECT_EQ(uReports, 1u);
    EXPECT_FALSE(HasLine("WASAPI output engine stalled...", '-'));
    Engine.Stop();

    // The endpoint stays gone, so a new start on the same engine fails when the endpoint is looked
    // up, and the exception reaches the caller.
    EXPECT_THROW(Engine.Start(), clXWinEngine);
    // The first stream has already written this line once, so waiting for the line itself would
    // return at once; the count of 2 waits for the second stream.
    ASSERT_TRUE(WaitCount("WASAPI output engine stopped", 2));
    const std::vector<std::pair<char, std::string>> Lines = LogLines();
    // Ends up at the last opening line, the one of the second stream, so the lines of the first
    // stream stay out of the checks.
    size_t uLast = 0;
    for (size_t i = 0; i < Lines.size(); ++i)
        if (Lines[i].second == "WASAPI output engine running...")
            uLast = i;
    // After the opening line: one report of the failing call, then the clean-up.
    ASSERT_EQ(Lines.size() - uLast, 5u);
    EXPECT_EQ(Lines[uLast + 1].second, "WASAPI output open audio endpoint GUID: out");
    EXPECT_EQ(Lines[uLast + 2].first, '#');
    EXPECT_EQ(Lines[uLast + 2].second.rfind("WASAPI output virtual clWinEngine::Execute: "
                                            "clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice()",
                                            0),
              0u);
    EXPECT_EQ(Lines[uLast + 3].second, "WASAPI output engine uninitialized");
    EXPECT_EQ(Lines[uLast + 4], (std::pair<char, std::string>('-', "WASAPI output engine stopped")));
    Engine.Stop();
}

TEST_F(WinDeviceThreadTest, BadCapturePacketEndsTheStreamWithOneReport)
{
    // The packet is faulty from the beginning of the stream: it claims 0 frames, where a 10 ms
    // period at 48000 has 480.
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="in" flow="capture" name="Line In"><format container="32" valid="32" rates="48000"/>
        <event at="0" type="bad-packet" frames="0"/></endpoint></virtual-hardware>)xml");
    clWinEngine Engine;
    // Open must not throw: the stream starts properly and fails afterwards in the device thread,
    // so the failure shows in the log alone.
    Open(Engine, "in", 1, nullptr, 48000);
    ASSERT_TRUE(WaitLine("WASAPI input engine stopped", '-'));
    size_t uReports = 0;
    for (const auto& [m, t] : LogLines())
    {
        if (m != '#')
            continue;
        ++uReports;
        EXPECT_EQ(
            t.rfind("WASAPI input virtual clWinEngine::Execute: IAudioCaptureClient::GetBuffer(): got 0 "
                    "frames, expected 480 frames, flags 0",
                    0),
            0u)
            << t;
    }
    // The stream has to end at the first bad packet; carrying on would add a report for each
    // further one.
    EXPECT_EQ(uReports, 1u);
    Engine.Stop();
}

TEST_F(WinDeviceThreadTest, TriggerReleasesTheWaitingStream)
{
    Load(R"xml(<virtual-hardware speed="10">
      <endpoint id="out" flow="render" name="HDMI"><format container="32" valid="32" rates="48000"/></endpoint>
    </virtual-hardware>)xml");
    clWinEngine Engine;
    // Open is not used because the trigger mode has to be set before the stream is configured and
    // started.
    Engine.Initialize(clString("out"), 2, 0, 0, nullptr);
    Engine.SetWaitForTrigger(true);
    Engine.Configure(clAudioEngine::stFormat{false, 48000, 32, 2}, 0.05);
    // Start returns although the stream is still waiting; otherwise the test could never get to
    // Trigger.
    Engine.Start();
    ASSERT_TRUE(WaitLine("WASAPI output waiting for trigger", '*'));
    // The waiting line is already written, so the missing start line shows that the device is held
    // back until the trigger comes.
    EXPECT_FALSE(HasLine("WASAPI output engine starting at: 48000"));
    Engine.Trigger();
    EXPECT_TRUE(WaitLine("WASAPI output engine starting at: 48000", 0, 2000));
    Engine.Stop();
}

TEST_F(WinDeviceThreadTest, RefusedMultimediaClassIsReportedAndTheStreamRuns)
{
    // The fault belongs to the hardware as a whole and not to an endpoint, because the call
    // concerns the thread's scheduling class and no device.
    Load(R"xml(<virtual-hardware speed="10"><fault call="AvSetMmThreadCharacteristics" result="1552"/>
      <endpoint id="out" flow="render" name="HDMI"><format container="32" valid="32" rates="48000"/></endpoint>
    </virtual-hardware>)xml");
    clWinEngine Engine;
    Open(Engine, "out", 0, nullptr, 48000);
    // Reaching this line proves that the refusal is not fatal: the stream goes on without the
    // raised scheduling class.
    ASSERT_TRUE(WaitLine("WASAPI output engine starting at: 48000"));
    Engine.Stop();
    bool bFound = false;
    // A search by prefix, since the message goes on after the name of the call. The text has no
    // \"virtual clWinEngine::Execute\" in front, which marks the errors that end a stream in the
    // tests above.
    for (const auto& [m, t] : LogLines())
        bFound = bFound ||
                 (m == '#' &&
                  t.rfind("WASAPI output clWinEngine::Execute(): AvSetMmThreadCharacteristics()", 0) == 0);
    EXPECT_TRUE(bFound);
    EXPECT_TRUE(HasLine("WASAPI output engine stopped", '-'));
}
} // namespace
