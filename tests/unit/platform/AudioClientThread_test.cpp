#include "PlatformTestUtil.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
using steady = std::chrono::steady_clock;

// One exclusive or shared stream with its event, as the WASAPI engine opens it.
struct stStream
{
    clComRef<IAudioClient> Client;
    HANDLE hEvent = nullptr;
    UINT32 uFrames = 0;

    stStream(const std::string& strId, const WAVEFORMATEX* pFormat, bool bExclusive, REFERENCE_TIME hnsPeriod)
        : Client(::Client(strId))
    {
        EXPECT_EQ(Client->Initialize(bExclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED,
                                     AUDCLNT_STREAMFLAGS_EVENTCALLBACK, hnsPeriod, bExclusive ? hnsPeriod : 0,
                                     pFormat, nullptr),
                  S_OK);
        hEvent = VirtualAudioSystem().CreateEventW(nullptr, FALSE, FALSE, nullptr);
        EXPECT_EQ(Client->SetEventHandle(hEvent), S_OK);
        EXPECT_EQ(Client->GetBufferSize(&uFrames), S_OK);
    }
    ~stStream()
    {
        Client.reset();
        VirtualAudioSystem().CloseHandle(hEvent);
    }
    template <class T> clComRef<T> Service(REFIID iid)
    {
        T* p = nullptr;
        EXPECT_EQ(Client->GetService(iid, reinterpret_cast<void**>(&p)), S_OK);
        return clComRef<T>(p);
    }
};

class AudioClientThreadTest : public clVirtualHwFixture
{
};

TEST_F(AudioClientThreadTest, EventsComeOncePerPeriodAtTheSpeedFactor)
{
    // 10 ms periods ten times faster: one event per millisecond.
    Load(R"(<virtual-hardware speed="10"><endpoint id="mic" flow="capture" channels="2">
              <format container="16" rates="48000"/></endpoint></virtual-hardware>)");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
    stStream s("mic", &f.Format, true, 100000);
    ASSERT_EQ(s.uFrames, 480u);
    auto Capture = s.Service<IAudioCaptureClient>(IID_IAudioCaptureClient);
    ASSERT_EQ(s.Client->Start(), S_OK);
    const auto t0 = steady::now();
    unsigned uEvents = 0;
    while (steady::now() - t0 < std::chrono::milliseconds(300))
    {
        if (VirtualAudioSystem().WaitForSingleObject(s.hEvent, 1000) != WAIT_OBJECT_0)
            break;
        ++uEvents;
        BYTE* pData = nullptr;
        UINT32 n = 0;
        DWORD dwFlags = 0;
        while (Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr) == S_OK)
        {
            EXPECT_EQ(n, 480u);
            Capture->ReleaseBuffer(n);
        }
    }
    EXPECT_EQ(s.Client->Stop(), S_OK);
    const double dMs = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
    // About one period per millisecond; real time (a missing factor) would give 30. A busy waiter may
    // find several periods behind one signal, never more signals than periods.
    const uint64_t uTicks = clVirtualHardware::Current()->EndpointState("mic").uTicks;
    EXPECT_GT(uTicks, dMs * 0.4);
    EXPECT_LT(uTicks, dMs * 1.3 + 5);
    EXPECT_GT(uEvents, 0u);
    EXPECT_LE(uEvents, uTicks);
}

