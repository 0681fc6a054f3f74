#include "platform/AudioClient.h"
#include "platform/VirtualHwFixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{
// What the host side of these tests saw; the callbacks are plain functions, as the interface wants.
struct stHost
{
    std::mutex Mutex;
    bool bTakeTimeInfo = true;
    long iBufferSizeAnswer = 1;
    std::vector<std::thread::id> Threads;
    std::vector<long> Halves;
    std::vector<std::chrono::steady_clock::time_point> SwitchTimes;
    std::vector<AsioTimeInfo> Times;
    std::vector<std::pair<long, long>> Messages;
    std::vector<double> RateCallbacks;
    // Output: the halves the host writes, by buffer; it writes a running byte pattern into each.
    std::vector<ASIOBufferInfo> Infos;
    std::vector<size_t> HalfBytes;
    std::vector<std::vector<uint8_t>> Written;
    std::vector<std::vector<uint8_t>> Read;
    uint8_t uNext = 1;
    std::atomic<unsigned> uSwitches{0};

    void Reset()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        bTakeTimeInfo = true;
        iBufferSizeAnswer = 1;
        Threads.clear();
        Halves.clear();
        SwitchTimes.clear();
        Times.clear();
        Messages.clear();
        RateCallbacks.clear();
        Infos.clear();
        HalfBytes.clear();
        Written.clear();
        Read.clear();
        uNext = 1;
        uSwitches = 0;
    }
};
stHost g_Host;

void Process(long iHalf)
{
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    g_Host.Threads.push_back(std::this_thread::get_id());
    g_Host.Halves.push_back(iHalf);
    g_Host.SwitchTimes.push_back(std::chrono::steady_clock::now());
    for (size_t i = 0; i < g_Host.Infos.size(); ++i)
    {
        auto* p = static_cast<uint8_t*>(g_Host.Infos[i].buffers[iHalf]);
        if (g_Host.Infos[i].isInput != ASIOFalse)
        {
            g_Host.Read[i].insert(g_Host.Read[i].end(), p, p + g_Host.HalfBytes[i]);
            continue;
        }
        for (size_t b = 0; b < g_Host.HalfBytes[i]; ++b)
            p[b] = g_Host.uNext++ | 1;
        g_Host.Written[i].insert(g_Host.Written[i].end(), p, p + g_Host.HalfBytes[i]);
    }
    ++g_Host.uSwitches;
}

void BufferSwitch(long iHalf, ASIOBool)
{
    Process(iHalf);
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* pTime, long iHalf, ASIOBool)
{
    {
        std::lock_guard<std::mutex> Lock(g_Host.Mutex);
        g_Host.Times.push_back(pTime->timeInfo);
    }
    Process(iHalf);
    return pTime;
}

void RateDidChange(ASIOSampleRate dRate)
{
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    g_Host.RateCallbacks.push_back(dRate);
}

long Message(long iSelector, long iValue, void*, double*)
{
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    g_Host.Messages.emplace_back(iSelector, iValue);
    if (iSelector == kAsioSelectorSupported || iSelector == kAsioSupportsTimeInfo)
        return g_Host.bTakeTimeInfo ? 1 : 0;
    if (iSelector == kAsioBufferSizeChange)
        return g_Host.iBufferSizeAnswer;
    return 1;
}

ASIOCallbacks g_Callbacks{BufferSwitch, RateDidChange, Message, BufferSwitchTimeInfo};

