// Format discovery, the rate and mode switches, and the set-up of one stream.

#include "win/WinEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "platform/AudioSystem.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/SpeakerLayout.h"

#include <algorithm>
#include <cstdio>

namespace
{
clString Num(int64_t iValue)
{
    clString s;
    s.FromInt(iValue);
    return s;
}

// A format record told to carry another channel count: its sizes and, in the extensible form, its
// speaker layout follow, or the system refuses it as contradicting itself.
void FitToChannels(WAVEFORMATEX* pFormat, uint32_t uChannels)
{
    // The order matters: the byte rate is built from the new block size. Two channels of 24 bits
    // give a block of 6 bytes, and at 48000 Hz 288000 bytes per second.
    pFormat->nChannels = static_cast<WORD>(uChannels);
    pFormat->nBlockAlign = static_cast<WORD>(uChannels * pFormat->wBitsPerSample / 8);
    pFormat->nAvgBytesPerSec = pFormat->nSamplesPerSec * pFormat->nBlockAlign;
    // A mix format can be a plain WAVEFORMATEX with no mask behind it, so both the tag and the
    // size of the extra part are checked before the cast.
    if (pFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE && pFormat->cbSize >= 22)
        reinterpret_cast<WAVEFORMATEXTENSIBLE*>(pFormat)->dwChannelMask = StandardChannelMask(uChannels);
}

// One pair to probe: the bits a sample occupies in the frame, and how many of them carry signal.
struct stProbe
{
    uint32_t uContainer;
    uint32_t uValid;
};

// Endpoints with analogue converters usually run fewer valid bits than their container holds; those
// pairs come first so that the device's native depth is preferred.
constexpr stProbe aAnalogueProbes[] = {{32, 22}, {32, 20}, {32, 18}, {24, 22}, {24, 20},
                                       {24, 18}, {32, 32}, {32, 24}, {24, 24}};
// The same nine pairs with the fullest depths first. Table order becomes the order of
// vecDeviceFormats, and later searches take the first match, so reordering these rows changes
// which format gets opened.
constexpr stProbe aOtherProbes[] = {{32, 32}, {32, 24}, {32, 22}, {32, 20}, {32, 18},
                                    {24, 24}, {24, 22}, {24, 20}, {24, 18}};
// Probed last for every endpoint type, so 16 and 8 valid bits are picked only when nothing deeper
// fits or a 16-bit container is preferred.
constexpr stProbe aCommonProbes[] = {{16, 16}, {32, 16}, {24, 16}, {8, 8}};

// Several depth pairs usually accept the same rate. The rate lists keep one entry for each, in the
// order of first discovery.
void AddOnce(std::vector<uint32_t>& vec, uint32_t u)
{
    if (std::find(vec.begin(), vec.end(), u) == vec.end())
        vec.push_back(u);
}

// How long a start waits for another stream to release the endpoint, and how often it looks.
constexpr uint32_t uReleaseWaitMs = 2000;
constexpr uint32_t uReleasePollMs = 20;

// HRESULT_CODE keeps only the low 16 bits, so the facility is lost: 0x8889000A is reported as 10.
// Codes that need a clear message are therefore tested before this is called.
[[noreturn]] void Fail(const char* pszCall, HRESULT hr)
{
    throw clXWinEngine(pszCall, static_cast<int32_t>(HRESULT_CODE(hr)));
}

// Shared by the first activation of a stream and the one after an alignment refusal, so both
// failures carry the same text.
constexpr const char* pszActivateForStream =
    "clWinEngine::StartAudioClient(): IMMDevice::Activate(IAudioClient)";
} // namespace

// Needs pDevice to be held. The old client goes first, so a failed activation leaves pAudioClient
// empty rather than pointing at a client that has already been used.
void clWinEngine::ActivateClient(const char* pszFailure)
{
    pAudioClient.reset();
    IAudioClient* pRawClient = nullptr;
    const HRESULT hr =
        pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&pRawClient));
    if (FAILED(hr))
        Fail(pszFailure, hr);
    pAudioClient.reset(pRawClient);
}