TEST_F(AudioClientThreadTest, StallStopsEventsAndScalesWaits)
{
    // 10 ms periods at speed 5 (2 ms each); after 5 periods a stall of 500 ms of stream time, 100 ms here.
    Load(R"(<virtual-hardware speed="5"><endpoint id="mic" flow="capture" channels="2">
              <format container="16" rates="48000"/>
              <event at="50" type="stall" duration="500"/></endpoint></virtual-hardware>)");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
    stStream s("mic", &f.Format, true, 100000);
    auto Capture = s.Service<IAudioCaptureClient>(IID_IAudioCaptureClient);
    stVirtualDeviceState& St = clVirtualHardware::Current()->EndpointState("mic");
    ASSERT_EQ(s.Client->Start(), S_OK);
    std::vector<steady::time_point> Times;
    std::vector<double> Timeouts;
    std::vector<uint64_t> TicksInStall;
    const auto t0 = steady::now();
    while (St.uTicks < 10 && steady::now() - t0 < std::chrono::seconds(5))
    {
        // 100 ms of the device's time: 20 ms here.
        const auto tWait = steady::now();
        const DWORD dw = VirtualAudioSystem().WaitForSingleObject(s.hEvent, 100);
        if (dw == WAIT_TIMEOUT)
        {
            Timeouts.push_back(std::chrono::duration<double, std::milli>(steady::now() - tWait).count());
            TicksInStall.push_back(St.uTicks);
            continue;
        }
        ASSERT_EQ(dw, WAIT_OBJECT_0);
        Times.push_back(steady::now());
        BYTE* pData = nullptr;
        UINT32 n = 0;
        DWORD dwFlags = 0;
        while (Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr) == S_OK)
            Capture->ReleaseBuffer(n);
    }
    s.Client->Stop();
    EXPECT_GE(St.uTicks.load(), 10u);
    // Waits time out on the device's clock; during the stall the device stays at 5 periods.
    ASSERT_GE(Timeouts.size(), 2u);
    // None returns early; a loaded machine may wake any of them late, but an unscaled wait could never
    // end before its full 100 ms.
    for (double d : Timeouts)
        EXPECT_GT(d, 15.0);
    EXPECT_LT(*std::min_element(Timeouts.begin(), Timeouts.end()), 90.0);
    for (uint64_t u : TicksInStall)
        EXPECT_EQ(u, 5u);
    double dLongest = 0;
    for (size_t i = 1; i < Times.size(); ++i)
        dLongest =
            std::max(dLongest, std::chrono::duration<double, std::milli>(Times[i] - Times[i - 1]).count());
    EXPECT_GT(dLongest, 80.0);
    EXPECT_EQ(St.uEventsFired.load(), 1u);
}