class AsioDriverThreadTest : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        clVirtualHwFixture::SetUp();
        g_Host.Reset();
    }
    void TearDown() override
    {
        ASIOExit();
        clVirtualHwFixture::TearDown();
    }

    // Loads the one driver of the description, optionally switches it to DSD, and creates buffers for
    // the channels given (input flag, channel number).
    void Open(const std::string& strXml, bool bDSD, const std::vector<std::pair<bool, long>>& Channels,
              long iSize)
    {
        Load(strXml);
        Drivers = std::make_unique<AsioDrivers>();
        ASSERT_TRUE(Drivers->loadDriver(Drivers->GetEntries().at(0).strName.c_str()));
        ASIODriverInfo Info{};
        ASSERT_EQ(ASIOInit(&Info), ASE_OK);
        if (bDSD)
        {
            ASIOIoFormat f{};
            f.FormatType = kASIODSDFormat;
            ASSERT_EQ(ASIOFuture(kAsioSetIoFormat, &f), ASE_SUCCESS);
        }
        std::vector<ASIOBufferInfo> Infos;
        for (const auto& [bInput, iChannel] : Channels)
            Infos.push_back({bInput ? ASIOTrue : ASIOFalse, iChannel, {nullptr, nullptr}});
        ASSERT_EQ(ASIOCreateBuffers(Infos.data(), static_cast<long>(Infos.size()), iSize, &g_Callbacks),
                  ASE_OK);
        std::lock_guard<std::mutex> Lock(g_Host.Mutex);
        g_Host.Infos = Infos;
        for (const ASIOBufferInfo& i : Infos)
            g_Host.HalfBytes.push_back(static_cast<size_t>(static_cast<uint8_t*>(i.buffers[1]) -
                                                           static_cast<uint8_t*>(i.buffers[0])));
        g_Host.Written.assign(Infos.size(), {});
        g_Host.Read.assign(Infos.size(), {});
    }

    // Runs until the host has seen n buffer halves (or 5 s passed), then stops.
    static void RunFor(unsigned n)
    {
        ASSERT_EQ(ASIOStart(), ASE_OK);
        const auto t0 = std::chrono::steady_clock::now();
        while (g_Host.uSwitches < n && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(ASIOStop(), ASE_OK);
        ASSERT_GE(g_Host.uSwitches.load(), n);
    }

    std::unique_ptr<AsioDrivers> Drivers;
};

const char* const cpStereo = R"xml(<virtual-hardware speed="%s">
  <asio-driver name="V" clsid="{A51A51A5-0000-0000-0000-000000000001}" granularity="32" buffer-min="32"
               buffer-max="4096" rate="48000" pcm-rates="48000 96000" formats="pcm dsd" dsd-rates="2822400">
    <channel direction="input" type="Int32LSB"/>
    <channel direction="output" type="Int32LSB"/>
    <channel direction="output" type="Int32LSB"/>
    %s
  </asio-driver>
</virtual-hardware>)xml";

std::string Stereo(const char* pszSpeed, const std::string& strInner = std::string())
{
    std::string s = cpStereo;
    s.replace(s.find("%s"), 2, pszSpeed);
    s.replace(s.find("%s"), 2, strInner);
    return s;
}

TEST_F(AsioDriverThreadTest, CallbacksRunOnTheDriversThreadOncePerHalf)
{
    for (const bool bTimeInfo : {true, false})
    {
        g_Host.Reset();
        g_Host.bTakeTimeInfo = bTimeInfo;
        // 480 frames at 48 kHz ten times faster: a half every millisecond.
        Open(Stereo("10"), false, {{false, 0}}, 480);
        ASSERT_EQ(ASIOStart(), ASE_OK);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(ASIOStop(), ASE_OK);
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const unsigned uAfterStop = g_Host.uSwitches;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(g_Host.uSwitches.load(), uAfterStop) << "callback after ASIOStop returned";

        std::lock_guard<std::mutex> Lock(g_Host.Mutex);
        const size_t n = g_Host.Halves.size();
        EXPECT_GT(n, dMs * 0.4);
        EXPECT_LT(n, dMs * 1.3 + 5);
        for (size_t i = 0; i < n; ++i)
        {
            EXPECT_EQ(g_Host.Halves[i], static_cast<long>(i % 2)) << i;
            EXPECT_EQ(g_Host.Threads[i], g_Host.Threads[0]);
        }
        EXPECT_NE(g_Host.Threads[0], std::this_thread::get_id());
        // Time information only for a host that takes it, with the position of each half.
        ASSERT_EQ(g_Host.Times.size(), bTimeInfo ? n : 0u);
        for (size_t i = 0; i < g_Host.Times.size(); ++i)
        {
            EXPECT_EQ(AsioWide(g_Host.Times[i].samplePosition), 480 * i);
            EXPECT_EQ(g_Host.Times[i].sampleRate, 48000.0);
            EXPECT_EQ(g_Host.Times[i].flags & (kSystemTimeValid | kSamplePositionValid),
                      kSystemTimeValid | kSamplePositionValid);
        }
        EXPECT_EQ(ASIODisposeBuffers(), ASE_OK);
    }
}