// For example, 448 aligned frames at 44100 Hz give 101587 units of 100 ns. On return pAudioClient
// is a different, uninitialized client, so nothing obtained from the old one may be used.
REFERENCE_TIME clWinEngine::AlignedPeriod(const WAVEFORMATEX* pFormat, UINT32& uAligned)
{
    // The refused client tells the aligned buffer size and is good for nothing else: the period of that
    // size, rounded to the nearest 100 ns, goes to a new client.
    uAligned = 0;
    // Has to precede ActivateClient, which releases the client that knows the aligned size.
    const HRESULT hr = pAudioClient->GetBufferSize(&uAligned);
    if (FAILED(hr))
        Fail("clWinEngine::StartAudioClient(): IAudioClient::GetBufferSize()", hr);
    const auto hnsAligned =
        static_cast<REFERENCE_TIME>(1e7 / pFormat->nSamplesPerSec * static_cast<double>(uAligned) + 0.5);
    Log(' ', clString(" buffer size not aligned, trying ") + Num(uAligned) + " frames (" + Num(hnsAligned) +
                 " x 100 ns)");
    ActivateClient(pszActivateForStream);
    return hnsAligned;
}

// Tag, container size and cbSize are filled in before FitToChannels, which reads them to derive
// the block size and to decide whether a speaker mask is set. The 22 is the size of the extensible
// part behind WAVEFORMATEX.
WAVEFORMATEXTENSIBLE clWinEngine::ProbeTemplate(uint32_t uRate, uint32_t uContainerBits,
                                                uint32_t uValidBits) const
{
    WAVEFORMATEXTENSIBLE Fmt{};
    Fmt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Fmt.Format.nSamplesPerSec = uRate;
    Fmt.Format.wBitsPerSample = static_cast<WORD>(uContainerBits);
    Fmt.Format.cbSize = 22;
    Fmt.Samples.wValidBitsPerSample = static_cast<WORD>(uValidBits);
    Fmt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    FitToChannels(&Fmt.Format, uDeviceChannels);
    return Fmt;
}

// Needs an activated client and appends to the lists, so the caller clears them before the first
// pair. The result counts the distinct rates found by all pairs so far, not by this pair alone.
uint32_t clWinEngine::ProbeFormat(uint32_t uContainerBits, uint32_t uValidBits)
{
    for (const uint32_t uRate : g_aWinPCMRates)
    {
        const WAVEFORMATEXTENSIBLE Fmt = ProbeTemplate(uRate, uContainerBits, uValidBits);
        // Anything but S_OK, errors included, just means that this combination is not offered.
        if (pAudioClient->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &Fmt.Format, nullptr) != S_OK)
            continue;
        // With dual wire the stream runs at twice the device rate: 96000 on the device is entered
        // as 192000. For one-bit data 176400 qualifies and is listed as 2822400, 88200 is too
        // slow, and 192000, no multiple of 44100, needs bAnyDSD.
        const uint32_t uStream = uRate << ucDualWire;
        AddOnce(vecWinPCMRates, uStream);
        // One-bit data rides in PCM frames, 16 one-bit samples each.
        if (uStream >= 125000 && (uStream % 44100 == 0 || bAnyDSD))
            AddOnce(vecSDMRates, uStream * 16);
        // This list keeps the device rate and one entry for every accepted depth pair; vecFormats
        // and the rate lists carry the stream rate.
        vecDeviceFormats.push_back(Fmt);
        Log(' ', clString("\t") + Num(uStream) + "/" + Num(uValidBits) + " (" + Num(uContainerBits) + ")");
        vecFormats.push_back(stFormat{false, uStream, uValidBits, uStreamChannels});
    }
    vecPCMRates = vecWinPCMRates;
    return static_cast<uint32_t>(vecWinPCMRates.size());
}