// Writes numbered render buffers through the render client, the way the WASAPI device thread does:
// a silent pre-fill, Start, then one buffer per event.
std::vector<uint8_t> RenderNumbered(stStream& s, unsigned uBuffers, unsigned uBlock)
{
    auto Render = s.Service<IAudioRenderClient>(IID_IAudioRenderClient);
    BYTE* pData = nullptr;
    EXPECT_EQ(Render->GetBuffer(s.uFrames, &pData), S_OK);
    EXPECT_EQ(Render->ReleaseBuffer(s.uFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    EXPECT_EQ(s.Client->Start(), S_OK);
    std::vector<uint8_t> Sent;
    uint8_t uNext = 1;
    for (unsigned b = 0; b < uBuffers; ++b)
    {
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(s.hEvent, 2000), WAIT_OBJECT_0);
        EXPECT_EQ(Render->GetBuffer(s.uFrames, &pData), S_OK);
        for (size_t i = 0; i < static_cast<size_t>(s.uFrames) * uBlock; ++i)
            pData[i] = uNext++ | 1; // never zero, so silence cannot pass for data
        const bool bLast = b + 1 == uBuffers;
        if (!bLast)
            Sent.insert(Sent.end(), pData, pData + static_cast<size_t>(s.uFrames) * uBlock);
        EXPECT_EQ(Render->ReleaseBuffer(s.uFrames, bLast ? AUDCLNT_BUFFERFLAGS_SILENT : 0), S_OK);
    }
    // Let the device play the last (silent) buffer.
    EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(s.hEvent, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(s.Client->Stop(), S_OK);
    return Sent;
}

TEST_F(AudioClientThreadTest, RenderedBuffersReachTheRecordingByteForByte)
{
    struct stCase
    {
        const char* pszSilent;
        bool bRaw;
    };
    for (const stCase& c : {stCase{"skip", false}, stCase{"write", false}, stCase{"skip", true}})
    {
        const std::string strFile = Path("dac-%n.wav");
        Load(std::string(R"(<virtual-hardware speed="max"><endpoint id="dac" flow="render" channels="2">
              <format container="24" valid="24" rates="96000"/>
              <record file=")") +
             strFile + "\" silent=\"" + c.pszSilent + "\" format=\"" + (c.bRaw ? "raw" : "wav") +
             "\"/></endpoint></virtual-hardware>");
        const WAVEFORMATEXTENSIBLE f = Extensible(2, 96000, 24, 24);
        std::vector<uint8_t> Sent;
        UINT32 uFrames = 0;
        {
            stStream s("dac", &f.Format, true, 30000);
            uFrames = s.uFrames;
            ASSERT_EQ(uFrames, 288u);
            Sent = RenderNumbered(s, 7, 6);
        }
        std::vector<uint8_t> Expected = Sent;
        if (std::string(c.pszSilent) == "write")
        {
            // The silent pre-fill before and the silent last buffer after, as zeros.
            Expected.insert(Expected.begin(), uFrames * 6, 0);
            Expected.insert(Expected.end(), uFrames * 6, 0);
        }
        const std::vector<uint8_t> File = ReadBytes(Path("dac-1.wav"));
        if (c.bRaw)
        {
            EXPECT_TRUE(File == Expected) << "raw";
            continue;
        }
        stWav w;
        ASSERT_TRUE(ParseWav(File, w));
        EXPECT_EQ(w.uTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.uChannels, 2);
        EXPECT_EQ(w.uRate, 96000u);
        EXPECT_EQ(w.uBits, 24);
        EXPECT_EQ(w.uValid, 24);
        EXPECT_EQ(w.uBlock, 6);
        EXPECT_EQ(w.Data.size(), Expected.size()) << c.pszSilent;
        EXPECT_TRUE(w.Data == Expected) << c.pszSilent;
    }
}

TEST_F(AudioClientThreadTest, CaptureCarriesTheSourceInTheDeviceContainer)
{
    // A stereo 16-bit source; the device holds it in its own container.
    const std::vector<int16_t> Samples = {0x1234, -0x8000, 0x7FFF, -1, 0x0100, 0x0203};
    WriteBytes(Path("in.wav"), MakeWav16(2, 48000, Samples));
    struct stCase
    {
        unsigned uContainer, uValid;
        bool bFloat, bExclusive;
    };
    for (const stCase& c : {stCase{32, 24, false, true}, stCase{24, 24, false, true},
                            stCase{16, 16, false, true}, stCase{32, 32, true, false}})
    {
        Load(R"(<virtual-hardware speed="max"><endpoint id="mic" flow="capture" channels="2">
                  <format container=")" +
             std::to_string(c.uContainer) + "\" valid=\"" + std::to_string(c.uValid) +
             R"(" rates="48000"/><mix rate="48000" bits="32" float="1"/>
                  <source type="wav" file=")" +
             Path("in.wav") + "\"/></endpoint></virtual-hardware>");
        const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, c.uContainer, c.uValid, c.bFloat);
        stStream s("mic", &f.Format, c.bExclusive, 100000);
        auto Capture = s.Service<IAudioCaptureClient>(IID_IAudioCaptureClient);
        ASSERT_EQ(s.Client->Start(), S_OK);
        ASSERT_EQ(VirtualAudioSystem().WaitForSingleObject(s.hEvent, 2000), WAIT_OBJECT_0);
        BYTE* pData = nullptr;
        UINT32 n = 0;
        DWORD dwFlags = 0;
        UINT64 uPos = 99;
        ASSERT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, &uPos, nullptr), S_OK);
        EXPECT_EQ(n, 480u);
        EXPECT_EQ(uPos, 0u);
        const unsigned uBytes = c.uContainer / 8;
        for (size_t i = 0; i < Samples.size() + 2; ++i)
        {
            // After the file's three frames the device delivers silence.
            const int32_t v =
                i < Samples.size()
                    ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(Samples[i])) << 16)
                    : 0;
            const BYTE* p = pData + i * uBytes;
            if (c.bFloat)
            {
                float fl;
                std::memcpy(&fl, p, 4);
                EXPECT_EQ(fl, static_cast<float>(v / 2147483648.0)) << i;
                continue;
            }
            std::vector<uint8_t> Want(uBytes);
            for (unsigned b = 0; b < uBytes; ++b)
                Want[b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * (4 - uBytes + b)));
            EXPECT_EQ(std::vector<uint8_t>(p, p + uBytes), Want) << c.uContainer << " sample " << i;
        }
        EXPECT_EQ(Capture->ReleaseBuffer(1), AUDCLNT_E_INVALID_SIZE);
        EXPECT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr), S_OK); // still the first packet
        EXPECT_EQ(Capture->ReleaseBuffer(n), S_OK);
        s.Client->Stop();
    }
}