TEST_F(AsioDriverThreadTest, OutputHalvesReachTheRecording)
{
    // Only output channel 1 has a buffer: channel 0 of the recording stays silent.
    const std::string strRecord = "<record file=\"" + Path("out-%n.wav") + "\"/>";
    std::string strXml = Stereo("max", strRecord);
    for (size_t u = strXml.find("Int32LSB"); u != std::string::npos; u = strXml.find("Int32LSB", u))
        strXml.replace(u, 8, "Int24LSB");
    Open(strXml, false, {{false, 1}}, 64);
    RunFor(9);
    ASSERT_EQ(ASIODisposeBuffers(), ASE_OK);
    stWav w;
    ASSERT_TRUE(ParseWav(ReadBytes(Path("out-1.wav")), w));
    EXPECT_EQ(w.uTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(w.uChannels, 2);
    EXPECT_EQ(w.uBits, 24);
    EXPECT_EQ(w.uRate, 48000u);
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    const std::vector<uint8_t>& Sent = g_Host.Written[0];
    ASSERT_EQ(w.Data.size(), 2 * Sent.size());
    std::vector<uint8_t> Left, Right;
    for (size_t i = 0; i < w.Data.size(); i += 6)
    {
        Left.insert(Left.end(), w.Data.begin() + i, w.Data.begin() + i + 3);
        Right.insert(Right.end(), w.Data.begin() + i + 3, w.Data.begin() + i + 6);
    }
    EXPECT_EQ(Left, std::vector<uint8_t>(Sent.size(), 0));
    EXPECT_TRUE(Right == Sent);
}

TEST_F(AsioDriverThreadTest, OneBitOutputIsRecordedRaw)
{
    Open(Stereo("max", "<record file=\"" + Path("dsd.raw") + "\"/>"), true, {{false, 0}, {false, 1}}, 64);
    RunFor(5);
    ASSERT_EQ(ASIODisposeBuffers(), ASE_OK);
    const std::vector<uint8_t> File = ReadBytes(Path("dsd.raw"));
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    ASSERT_EQ(g_Host.HalfBytes[0], 8u); // 64 one-bit samples per half
    ASSERT_EQ(File.size(), 2 * g_Host.Written[0].size());
    for (size_t i = 0; i < File.size(); ++i)
        ASSERT_EQ(File[i], g_Host.Written[i % 2][i / 2]) << i;
}

TEST_F(AsioDriverThreadTest, InputHalvesCarryTheSourceInEachSampleType)
{
    // PCM: one 16-bit WAV sample per channel in big-endian, packed and right-aligned forms.
    WriteBytes(Path("in.wav"), MakeWav16(3, 48000, {0x1234, -2, 0x7F01, 0x0A0B, 0x0C0D, 0x0E0F}));
    // One input channel of each kind; the source element is the only difference between the runs.
    auto Driver = [](const std::string& strSource)
    {
        return R"xml(<virtual-hardware speed="max"><asio-driver name="V" clsid="{A51A51A5-0000-0000-0000-000000000002}"
                 granularity="32" buffer-min="32" rate="48000" pcm-rates="48000" formats="pcm dsd" dsd-rates="2822400">
                 <channel direction="input" type="Int16MSB" dsd-type="DSDInt8MSB1"/>
                 <channel direction="input" type="Int24LSB" dsd-type="DSDInt8LSB1"/>
                 <channel direction="input" type="Int32LSB24" dsd-type="DSDInt8NER8"/>)xml" +
               strSource + "</asio-driver></virtual-hardware>";
    };
    Open(Driver("<source type=\"wav\" file=\"" + Path("in.wav") + "\"/>"), false,
         {{true, 0}, {true, 1}, {true, 2}}, 32);
    RunFor(1);
    {
        std::lock_guard<std::mutex> Lock(g_Host.Mutex);
        auto Head = [](const std::vector<uint8_t>& v, size_t n)
        { return std::vector<uint8_t>(v.begin(), v.begin() + n); };
        EXPECT_EQ(Head(g_Host.Read[0], 4), (std::vector<uint8_t>{0x12, 0x34, 0x0A, 0x0B}));
        EXPECT_EQ(Head(g_Host.Read[1], 6), (std::vector<uint8_t>{0x00, 0xFE, 0xFF, 0x00, 0x0D, 0x0C}));
        // 24 significant bits at the bottom of the container, sign-extended.
        EXPECT_EQ(Head(g_Host.Read[2], 8),
                  (std::vector<uint8_t>{0x00, 0x01, 0x7F, 0x00, 0x00, 0x0F, 0x0E, 0x00}));
    }
    ASSERT_EQ(ASIODisposeBuffers(), ASE_OK);
    ASIOExit();

    // One-bit data: the pattern as MSB1 bytes, bit-reversed for LSB1, one byte per sample for NER8.
    g_Host.Reset();
    Open(Driver("<source type=\"dsd\" pattern=\"C1 0F\"/>"), true, {{true, 0}, {true, 1}, {true, 2}}, 32);
    RunFor(1);
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    EXPECT_EQ(g_Host.HalfBytes[0], 4u);
    EXPECT_EQ(g_Host.HalfBytes[2], 32u);
    EXPECT_EQ(std::vector<uint8_t>(g_Host.Read[0].begin(), g_Host.Read[0].begin() + 4),
              (std::vector<uint8_t>{0xC1, 0x0F, 0xC1, 0x0F}));
    EXPECT_EQ(std::vector<uint8_t>(g_Host.Read[1].begin(), g_Host.Read[1].begin() + 2),
              (std::vector<uint8_t>{0x83, 0xF0}));
    const std::vector<uint8_t> Ner8(g_Host.Read[2].begin(), g_Host.Read[2].begin() + 16);
    EXPECT_EQ(Ner8,
              (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(AsioDriverThreadTest, ScriptedEventsReachTheHostAtTheirStreamTime)
{
    // 10 ms halves: events at 20, 30, 40, 50 and 60 ms come before halves 2 to 6.
    Open(Stereo("max", R"(<event at="60" type="rate-change" rate="96000" notify="both"/>
                          <event at="20" type="reset-request"/>
                          <event at="30" type="buffer-size-change" value="256"/>
                          <event at="40" type="clock-source-change"/>
                          <event at="50" type="message" selector="5" value="0"/>)"),
         false, {{false, 0}}, 480);
    RunFor(8);
    std::lock_guard<std::mutex> Lock(g_Host.Mutex);
    // Asked at buffer creation whether time information is taken, then the scripted messages in order.
    EXPECT_EQ(g_Host.Messages,
              (std::vector<std::pair<long, long>>{{kAsioSelectorSupported, kAsioSupportsTimeInfo},
                                                  {kAsioSupportsTimeInfo, 0},
                                                  {kAsioResetRequest, 0},
                                                  {kAsioBufferSizeChange, 256},
                                                  {kAsioResyncRequest, 0}}));
    EXPECT_EQ(g_Host.RateCallbacks, (std::vector<double>{96000.0}));
    ASSERT_GE(g_Host.Times.size(), 8u);
    EXPECT_EQ(g_Host.Times[5].sampleRate, 48000.0);
    EXPECT_EQ(g_Host.Times[6].sampleRate, 96000.0);
    for (size_t i = 0; i < g_Host.Times.size(); ++i)
    {
        EXPECT_EQ((g_Host.Times[i].flags & kSampleRateChanged) != 0, i == 6) << i;
        EXPECT_EQ((g_Host.Times[i].flags & kClockSourceChanged) != 0, i == 4) << i;
    }
    ASIOSampleRate dRate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&dRate), ASE_OK);
    EXPECT_EQ(dRate, 96000.0);
    // The host took the new size, so the driver now prefers it.
    long iMin, iMax, iPref, iGran;
    ASSERT_EQ(ASIOGetBufferSize(&iMin, &iMax, &iPref, &iGran), ASE_OK);
    EXPECT_EQ(iPref, 256);
}

TEST_F(AsioDriverThreadTest, StallAndVanish)
{
    // At speed 10: halves of 1 ms, a stall of 40 ms after 2 halves, gone after 10 halves.
    Open(Stereo("10", R"(<event at="20" type="stall" duration="400"/><event at="100" type="vanish"/>)"),
         false, {{false, 0}}, 480);
    ASSERT_EQ(ASIOStart(), ASE_OK);
    // Ten halves, then none: wait for them, then a while longer for an eleventh. The times are
    // taken in the callback, so a test thread that runs late cannot blur the stall.
    const auto t0 = std::chrono::steady_clock::now();
    while (g_Host.uSwitches < 10 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_Host.uSwitches.load(), 10u);
    std::vector<std::chrono::steady_clock::time_point> Times;
    {
        std::lock_guard<std::mutex> Lock(g_Host.Mutex);
        Times = g_Host.SwitchTimes;
    }
    ASSERT_GE(Times.size(), 3u);
    const double dGap = std::chrono::duration<double, std::milli>(Times[2] - Times[1]).count();
    EXPECT_GT(dGap, 30.0);
    ASIOSampleRate dRate = 0;
    EXPECT_EQ(ASIOGetSampleRate(&dRate), ASE_NotPresent);
    EXPECT_EQ(ASIOStop(), ASE_OK);
    // An unplugged driver cannot be initialised again.
    ASSERT_TRUE(Drivers->loadDriver("V"));
    ASIODriverInfo Info{};
    EXPECT_EQ(ASIOInit(&Info), ASE_NotPresent);
}
} // namespace
