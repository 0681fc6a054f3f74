/*
 * Checks how the virtual audio client answers format queries, Initialize, state errors and render
 * buffer calls. The tests share one set of endpoints, which SetUp loads from cpDevices, and ask
 * for clients by endpoint id. Formats are built with Extensible, handed first to IsFormatSupported
 * or straight to Initialize, and the frames the client settled on are read back with
 * GetBufferSize. Order matters in most tests, because a client keeps its initialized state and an
 * exclusive stream holds its endpoint until the client is released.
 */
#include "PlatformTestUtil.h"

namespace
{
// The tests' expected numbers come from here, so a change to a row means a change to their tables.
// Periods are in milliseconds, while the API counts units of 100 ns: period-minimum="2" is 20000.
// A format row accepts a rate only together with its own container and valid bits. "hda" and
// "strict" differ in how they treat a buffer that is no multiple of 32 frames: the first rounds it
// up, the second refuses it.
const char* const cpDevices = R"xml(<virtual-hardware>
  <endpoint id="dac" flow="render" channels="2" period-default="10" period-minimum="2">
    <format container="32" valid="32 24" rates="44100 96000"/>
    <format container="24" valid="24" rates="44100"/>
    <format container="16" valid="16" rates="48000" init="refuse" init-result="0x8889000A"/>
    <mix rate="48000" bits="32" float="1"/>
  </endpoint>
  <endpoint id="hda" flow="render" channels="2" period-default="10" period-minimum="3" buffer-align="32">
    <format container="32" valid="24" rates="44100"/>
  </endpoint>
  <endpoint id="strict" flow="render" channels="2" period-minimum="3" buffer-align="32" buffer-align-error="1">
    <format container="32" valid="24" rates="44100"/>
  </endpoint>
  <endpoint id="mic" flow="capture" channels="1" exclusive="0">
    <mix rate="48000" bits="32" float="1" channels="1" accept-channels="1-2"/>
  </endpoint>
</virtual-hardware>)xml";

class AudioClientTest : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        clVirtualHwFixture::SetUp();
        Load(cpDevices);
    }

    // Event-driven exclusive Initialize with duration and period equal, since unequal values are
    // refused with AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL. The event flag also means that Start
    // fails until an event handle is set.
    static HRESULT InitExclusive(IAudioClient* p, const WAVEFORMATEXTENSIBLE& f, REFERENCE_TIME hns)
    {
        return p->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, hns, hns,
                             &f.Format, nullptr);
    }
};

TEST_F(AudioClientTest, ExclusiveSupportAnswersOnlyListedFormats)
{
    clComRef<IAudioClient> p = Client("dac");
    struct stCase
    {
        unsigned uChannels, uRate, uContainer, uValid;
        bool bFloat;
        HRESULT hr;
    };
    // Container, valid bits and rate must match within one format row. 96000 is listed for the
    // 32-bit container only, so 32/24 at 96000 passes and 24/24 at 96000 fails, though both halves
    // of that request appear somewhere in the list.
    const stCase Cases[] = {
        {2, 44100, 32, 32, false, S_OK},
        {2, 96000, 32, 24, false, S_OK},
        {2, 44100, 24, 24, false, S_OK},
        {2, 48000, 16, 16, false, S_OK},                         // accepted here, refused by Initialize
        {2, 48000, 32, 32, false, AUDCLNT_E_UNSUPPORTED_FORMAT}, // rate not listed for the pair
        {2, 44100, 32, 20, false, AUDCLNT_E_UNSUPPORTED_FORMAT}, // valid bits
        {2, 96000, 24, 24, false, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {1, 44100, 32, 32, false, AUDCLNT_E_UNSUPPORTED_FORMAT}, // channels
        {2, 44100, 32, 32, true, AUDCLNT_E_UNSUPPORTED_FORMAT},  // float
    };
    for (const stCase& c : Cases)
    {
        const WAVEFORMATEXTENSIBLE f = Extensible(c.uChannels, c.uRate, c.uContainer, c.uValid, c.bFloat);
        EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &f.Format, nullptr), c.hr)
            << c.uChannels << "/" << c.uRate << "/" << c.uContainer << "/" << c.uValid;
    }
    // A self-contradicting record and the plain PCM form of a listed format.
    WAVEFORMATEXTENSIBLE Bad = Extensible(2, 44100, 32, 32);
    // Two channels of 32 bits take 2 * 32 / 8 = 8 bytes per frame, so 4 contradicts the other
    // fields. In exclusive mode this gives the ordinary unsupported result, not E_INVALIDARG.
    Bad.Format.nBlockAlign = 4;
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &Bad.Format, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    // Only the WAVEFORMATEX part is copied, without the extension that follows it in the
    // extensible record. cbSize therefore has to become 0, or it would announce bytes that are not
    // there.
    WAVEFORMATEX Pcm = Extensible(2, 44100, 24, 24).Format;
    Pcm.wFormatTag = WAVE_FORMAT_PCM;
    Pcm.cbSize = 0;
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &Pcm, nullptr), S_OK);
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, nullptr, nullptr), E_POINTER);
}