// Stops and releases any earlier stream, then opens the endpoint only for as long as probing
// takes. An exception from opening or activating leaves what was acquired in the members, where
// the next Uninitialize releases it.
void clWinEngine::Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod,
                             int32_t iDir, const clXmlElement* pSettingsElement)
{
    Uninitialize();
    strLogPrefix = iDir == iDirInput ? "WASAPI input" : "WASAPI output";
    clAudioEngine::Initialize(strDeviceName, uChannels, uPeriod, iDir, pSettingsElement);
    strRequested = strDeviceName;
    // Milliseconds to units of 100 ns, widened before the multiplication: 10 becomes 100000. A
    // zero stays zero and makes StartAudioClient use the device's default period.
    hnsPeriod = static_cast<REFERENCE_TIME>(uPeriodTime) * 10000;

    InitAudioBase(iDirection, false);

    ActivateClient("clWinEngine::Initialize(): IMMDevice::Activate(IAudioClient)");

    // ProbeFormat only appends, so the results of an earlier endpoint have to go first. No stream
    // can still be pointing into vecDeviceFormats, because Uninitialize has stopped it.
    vecPCMRates.clear();
    vecFormats.clear();
    vecWinPCMRates.clear();
    vecSDMRates.clear();
    vecDeviceFormats.clear();

    Log(' ', clString(" discover rates for ") + Num(uDeviceChannels) + " channels");
    Log(' ', " formats available:");
    const bool bAnalogue = eEndpointType == EndpointType::Speakers ||
                           eEndpointType == EndpointType::Headphones || eEndpointType == EndpointType::Line ||
                           eEndpointType == EndpointType::Microphone;
    if (bAnalogue)
    {
        for (const stProbe& p : aAnalogueProbes)
            ProbeFormat(p.uContainer, p.uValid);
    }
    else
    {
        for (const stProbe& p : aOtherProbes)
        {
            // A digital link carries 24 bits at most; its 32-bit containers are probed with fewer.
            if (eEndpointType == EndpointType::SPDIF && p.uContainer == 32 && p.uValid == 32)
                continue;
            ProbeFormat(p.uContainer, p.uValid);
        }
    }
    for (const stProbe& p : aCommonProbes)
        ProbeFormat(p.uContainer, p.uValid);

    // Not an exception: initialization completes with empty lists, and IsRateSupported then
    // answers false for every rate.
    if (vecPCMRates.empty())
        ReportError("virtual clWinEngine::Initialize", "No rates available!");
    // A first value from the earliest accepted pair, until SetSampleRate picks the one for its
    // rate. An analogue endpoint taking both 24/20 and 32/32 gets 20, since that pair is probed
    // earlier.
    if (!vecDeviceFormats.empty())
        uDeviceBits = vecDeviceFormats.front().Samples.wValidBitsPerSample;

    // Discovery keeps no hold on the endpoint; each stream activates a client of its own in
    // StartAudioClient.
    pAudioClient.reset();
    ReleaseEndpoint();
    uBufferFrames = 0;
    Log(' ', " format discovery complete");
}

// Returns the mode in force afterwards. When packing is not possible, the mode and the rate list
// stay untouched.
bool clWinEngine::SetSDM(bool bNewSDM)
{
    if (!CanPackSDM())
        return false;
    // Compared before bSDM is overwritten. Swapping the list is what makes IsRateSupported judge
    // one-bit rates, such as 2822400, instead of PCM rates.
    if (bNewSDM != bSDM)
        vecPCMRates = bNewSDM ? vecSDMRates : vecWinPCMRates;
    bSDM = bNewSDM;
    return bNewSDM;
}

bool clWinEngine::IsRateSupported(uint32_t uRate)
{
    // The lists hold stream rates (a dual-wire device rate is entered doubled), so the stream rate
    // is looked up as it is.
    return std::find(vecPCMRates.begin(), vecPCMRates.end(), uRate) != vecPCMRates.end();
}

// The base call comes first because the search uses uDeviceRate, not the stream rate passed in.
// The first entry at that rate wins, in probing order; without one the loop leaves uDeviceBits
// alone.
void clWinEngine::SetSampleRate(uint32_t uNewRate)
{
    clAudioEngine::SetSampleRate(uNewRate);
    for (const WAVEFORMATEXTENSIBLE& Fmt : vecDeviceFormats)
    {
        if (Fmt.Format.nSamplesPerSec == uDeviceRate)
        {
            uDeviceBits = Fmt.Samples.wValidBitsPerSample;
            break;
        }
    }
}