TEST_F(AudioClientThreadTest, ScriptedEventsFireAtTheirStreamTime)
{
    // As fast as served: the stream position, not the clock on the wall, decides. 10 ms packets; 20 ms
    // of silence from the third packet (due at 15 ms), the bad packet is due at 45 ms (the sixth packet),
    // the endpoint vanishes at 80 ms (before the ninth).
    Load(R"(<virtual-hardware speed="max"><endpoint id="mic" flow="capture" channels="2" name="Mic">
              <format container="16" rates="48000"/><source type="sine"/>
              <event at="15" type="silent" duration="20"/>
              <event at="45" type="bad-packet" frames="0"/>
              <event at="80" type="vanish"/></endpoint></virtual-hardware>)");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
    stStream s("mic", &f.Format, true, 100000);
    auto Capture = s.Service<IAudioCaptureClient>(IID_IAudioCaptureClient);
    ASSERT_EQ(s.Client->Start(), S_OK);
    std::vector<UINT32> Sizes;
    std::vector<DWORD> Flags;
    // Whether a packet's buffer is all noise bytes.
    std::vector<bool> Noise;
    while (VirtualAudioSystem().WaitForSingleObject(s.hEvent, 100) == WAIT_OBJECT_0)
    {
        BYTE* pData = nullptr;
        UINT32 n = 0;
        DWORD dwFlags = 0;
        ASSERT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr), S_OK);
        Sizes.push_back(n);
        Flags.push_back(dwFlags);
        Noise.push_back(n > 0 && std::all_of(pData, pData + n * 4, [](BYTE b) { return b == 0x5A; }));
        ASSERT_EQ(Capture->ReleaseBuffer(n), S_OK);
    }
    EXPECT_EQ(Sizes, (std::vector<UINT32>{480, 480, 480, 480, 480, 0, 480, 480}));
    const DWORD S = AUDCLNT_BUFFERFLAGS_SILENT;
    EXPECT_EQ(Flags, (std::vector<DWORD>{0, 0, S, S, 0, 0, 0, 0}));
    EXPECT_EQ(Noise, (std::vector<bool>{false, false, true, true, false, false, false, false}));
    BYTE* pData = nullptr;
    UINT32 n = 0;
    DWORD dwFlags = 0;
    EXPECT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(s.Client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(s.Client->Reset(), AUDCLNT_E_DEVICE_INVALIDATED);
    IMMDevice* pDev = nullptr;
    EXPECT_EQ(Enumerator()->GetDevice(L"mic", &pDev), E_NOTFOUND);
    // Gone from the collection too, and for good: a new load brings it back.
    IMMDeviceCollection* pc = nullptr;
    ASSERT_EQ(Enumerator()->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED, &pc),
              S_OK);
    UINT u = 9;
    clComRef<IMMDeviceCollection>(pc)->GetCount(&u);
    EXPECT_EQ(u, 0u);
}