TEST_F(AudioClientTest, SharedSupportOffersTheMixFormat)
{
    clComRef<IAudioClient> p = Client("dac");
    WAVEFORMATEX* pMix = nullptr;
    ASSERT_EQ(p->GetMixFormat(&pMix), S_OK);
    WAVEFORMATEXTENSIBLE Mix;
    // Copying the full extensible size relies on the mix being an extensible record; the tag is
    // checked just below. The copy lets the allocated block be freed at once, which is the
    // caller's duty after GetMixFormat.
    std::memcpy(&Mix, pMix, sizeof(Mix));
    CoTaskMemFree(pMix);
    EXPECT_EQ(Mix.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(Mix.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(Mix.Format.nChannels, 2);
    // Two float channels of 32 bits: 2 * 4 = 8 bytes per frame.
    EXPECT_EQ(Mix.Format.nBlockAlign, 8);
    EXPECT_TRUE(Mix.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &Mix.Format, nullptr), S_OK);

    const WAVEFORMATEXTENSIBLE Other = Extensible(2, 44100, 32, 32);
    WAVEFORMATEX* pClosest = nullptr;
    // The result depends on the third argument. With a place for the closest match, the client
    // returns S_FALSE and an allocated format that the caller frees; with null, the same question
    // is answered by an error.
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &Other.Format, &pClosest), S_FALSE);
    ASSERT_NE(pClosest, nullptr);
    EXPECT_EQ(pClosest->nSamplesPerSec, 48000u);
    CoTaskMemFree(pClosest);
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &Other.Format, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    // An endpoint without exclusive mode refuses every exclusive question.
    EXPECT_EQ(Client("mic")->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &Mix.Format, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
}

TEST_F(AudioClientTest, ExclusiveInitializeSizesTheBufferFromThePeriod)
{
    struct stCase
    {
        const char* pszId;
        REFERENCE_TIME hnsDuration, hnsPeriod;
        HRESULT hr;
        UINT32 uFrames;
    };
    // Frames are period times rate: 100000 units are 10 ms, giving 441 at 44100 Hz, and 20000 give
    // 88.2, which becomes 88. One unit below the 2 ms minimum is refused, as is one unit above
    // 5000000, which is 500 ms. A zero in uFrames means that the client must stay uninitialized.
    const stCase Cases[] = {
        {"dac", 100000, 100000, S_OK, 441},
        {"dac", 20000, 20000, S_OK, 88},
        {"dac", 19999, 19999, AUDCLNT_E_INVALID_DEVICE_PERIOD, 0},
        {"dac", 200000, 100000, AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL, 0},
        {"dac", 5000001, 5000001, AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        {"hda", 100000, 100000, S_OK, 448}, // 441 rounded up to 32 frames
        // Refused, but the client tells the aligned size.
        {"strict", 100000, 100000, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 448},
    };
    for (const stCase& c : Cases)
    {
        clComRef<IAudioClient> p = Client(c.pszId);
        // Only "dac" lists 32 valid bits at this rate; the other two endpoints list 24, so the
        // format has to follow the id or Initialize would fail for the format instead of the
        // period.
        const WAVEFORMATEXTENSIBLE f = Extensible(2, 44100, 32, c.pszId[0] == 'd' ? 32 : 24);
        EXPECT_EQ(p->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, c.hnsDuration,
                                c.hnsPeriod, &f.Format, nullptr),
                  c.hr)
            << c.pszId << " " << c.hnsPeriod;
        // Starting from zero also shows that a failing GetBufferSize leaves the value alone. The
        // "strict" row is the exception among the refusals: Initialize fails, yet GetBufferSize
        // succeeds with 448.
        UINT32 u = 0;
        EXPECT_EQ(p->GetBufferSize(&u), c.uFrames != 0 ? S_OK : AUDCLNT_E_NOT_INITIALIZED);
        EXPECT_EQ(u, c.uFrames);
    }
    // The refused client takes no second Initialize; a new one takes the aligned period.
    clComRef<IAudioClient> p = Client("strict");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 44100, 32, 24);
    ASSERT_EQ(InitExclusive(p.get(), f, 100000), AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    // The aligned period comes from the size just reported: 448 frames * 10000000 / 44100 =
    // 101587.3, cut to 101587. Turned back into frames that is 447.9987, so the client has to
    // round to the nearest frame to see an aligned 448.
    EXPECT_EQ(InitExclusive(p.get(), f, 101587), AUDCLNT_E_ALREADY_INITIALIZED);
    p.reset();
    clComRef<IAudioClient> q = Client("strict");
    ASSERT_EQ(InitExclusive(q.get(), f, 101587), S_OK);
    UINT32 u = 0;
    EXPECT_EQ(q->GetBufferSize(&u), S_OK);
    EXPECT_EQ(u, 448u);
}