void clWinEngine::Uninitialize()
{
    // Must come first: the device thread uses the clients released below, and Stop waits for it to
    // end.
    Stop();
    // Left over only by a discovery that failed half-way; a stream's clients went with its thread.
    pCaptureClient.reset();
    pRenderClient.reset();
    pAudioClient.reset();
    ReleaseEndpoint();
    uBufferFrames = 0;
    clAudioEngine::Uninitialize();
}

// The block only grows, so a restart with the same or a smaller buffer allocates nothing. A size
// of zero still yields a block of 64 bytes.
void* clWinEngine::Reserve(clAlignedAlloc& Block, size_t sizeBytes)
{
    if (Block.GetBuffer() == nullptr || static_cast<size_t>(Block.GetSize()) < sizeBytes)
        Block.SetSize(static_cast<int64_t>(std::max<size_t>(sizeBytes, 64)), 64);
    // Asks the block itself, so a block that is not locked after growing, or after an earlier
    // attempt, is tried again.
    if (!Block.IsLocked())
        Block.LockPages();
    return Block.GetBuffer();
}

// Runs on the device thread with the endpoint held, the formats discovered and the device rate
// set. It settles the period, opens a format, then attaches the event, sizes the buffer and
// fetches the service, since these last three require an initialized client. Failures throw and
// leave what was acquired in the members for the thread's clean-up.
void clWinEngine::StartAudioClient()
{
    ActivateClient(pszActivateForStream);

    REFERENCE_TIME hnsDefault = 0;
    REFERENCE_TIME hnsMinimum = 0;
    HRESULT hr = pAudioClient->GetDevicePeriod(&hnsDefault, &hnsMinimum);
    if (FAILED(hr))
        Fail("clWinEngine::StartAudioClient(): IAudioClient::GetDevicePeriod()", hr);
    Log(' ', clString(" device period (default/min, ms): ") + Num(hnsDefault / 10000) + "/" +
                 Num(hnsMinimum / 10000));

    // The resolved period is written back to hnsPeriod, so GetPeriod reports the value in use
    // rather than the request.
    if (hnsPeriod < 0)
    {
        hnsPeriod = hnsMinimum;
        Log(' ', " using minimum period size");
    }
    else if (hnsPeriod == 0)
    {
        hnsPeriod = hnsDefault;
        Log(' ', " using device default WASAPI period size");
    }
    // A request below the device's minimum is raised to it: 1 ms on a device with a 3 ms minimum
    // becomes 3 ms.
    if (hnsPeriod < hnsMinimum)
        hnsPeriod = hnsMinimum;
    Log(' ', clString(" trying to use ") + Num(hnsPeriod / 10000) + " ms for WASAPI period size.");

    auto HasContainer = [this](uint32_t uBits)
    {
        return std::any_of(vecDeviceFormats.begin(), vecDeviceFormats.end(),
                           [uBits](const WAVEFORMATEXTENSIBLE& f)
                           { return f.Format.wBitsPerSample == uBits; });
    };
    // Zero accepts any container, so the first format in probing order is taken.
    uint32_t uPreferred = 0;
    // One-bit data insists on 32 or 24 bits and never falls back to zero, which keeps it out of
    // 16-bit containers. For PCM, a uDACBits of 20 takes a 24-bit container, else a 32-bit one,
    // else any.
    if (bSDM)
        uPreferred = HasContainer(32) ? 32 : 24;
    else if (uDACBits >= 1 && uDACBits <= 16)
        uPreferred = HasContainer(16) ? 16 : 0;
    else if (uDACBits >= 17 && uDACBits <= 24)
        uPreferred = HasContainer(24) ? 24 : (HasContainer(32) ? 32 : 0);
    else if (uDACBits >= 25)
        uPreferred = HasContainer(32) ? 32 : 0;

    bool bOpened = false;
    for (size_t i = 0; i < vecDeviceFormats.size() && !bOpened; ++i)
    {
        const WAVEFORMATEXTENSIBLE& Candidate = vecDeviceFormats[i];
        if (Candidate.Format.nSamplesPerSec != uDeviceRate ||
            (uPreferred != 0 && Candidate.Format.wBitsPerSample != uPreferred))
            continue;
        // pActiveFormat points into vecDeviceFormats, so that vector must not change while the
        // stream uses it.
        iActiveFormat = static_cast<int32_t>(i);
        pActiveFormat = &Candidate.Format;
        // A refusal here ends the start with an exception; only a failing Initialize moves on to
        // the next candidate.
        hr = pAudioClient->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, pActiveFormat, nullptr);
        if (hr != S_OK)
            Fail("clWinEngine::StartAudioClient(): IAudioClient::IsFormatSupported()", hr);
        Log(' ', clString(" initialize audio device using ") + Num(Candidate.Format.nSamplesPerSec) + "/" +
                     Num(Candidate.Samples.wValidBitsPerSample) + " (" +
                     Num(Candidate.Format.wBitsPerSample) + "), " + Num(Candidate.Format.nChannels) +
                     " channels");
        auto Open = [&](REFERENCE_TIME hns)
        {
            // The last stream of a session that is ending may still hold the endpoint: wait for its
            // release. A stream that goes on holding it is another host's.
            for (uint32_t uWaited = 0;; uWaited += uReleasePollMs)
            {
                // Exclusive event-driven streams require the buffer duration and the period to be
                // equal, hence hns twice. A busy endpoint is retried every 20 ms for about two
                // seconds, and stopping the queue ends the wait early.
                const HRESULT hrOpen =
                    pAudioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                             hns, hns, pActiveFormat, nullptr);
                if (hrOpen != AUDCLNT_E_DEVICE_IN_USE || uWaited >= uReleaseWaitMs || !IsQueueRunning())
                    return hrOpen;
                Sleep(uReleasePollMs);
            }
        };
        hr = Open(hnsPeriod);
        if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED)
        {
            UINT32 uAligned = 0;
            const REFERENCE_TIME hnsAligned = AlignedPeriod(pActiveFormat, uAligned);
            // hnsPeriod takes the aligned value only on success, so a further candidate starts
            // again from the period settled above.
            hr = Open(hnsAligned);
            if (SUCCEEDED(hr))
                hnsPeriod = hnsAligned;
            else if (hr != AUDCLNT_E_DEVICE_IN_USE)
                Log('#', clString(" aligned buffer of ") + Num(uAligned) + " frames refused too, code " +
                             Num(HRESULT_CODE(hr)));
        }
        if (hr == AUDCLNT_E_DEVICE_IN_USE)
        {
            // Output has no shared fallback, so a busy endpoint ends the start here; capture
            // leaves the loop and tries shared mode below.
            if (iDirection != iDirInput)
                throw clXWinEngine("clWinEngine::StartAudioClient(): device in use by another stream");
            // No other exclusive format gets the endpoint either; capture may still share it (some
            // systems, wine among them, refuse exclusive event-driven streams this way).
            Log('?', " exclusive mode refused: device in use by another stream");
            break;
        }
        if (SUCCEEDED(hr))
            bOpened = true;
        else
            Log('#', " failed, trying another format (if available)");
    }

    if (!bOpened)
    {
        // The index of -1 tells the code below that the stream does not use a discovered format.
        iActiveFormat = -1;
        pActiveFormat = nullptr;
        if (iDirection != iDirInput)
            throw clXWinEngine("clWinEngine::StartAudioClient(): no formats available");
        Log('?', " no formats available - trying shared mode");
        WAVEFORMATEX* pRawMix = nullptr;
        hr = pAudioClient->GetMixFormat(&pRawMix);
        if (FAILED(hr))
            Fail("clWinEngine::StartAudioClient(): IAudioClient::GetMixFormat()", hr);
        // Owned by the member because pActiveFormat points into this memory for the rest of the
        // stream.
        pMixFormat.reset(pRawMix);
        Log(' ', clString(" mix format: ") + Num(pMixFormat->nSamplesPerSec) + "/" +
                     Num(pMixFormat->wBitsPerSample) + "/" + Num(pMixFormat->nChannels));
        // Shared mode runs at the mix rate, which replaces the requested device rate before
        // anything is computed from it.
        SetDeviceRate(pMixFormat->nSamplesPerSec);
        FitToChannels(pMixFormat.get(), uDeviceChannels);
        // The period argument has to be 0 in shared mode; hnsPeriod serves only as the buffer
        // duration.
        hr = pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, hnsPeriod,
                                      0, pMixFormat.get(), nullptr);
        // Another program's exclusive stream; the code alone would read as an unrelated system text.
        if (hr == AUDCLNT_E_DEVICE_IN_USE)
            throw clXWinEngine("clWinEngine::StartAudioClient(): device in use by another stream");
        if (FAILED(hr))
            Fail("clWinEngine::StartAudioClient(): IAudioClient::Initialize()", hr);
        pActiveFormat = pMixFormat.get();
    }

    // Auto-reset and initially unsignalled: each signal releases one wait, and the first wait
    // cannot pass before the client has signalled.
    hEvent = AudioSystem().CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (hEvent == nullptr)
        throw clXWinEngine("clWinEngine::StartAudioClient(): CreateEvent()",
                           static_cast<int32_t>(GetLastError()));
    hr = pAudioClient->SetEventHandle(hEvent);
    if (FAILED(hr))
        Fail("clWinEngine::StartAudioClient(): IAudioClient::SetEventHandle()", hr);
    // The size the system actually granted, which need not equal rate times period; the stream
    // buffer is sized from this one.
    hr = pAudioClient->GetBufferSize(&uBufferFrames);
    if (FAILED(hr))
        Fail("clWinEngine::StartAudioClient(): IAudioClient::GetBufferSize()", hr);
    Log(' ', clString(" buffer size ") + Num(uBufferFrames));

    // Dual wire packs two stream frames into each device frame: 480 device frames need room for
    // 960, which with two stream channels is 7680 bytes.
    uTotalFrames = static_cast<uint64_t>(uBufferFrames) << ucDualWire;
    const size_t sizeTotal = static_cast<size_t>(uTotalFrames);
    // The stream side of one device buffer; the device side is converted in place, in one pass.
    Reserve(InterleavedBuffer, sizeTotal * uStreamChannels * sizeof(int32_t));

    // Only the service of the stream's own direction is fetched; the other reference stays empty.
    if (iDirection == iDirInput)
    {
        IAudioCaptureClient* pRawCapture = nullptr;
        hr = pAudioClient->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&pRawCapture));
        if (FAILED(hr))
            Fail("clWinEngine::StartAudioClient(): IAudioClient::GetService(IAudioCaptureClient)", hr);
        pCaptureClient.reset(pRawCapture);
    }
    else
    {
        IAudioRenderClient* pRawRender = nullptr;
        hr = pAudioClient->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&pRawRender));
        if (FAILED(hr))
            Fail("clWinEngine::StartAudioClient(): IAudioClient::GetService(IAudioRenderClient)", hr);
        pRenderClient.reset(pRawRender);
    }

    // Rate times period is exact in a double; scaling first would lose the last frame to rounding.
    const double dFrames = static_cast<double>(uDeviceRate) * static_cast<double>(hnsPeriod) / 1e7;
    // Everything from here on only feeds the log line. %g drops trailing zeros: 44100 prints as
    // 44.1 and 192000 as 192.
    char szRate[32];
    std::snprintf(szRate, sizeof(szRate), "%g", uDeviceRate / 1000.0);
    const int64_t iFrames = static_cast<int64_t>(dFrames);
    // The first that applies wins: one-bit mode, the requested depth, the valid bits of the
    // discovered format, and for a shared stream the container size of the mix format.
    clString strBits;
    if (bSDM)
        strBits = "1";
    else if (uDACBits != 0)
        strBits = Num(uDACBits);
    else if (iActiveFormat >= 0)
        strBits = Num(vecDeviceFormats[static_cast<size_t>(iActiveFormat)].Samples.wValidBitsPerSample);
    else
        strBits = Num(pActiveFormat->wBitsPerSample);
    // One-bit streams are counted in one-bit samples: 10 ms at a device rate of 176400 is 1764
    // frames, logged as 28224.
    Log(' ', clString(" engine started at ") + szRate + " kHz / " + strBits + " bits / " +
                 Num(pActiveFormat->nChannels) + " channels, " + Num(bSDM ? iFrames * 16 : iFrames) +
                 " frames buffer (" + Num(uStreamChannels) + "/" + Num(uDeviceChannels) + " channels)");
}