TEST_F(AudioClientThreadTest, VanishWaitsForTheEngineToServeItsSignal)
{
    // The vanish is due long before the late engine takes its buffer: the period it was signalled for
    // still works, and the device is gone by the next wait. Whatever the timing, a vanished render or
    // capture endpoint shows as a wait that never ends, not as a failing buffer call.
    for (const char* pszFlow : {"render", "capture"})
    {
        SCOPED_TRACE(pszFlow);
        const bool bRender = std::string(pszFlow) == "render";
        Load(std::string(R"(<virtual-hardware speed="10"><endpoint id="ep" flow=")") + pszFlow +
             R"(" channels="2"><format container="16" rates="48000"/>
              <event at="15" type="vanish"/></endpoint></virtual-hardware>)");
        const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
        stStream s("ep", &f.Format, true, 100000);
        auto Render = bRender ? s.Service<IAudioRenderClient>(IID_IAudioRenderClient) : nullptr;
        auto Capture = bRender ? nullptr : s.Service<IAudioCaptureClient>(IID_IAudioCaptureClient);
        ASSERT_EQ(s.Client->Start(), S_OK);
        ASSERT_EQ(VirtualAudioSystem().WaitForSingleObject(s.hEvent, 5000), WAIT_OBJECT_0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // 300 ms of stream time
        BYTE* pData = nullptr;
        if (bRender)
        {
            ASSERT_EQ(Render->GetBuffer(480, &pData), S_OK);
            ASSERT_EQ(Render->ReleaseBuffer(480, 0), S_OK);
        }
        else
        {
            UINT32 n = 0;
            DWORD dwFlags = 0;
            ASSERT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr), S_OK);
            ASSERT_EQ(Capture->ReleaseBuffer(n), S_OK);
        }
        // Periods that passed while the engine was late may have signalled again; after those, silence.
        int iSignals = 0;
        while (VirtualAudioSystem().WaitForSingleObject(s.hEvent, 1000) == WAIT_OBJECT_0 && iSignals < 100)
        {
            ++iSignals;
            if (bRender)
            {
                ASSERT_EQ(Render->GetBuffer(480, &pData), S_OK);
                ASSERT_EQ(Render->ReleaseBuffer(480, 0), S_OK);
            }
            else
            {
                UINT32 n = 0;
                DWORD dwFlags = 0;
                ASSERT_EQ(Capture->GetBuffer(&pData, &n, &dwFlags, nullptr, nullptr), S_OK);
                ASSERT_EQ(Capture->ReleaseBuffer(n), S_OK);
            }
        }
        EXPECT_LT(iSignals, 100);
        EXPECT_EQ(s.Client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    }
}

TEST_F(AudioClientThreadTest, RenderUnderrunsAreCountedAndNotRecorded)
{
    // A period without a full buffer plays nothing: the recording holds only what was released.
    Load(R"(<virtual-hardware speed="20"><endpoint id="dac" flow="render" channels="2">
              <format container="16" rates="48000"/></endpoint></virtual-hardware>)");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 48000, 16, 16);
    stStream s("dac", &f.Format, true, 100000);
    ASSERT_EQ(s.Client->Start(), S_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(VirtualAudioSystem().WaitForSingleObject(s.hEvent, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(s.Client->Stop(), S_OK);
    stVirtualDeviceState& St = clVirtualHardware::Current()->EndpointState("dac");
    EXPECT_GE(St.uUnderruns.load(), 3u);
    EXPECT_EQ(St.uFrames.load(), 0u);
    EXPECT_EQ(s.Client->Start(), S_OK);
    EXPECT_EQ(s.Client->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(s.Client->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(s.Client->Stop(), S_OK);
}
} // namespace