TEST_F(AudioClientTest, InitializeRefusalsAndOwnership)
{
    // Accepted by the support query, refused by Initialize with the listed result.
    const WAVEFORMATEXTENSIBLE f16 = Extensible(2, 48000, 16, 16);
    clComRef<IAudioClient> p = Client("dac");
    EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &f16.Format, nullptr), S_OK);
    // The result is the one given as init-result in the "dac" description. This refusal does not
    // use up the client, unlike the alignment refusal: the same client initializes with another
    // format just below.
    EXPECT_EQ(InitExclusive(p.get(), f16, 100000), AUDCLNT_E_DEVICE_IN_USE);

    const WAVEFORMATEXTENSIBLE f = Extensible(2, 44100, 32, 32);
    ASSERT_EQ(InitExclusive(p.get(), f, 100000), S_OK);
    EXPECT_EQ(InitExclusive(p.get(), f, 100000), AUDCLNT_E_ALREADY_INITIALIZED);
    // One exclusive stream per endpoint, until its client goes away.
    clComRef<IAudioClient> q = Client("dac");
    // A client turned away because the endpoint is taken stays usable, so the same one succeeds
    // once the holder has been released.
    EXPECT_EQ(InitExclusive(q.get(), f, 100000), AUDCLNT_E_DEVICE_IN_USE);
    p.reset();
    EXPECT_EQ(InitExclusive(q.get(), f, 100000), S_OK);
}

TEST_F(AudioClientTest, SharedInitializeTakesTheMixWithAllowedChannelCounts)
{
    WAVEFORMATEX* pMix = nullptr;
    // The temporary client is gone after this statement, while the format block lives on until
    // CoTaskMemFree.
    ASSERT_EQ(Client("mic")->GetMixFormat(&pMix), S_OK);
    WAVEFORMATEXTENSIBLE Mix;
    std::memcpy(&Mix, pMix, sizeof(Mix));
    CoTaskMemFree(pMix);
    struct stCase
    {
        WORD wChannels;
        bool bResized; // block alignment, byte rate and channel mask follow the count
        DWORD dwMask;  // replaces the mask when not 0xFFFF
        REFERENCE_TIME hnsPeriodicity;
        HRESULT hr;
    };
    // A mask that is not 0 must name as many speakers as there are channels: for two channels, 0x4
    // has one bit and 0x7 has three, so both fail. The last row is refused for its period alone,
    // as shared mode takes a periodicity of 0 here.
    const stCase aCases[] = {
        {1, true, 0xFFFF, 0, S_OK},
        {2, true, 0xFFFF, 0, S_OK},
        {2, true, 0, 0, S_OK}, // no speakers assigned
        // Only the channel count changed: the record contradicts itself.
        {2, false, 0xFFFF, 0, E_INVALIDARG},
        {2, true, 0x4, 0, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {2, true, 0x7, 0, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {3, true, 0xFFFF, 0, AUDCLNT_E_UNSUPPORTED_FORMAT}, // not a count the mix takes
        {1, true, 0xFFFF, 100000, AUDCLNT_E_INVALID_DEVICE_PERIOD},
    };
    for (const stCase& c : aCases)
    {
        // The unresized case starts from the one-channel mix, whose frame is 4 bytes, and then
        // claims two channels, which would need 8.
        WAVEFORMATEXTENSIBLE f = c.bResized ? Extensible(c.wChannels, 48000, 32, 32, true) : Mix;
        f.Format.nChannels = c.wChannels;
        if (c.dwMask != 0xFFFF)
            f.dwChannelMask = c.dwMask;
        clComRef<IAudioClient> p = Client("mic");
        // The support query takes no period, so it could not report the error that the row with a
        // periodicity expects.
        if (c.hnsPeriodicity == 0)
        {
            EXPECT_EQ(p->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &f.Format, nullptr), c.hr)
                << c.wChannels << " " << c.bResized << " " << c.dwMask;
        }
        EXPECT_EQ(p->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000,
                                c.hnsPeriodicity, &f.Format, nullptr),
                  c.hr)
            << c.wChannels << " " << c.bResized << " " << c.dwMask;
        UINT32 u = 0;
        if (c.hr == S_OK)
        {
            EXPECT_EQ(p->GetBufferSize(&u), S_OK);
            // The request was for 100000 units, or 480 frames, but the shared buffer is 2 * 480 =
            // 960.
            EXPECT_EQ(u, 960u); // two device periods of 10 ms at 48 kHz
        }
    }
}

TEST_F(AudioClientTest, CallsBeforeAndOutsideTheirState)
{
    clComRef<IAudioClient> p = Client("dac");
    void* pv = nullptr;
    EXPECT_EQ(p->GetService(IID_IAudioRenderClient, &pv), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(p->Start(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(p->Stop(), AUDCLNT_E_NOT_INITIALIZED);
    REFERENCE_TIME hnsDefault = 0, hnsMin = 0;
    // The periods belong to the endpoint, so they can be read before Initialize.
    EXPECT_EQ(p->GetDevicePeriod(&hnsDefault, &hnsMin), S_OK);
    EXPECT_EQ(hnsDefault, 100000);
    EXPECT_EQ(hnsMin, 20000);

    const WAVEFORMATEXTENSIBLE f = Extensible(2, 44100, 32, 32);
    ASSERT_EQ(InitExclusive(p.get(), f, 100000), S_OK);
    EXPECT_EQ(p->GetService(IID_IAudioCaptureClient, &pv), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    EXPECT_EQ(p->GetService(IID_IAudioClient, &pv), E_NOINTERFACE);
    // The stream was initialized with the event flag but has no handle yet. Stop on a stream that
    // is not running is no error and gives S_FALSE.
    EXPECT_EQ(p->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(p->Stop(), S_FALSE);
    EXPECT_EQ(p->SetEventHandle(nullptr), E_INVALIDARG);

    // Without the event flag there is no event to set.
    clComRef<IAudioClient> q = Client("hda");
    const WAVEFORMATEXTENSIBLE g = Extensible(2, 44100, 32, 24);
    ASSERT_EQ(q->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 100000, 100000, &g.Format, nullptr), S_OK);
    HANDLE h = VirtualAudioSystem().CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(q->SetEventHandle(h), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
    VirtualAudioSystem().CloseHandle(h);
}

// Traces one 441-frame buffer through GetBuffer and ReleaseBuffer, which must alternate. The
// stream is never started, so nothing drains the buffer and the padding figures are exact.
TEST_F(AudioClientTest, RenderBufferProtocol)
{
    clComRef<IAudioClient> p = Client("dac");
    const WAVEFORMATEXTENSIBLE f = Extensible(2, 44100, 32, 32);
    ASSERT_EQ(InitExclusive(p.get(), f, 100000), S_OK);
    IAudioRenderClient* pr = nullptr;
    ASSERT_EQ(p->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&pr)), S_OK);
    clComRef<IAudioRenderClient> Render(pr);
    BYTE* pData = nullptr;
    EXPECT_EQ(Render->GetBuffer(442, &pData), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(Render->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(Render->GetBuffer(400, &pData), S_OK);
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(Render->GetBuffer(1, &pData), AUDCLNT_E_OUT_OF_ORDER);
    // Releasing more than the 400 frames obtained is refused, but the packet stays open, so the
    // correct release still succeeds.
    EXPECT_EQ(Render->ReleaseBuffer(401, 0), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(Render->ReleaseBuffer(400, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    UINT32 uPadding = 0;
    EXPECT_EQ(p->GetCurrentPadding(&uPadding), S_OK);
    EXPECT_EQ(uPadding, 400u);
    // With 400 of 441 frames filled, 41 are free, so 42 is one too many. After Reset the padding
    // is 0 and the full 441 can be had again.
    EXPECT_EQ(Render->GetBuffer(42, &pData), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(p->Reset(), S_OK);
    EXPECT_EQ(p->GetCurrentPadding(&uPadding), S_OK);
    EXPECT_EQ(uPadding, 0u);
    EXPECT_EQ(Render->GetBuffer(441, &pData), S_OK);
}
} // namespace
