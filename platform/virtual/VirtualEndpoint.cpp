#include "platform/virtual/VirtualEndpoint.h"

#include "platform/SpeakerLayout.h"

#include "win/ComRef.h"

#include "lib/LogFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// The longest exclusive period a device takes.
constexpr REFERENCE_TIME hnsMaxPeriod = 5000000;

UINT32 FramesOf(REFERENCE_TIME hns, uint32_t uRate)
{
    const long long ll = std::llround(static_cast<double>(hns) * uRate / 1e7);
    return static_cast<UINT32>(std::clamp<long long>(ll, 1, 1 << 26));
}

bool SizesAgree(const WAVEFORMATEX* pFormat)
{
    return pFormat->nBlockAlign == pFormat->nChannels * pFormat->wBitsPerSample / 8 &&
           pFormat->nAvgBytesPerSec == pFormat->nSamplesPerSec * pFormat->nBlockAlign;
}

// The audio engine takes only a record that agrees with itself: block alignment and byte rate that
// follow from the channel count (an invalid description), and a channel mask that names one speaker
// per channel or none (a layout it cannot mix).
HRESULT SharedRecordCheck(const WAVEFORMATEX* pFormat, const clVirtualAudioClient::stStreamFormat& Fmt)
{
    if (!SizesAgree(pFormat))
        return E_INVALIDARG;
    if (Fmt.wTag == WAVE_FORMAT_EXTENSIBLE && !ChannelMaskFits(Fmt.dwMask, Fmt.uChannels))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    return S_OK;
}

class clVirtualRenderClient final : public clComObject<IAudioRenderClient, &IID_IAudioRenderClient>
{
public:
    explicit clVirtualRenderClient(clVirtualAudioClient* p) : pClient(p) { pClient->AddRef(); }
    HRESULT GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) override
    {
        return pClient->RenderGetBuffer(NumFramesRequested, ppData);
    }
    HRESULT ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) override
    {
        return pClient->RenderReleaseBuffer(NumFramesWritten, dwFlags);
    }

private:
    clComRef<clVirtualAudioClient> pClient;
};

class clVirtualCaptureClient final : public clComObject<IAudioCaptureClient, &IID_IAudioCaptureClient>
{
public:
    explicit clVirtualCaptureClient(clVirtualAudioClient* p) : pClient(p) { pClient->AddRef(); }
    HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                      UINT64* pu64QPCPosition) override
    {
        return pClient->CaptureGetBuffer(ppData, pNumFramesToRead, pdwFlags, pu64DevicePosition,
                                         pu64QPCPosition);
    }
    HRESULT ReleaseBuffer(UINT32 NumFramesRead) override
    {
        return pClient->CaptureReleaseBuffer(NumFramesRead);
    }
    HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) override
    {
        return pClient->CaptureNextPacketSize(pNumFramesInNextPacket);
    }

private:
    clComRef<clVirtualAudioClient> pClient;
};
} // namespace

clVirtualAudioClient::clVirtualAudioClient(std::shared_ptr<const clVirtualHardware> pHardware,
                                           const stVirtualEndpoint& Endpoint)
    : pHw(std::move(pHardware)), Ep(Endpoint), bRender(Endpoint.iFlow == 0), dSpeed(Endpoint.dSpeed),
      Clock(Endpoint.dSpeed)
{
}

clVirtualAudioClient::~clVirtualAudioClient()
{
    StopClock();
    std::lock_guard<std::mutex> Lock(Mutex);
    if (bInitialized)
    {
        std::lock_guard<std::mutex> StateLock(Ep.pState->Mutex);
        if (bExclusiveMode && Ep.pState->pOwner == this)
            Ep.pState->pOwner = nullptr;
        else if (!bExclusiveMode && Ep.pState->uShared > 0)
            --Ep.pState->uShared;
    }
    pRecorder.reset();
}

bool clVirtualAudioClient::ReadFormat(const WAVEFORMATEX* pFormat, stStreamFormat& Fmt)
{
    Fmt = stStreamFormat();
    Fmt.wTag = pFormat->wFormatTag;
    Fmt.uChannels = pFormat->nChannels;
    Fmt.uRate = pFormat->nSamplesPerSec;
    Fmt.uContainer = pFormat->wBitsPerSample;
    Fmt.uValid = Fmt.uContainer;
    if (Fmt.wTag == WAVE_FORMAT_PCM)
        Fmt.bFloat = false;
    else if (Fmt.wTag == WAVE_FORMAT_IEEE_FLOAT)
        Fmt.bFloat = true;
    else if (Fmt.wTag == WAVE_FORMAT_EXTENSIBLE)
    {
        if (pFormat->cbSize < 22)
            return false;
        const auto* pExt = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pFormat);
        WAVEFORMATEXTENSIBLE Ext;
        std::memcpy(&Ext, pExt, sizeof(Ext));
        if (Ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
            Fmt.bFloat = false;
        else if (Ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
            Fmt.bFloat = true;
        else
            return false;
        if (Ext.Samples.wValidBitsPerSample != 0)
            Fmt.uValid = Ext.Samples.wValidBitsPerSample;
        Fmt.dwMask = Ext.dwChannelMask;
    }
    else
        return false;
    if (Fmt.uChannels == 0 || Fmt.uRate == 0 || Fmt.uContainer == 0 || Fmt.uContainer % 8 != 0 ||
        Fmt.uValid > Fmt.uContainer)
        return false;
    if (Fmt.bFloat && Fmt.uContainer != 32 && Fmt.uContainer != 64)
        return false;
    return true;
}

bool clVirtualAudioClient::Vanished() const
{
    std::lock_guard<std::mutex> Lock(Ep.pState->Mutex);
    return Ep.pState->bVanished;
}

HRESULT clVirtualAudioClient::Check(const char* pszCall, bool bNeedInit) const
{
    if (const int32_t hr = Ep.Fault(pszCall); hr != 0)
        return hr;
    if (Vanished())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (bNeedInit && !bInitialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    return S_OK;
}

const stVirtualFormat* clVirtualAudioClient::Exclusive(const stStreamFormat& Fmt) const
{
    for (const stVirtualFormat& f : Ep.Formats)
    {
        if (f.uContainer != Fmt.uContainer || f.uChannels != Fmt.uChannels || f.bFloat != Fmt.bFloat)
            continue;
        if (std::find(f.Valid.begin(), f.Valid.end(), Fmt.uValid) == f.Valid.end())
            continue;
        if (std::find(f.Rates.begin(), f.Rates.end(), Fmt.uRate) == f.Rates.end())
            continue;
        return &f;
    }
    return nullptr;
}

bool clVirtualAudioClient::MatchesMix(const stStreamFormat& Fmt) const
{
    const stVirtualMix& m = Ep.Mix;
    return Fmt.uRate == m.uRate && Fmt.uContainer == m.uBits && Fmt.uValid == m.uBits &&
           Fmt.bFloat == m.bFloat && Fmt.uChannels >= m.uMinChannels && Fmt.uChannels <= m.uMaxChannels;
}

HRESULT clVirtualAudioClient::IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                                WAVEFORMATEX** ppClosestMatch)
{
    if (ppClosestMatch != nullptr)
        *ppClosestMatch = nullptr;
    if (pFormat == nullptr)
        return E_POINTER;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED && ShareMode != AUDCLNT_SHAREMODE_EXCLUSIVE)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("IsFormatSupported", false); hr != S_OK)
        return hr;
    stStreamFormat Fmt;
    const bool bValid = ReadFormat(pFormat, Fmt);
    if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE)
    {
        if (!Ep.bExclusive)
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        return bValid && SizesAgree(pFormat) && Exclusive(Fmt) != nullptr ? S_OK
                                                                          : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    if (bValid)
    {
        if (const HRESULT hr = SharedRecordCheck(pFormat, Fmt); hr != S_OK)
            return hr;
    }
    if (bValid && MatchesMix(Fmt))
        return S_OK;
    if (ppClosestMatch == nullptr)
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // The mix format is part of the description: no lock is needed to copy it.
    const HRESULT hr = GetMixFormat(ppClosestMatch);
    return SUCCEEDED(hr) ? S_FALSE : hr;
}

HRESULT clVirtualAudioClient::GetMixFormat(WAVEFORMATEX** ppDeviceFormat)
{
    if (ppDeviceFormat == nullptr)
        return E_POINTER;
    *ppDeviceFormat = nullptr;
    if (const HRESULT hr = Check("GetMixFormat", false); hr != S_OK)
        return hr;
    auto* p = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (p == nullptr)
        return E_OUTOFMEMORY;
    const stVirtualMix& m = Ep.Mix;
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = static_cast<WORD>(m.uChannels);
    f.Format.nSamplesPerSec = m.uRate;
    f.Format.wBitsPerSample = static_cast<WORD>(m.uBits);
    f.Format.nBlockAlign = static_cast<WORD>(m.uChannels * m.uBits / 8);
    f.Format.nAvgBytesPerSec = m.uRate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = static_cast<WORD>(m.uBits);
    f.dwChannelMask = StandardChannelMask(m.uChannels);
    f.SubFormat = m.bFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(p, &f, sizeof(f));
    *ppDeviceFormat = &p->Format;
    return S_OK;
}

HRESULT clVirtualAudioClient::GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                              REFERENCE_TIME* phnsMinimumDevicePeriod)
{
    if (phnsDefaultDevicePeriod == nullptr && phnsMinimumDevicePeriod == nullptr)
        return E_POINTER;
    if (const HRESULT hr = Check("GetDevicePeriod", false); hr != S_OK)
        return hr;
    if (phnsDefaultDevicePeriod != nullptr)
        *phnsDefaultDevicePeriod = Ep.hnsDefaultPeriod;
    if (phnsMinimumDevicePeriod != nullptr)
        *phnsMinimumDevicePeriod = Ep.hnsMinimumPeriod;
    return S_OK;
}

HRESULT clVirtualAudioClient::Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                         REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                                         const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid)
{
    (void)AudioSessionGuid;
    std::lock_guard<std::mutex> Lock(Mutex);
    // A client whose buffer was refused as not aligned only tells the aligned size; the stream needs a
    // new client.
    if (bInitialized || uAlignedFrames != 0)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    if (const HRESULT hr = Check("Initialize", false); hr != S_OK)
        return hr;
    if (pFormat == nullptr)
        return E_POINTER;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED && ShareMode != AUDCLNT_SHAREMODE_EXCLUSIVE)
        return E_INVALIDARG;
    if (hnsBufferDuration < 0 || hnsPeriodicity < 0)
        return E_INVALIDARG;
    stStreamFormat Fmt;
    if (!ReadFormat(pFormat, Fmt))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const bool bExclusive = ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE;
    UINT32 uFrames = 0;
    UINT32 uTick = 0;
    if (bExclusive)
    {
        if (!Ep.bExclusive)
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        const stVirtualFormat* pListed = Exclusive(Fmt);
        if (pListed == nullptr || pFormat->nBlockAlign != Fmt.uChannels * Fmt.uContainer / 8)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (pListed->bRefuseInit)
            return pListed->hrInit;
        if ((StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 && hnsPeriodicity != 0 &&
            hnsBufferDuration != hnsPeriodicity)
            return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        REFERENCE_TIME hnsPeriod = hnsPeriodicity != 0 ? hnsPeriodicity : hnsBufferDuration;
        if (hnsPeriod == 0)
            hnsPeriod = Ep.hnsDefaultPeriod;
        if (hnsPeriod < Ep.hnsMinimumPeriod)
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (hnsPeriod > hnsMaxPeriod)
            return AUDCLNT_E_BUFFER_SIZE_ERROR;
        uFrames = FramesOf(hnsPeriod, Fmt.uRate);
        if (uFrames % Ep.uBufferAlign != 0)
        {
            uFrames += Ep.uBufferAlign - uFrames % Ep.uBufferAlign;
            if (Ep.bAlignError)
            {
                uAlignedFrames = uFrames;
                return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
            }
        }
        uTick = uFrames;
    }
    else
    {
        if (hnsPeriodicity != 0)
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (const HRESULT hr = SharedRecordCheck(pFormat, Fmt); hr != S_OK)
            return hr;
        if (!MatchesMix(Fmt))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        uTick = FramesOf(Ep.hnsDefaultPeriod, Fmt.uRate);
        uFrames = std::max(hnsBufferDuration > 0 ? FramesOf(hnsBufferDuration, Fmt.uRate) : 0, 2 * uTick);
    }

    uint32_t uStream = 0;
    {
        std::lock_guard<std::mutex> StateLock(Ep.pState->Mutex);
        if (Ep.pState->pOwner != nullptr || (bExclusive && Ep.pState->uShared > 0))
            return AUDCLNT_E_DEVICE_IN_USE;
        uStream = Ep.pState->uStreams + 1;
    }

    const unsigned uBytes = Fmt.uContainer / 8;
    const unsigned uNewBlock = Fmt.uChannels * uBytes;
    try
    {
        if (bRender)
        {
            // Room for the second buffer of an event-driven exclusive stream (RenderGetBuffer).
            const size_t uSlots =
                bExclusive && (StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 ? 2 : 1;
            RenderData.assign(uSlots * uFrames * uNewBlock, 0);
            SilentFrames.assign(uSlots * uFrames, 0);
            if (!Ep.Record.strFile.empty())
            {
                std::vector<uint8_t> Fmt_;
                if (!Ep.Record.bRaw)
                    Fmt_ = clVirtualRecorder::FmtChunk(Fmt.wTag, Fmt.uChannels, Fmt.uRate, Fmt.uContainer,
                                                       Fmt.uValid, Fmt.dwMask, Fmt.bFloat);
                pRecorder = std::make_unique<clVirtualRecorder>(
                    clVirtualRecorder::FileName(Ep.Record.strFile, uStream), Fmt_);
            }
        }
        else
        {
            const size_t uSlots = std::max<size_t>(2, uFrames / uTick);
            Packets.assign(uSlots, stPacket());
            for (stPacket& p : Packets)
                p.Data.assign(static_cast<size_t>(2) * uFrames * uNewBlock, 0);
            pSource = std::make_unique<clVirtualSourceSignal>(Ep.Source, Fmt.uRate);
            FrameValues.assign(Fmt.uChannels, 0);
        }
    }
    catch (const std::exception& e)
    {
        // A recording or source file that cannot be used is the description's fault: say so.
        g_Log.WriteText('#',
                        "clVirtualAudioClient::Initialize(): endpoint '" + clString(Ep.strId.c_str()) + "'",
                        e.what());
        pRecorder.reset();
        pSource.reset();
        return E_FAIL;
    }

    {
        std::lock_guard<std::mutex> StateLock(Ep.pState->Mutex);
        if (bExclusive)
            Ep.pState->pOwner = this;
        else
            ++Ep.pState->uShared;
        Ep.pState->uStreams = uStream;
    }
    Format = Fmt;
    Layout = stSampleLayout();
    Layout.uBytes = uBytes;
    Layout.uValidBits = Fmt.uValid;
    Layout.bFloat = Fmt.bFloat;
    uBlock = uNewBlock;
    uBufferFrames = uFrames;
    uTickFrames = uTick;
    bExclusiveMode = bExclusive;
    dwStreamFlags = StreamFlags;
    LocalFired.assign(Ep.Events.size(), false);
    bInitialized = true;
    return S_OK;
}

HRESULT clVirtualAudioClient::GetBufferSize(UINT32* pNumBufferFrames)
{
    if (pNumBufferFrames == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetBufferSize", uAlignedFrames == 0); hr != S_OK)
        return hr;
    *pNumBufferFrames = uAlignedFrames != 0 ? uAlignedFrames : uBufferFrames;
    return S_OK;
}

HRESULT clVirtualAudioClient::GetStreamLatency(REFERENCE_TIME* phnsLatency)
{
    if (phnsLatency == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetStreamLatency", true); hr != S_OK)
        return hr;
    *phnsLatency = static_cast<REFERENCE_TIME>(static_cast<double>(uTickFrames) * 1e7 / Format.uRate);
    return S_OK;
}

HRESULT clVirtualAudioClient::GetCurrentPadding(UINT32* pNumPaddingFrames)
{
    if (pNumPaddingFrames == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetCurrentPadding", true); hr != S_OK)
        return hr;
    *pNumPaddingFrames = bRender ? uPadding : (uCount > 0 ? Packets[uHead].uFrames : 0);
    return S_OK;
}

HRESULT clVirtualAudioClient::Start()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("Start", true); hr != S_OK)
        return hr;
    if (bRunning)
        return AUDCLNT_E_NOT_STOPPED;
    if ((dwStreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 && !pEvent)
        return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    auto pNew =
        std::make_unique<clVirtualClockThread>("clVirtualAudioClient::RunClock()", [this] { RunClock(); });
    bStopClock = false;
    bOwed = false;
    uSignals = pEvent ? pEvent->Sets() : 0;
    Clock.ClearStall();
    pNew->Create();
    pClock = std::move(pNew);
    bRunning = true;
    return S_OK;
}

void clVirtualAudioClient::StopClock()
{
    std::unique_ptr<clVirtualClockThread> pOld;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        bStopClock = true;
        bRunning = false;
        pOld = std::move(pClock);
    }
    Cond.notify_all();
    if (pOld)
        pOld->Wait();
}

HRESULT clVirtualAudioClient::Stop()
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (!bInitialized)
            return Vanished() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_NOT_INITIALIZED;
        if (!bRunning)
            return Vanished() ? AUDCLNT_E_DEVICE_INVALIDATED : S_FALSE;
    }
    StopClock();
    std::lock_guard<std::mutex> Lock(Mutex);
    try
    {
        if (pRecorder)
            pRecorder->Flush();
    }
    catch (const std::exception& e)
    {
        g_Log.WriteText('#', "clVirtualAudioClient::Stop(): recording", e.what());
        pRecorder.reset();
    }
    return Check("Stop", true);
}

HRESULT clVirtualAudioClient::Reset()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("Reset", true); hr != S_OK)
        return hr;
    if (bRunning)
        return AUDCLNT_E_NOT_STOPPED;
    uPadding = 0;
    bOutstanding = false;
    uHead = uCount = 0;
    bPendingDiscontinuity = false;
    uPosition = 0;
    uSignalFrames = 0;
    uSilentFrom = uSilentUntil = 0;
    return S_OK;
}

HRESULT clVirtualAudioClient::SetEventHandle(HANDLE eventHandle)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("SetEventHandle", true); hr != S_OK)
        return hr;
    if ((dwStreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0)
        return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    auto p = clHandleTable::LookupAs<clEventObject>(eventHandle);
    if (!p)
        return E_INVALIDARG;
    p->SetTimeScale(dSpeed);
    pEvent = std::move(p);
    return S_OK;
}

HRESULT clVirtualAudioClient::GetService(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetService", true); hr != S_OK)
        return hr;
    try
    {
        if (riid == IID_IAudioRenderClient)
        {
            if (!bRender)
                return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *ppv = static_cast<IAudioRenderClient*>(new clVirtualRenderClient(this));
            return S_OK;
        }
        if (riid == IID_IAudioCaptureClient)
        {
            if (bRender)
                return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *ppv = static_cast<IAudioCaptureClient*>(new clVirtualCaptureClient(this));
            return S_OK;
        }
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
    return E_NOINTERFACE;
}

HRESULT clVirtualAudioClient::RenderGetBuffer(UINT32 uFrames, BYTE** ppData)
{
    if (ppData == nullptr)
        return E_POINTER;
    *ppData = nullptr;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetBuffer", true); hr != S_OK)
        return hr;
    bOwed = pEvent && pEvent->Pending(uSignals);
    if (bOutstanding)
        return AUDCLNT_E_OUT_OF_ORDER;
    // An event-driven exclusive stream is double-buffered like the hardware it stands for: one whole
    // buffer may wait behind a whole buffer still queued, so that a whole-buffer request after a signal
    // never finds the device full.
    const bool bSecond = bExclusiveMode && (dwStreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 &&
                         uFrames == uBufferFrames && uPadding == uBufferFrames;
    if (!bSecond && (uPadding > uBufferFrames || uFrames > uBufferFrames - uPadding))
        return AUDCLNT_E_BUFFER_TOO_LARGE;
    bOutstanding = true;
    uOutstandingFrames = uFrames;
    if (uFrames > 0)
        *ppData = RenderData.data() + static_cast<size_t>(uPadding) * uBlock;
    return S_OK;
}

HRESULT clVirtualAudioClient::RenderReleaseBuffer(UINT32 uFrames, DWORD dwFlags)
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (const HRESULT hr = Check("ReleaseBuffer", true); hr != S_OK)
            return hr;
        if (!bOutstanding)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (uFrames > uOutstandingFrames)
            return AUDCLNT_E_INVALID_SIZE;
        if ((dwFlags & ~AUDCLNT_BUFFERFLAGS_SILENT) != 0)
            return E_INVALIDARG;
        const bool bSilent = (dwFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (bSilent)
            std::memset(RenderData.data() + static_cast<size_t>(uPadding) * uBlock, 0,
                        static_cast<size_t>(uFrames) * uBlock);
        std::fill(SilentFrames.begin() + uPadding, SilentFrames.begin() + uPadding + uFrames,
                  bSilent ? 1 : 0);
        uPadding += uFrames;
        bOutstanding = false;
    }
    // Only a clock that runs as fast as it is served waits for a release; a paced clock would wake
    // for nothing, on the engine's thread, which a real device never costs.
    if (Clock.AsFastAsServed())
        Cond.notify_all();
    return S_OK;
}

HRESULT clVirtualAudioClient::CaptureGetBuffer(BYTE** ppData, UINT32* puFrames, DWORD* pdwFlags,
                                               UINT64* puDevicePosition, UINT64* puQpcPosition)
{
    if (ppData == nullptr || puFrames == nullptr || pdwFlags == nullptr)
        return E_POINTER;
    *ppData = nullptr;
    *puFrames = 0;
    *pdwFlags = 0;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetBuffer", true); hr != S_OK)
        return hr;
    bOwed = pEvent && pEvent->Pending(uSignals);
    if (bOutstanding)
        return AUDCLNT_E_OUT_OF_ORDER;
    if (uCount == 0)
        return AUDCLNT_S_BUFFER_EMPTY;
    stPacket& p = Packets[uHead];
    UINT32 uReported = p.uFrames;
    if (iBadFrames >= 0)
    {
        uReported =
            static_cast<UINT32>(std::min<int64_t>(iBadFrames, 2 * static_cast<int64_t>(uBufferFrames)));
        iBadFrames = -1;
    }
    *ppData = p.Data.data();
    *puFrames = uReported;
    *pdwFlags = p.dwFlags;
    if (puDevicePosition != nullptr)
        *puDevicePosition = p.uPosition;
    if (puQpcPosition != nullptr)
        *puQpcPosition = static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 clVirtualClock::clock_t::now().time_since_epoch())
                                                 .count() /
                                             100);
    bOutstanding = true;
    uOutstandingFrames = uReported;
    return S_OK;
}

HRESULT clVirtualAudioClient::CaptureReleaseBuffer(UINT32 uFrames)
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (const HRESULT hr = Check("ReleaseBuffer", true); hr != S_OK)
            return hr;
        if (!bOutstanding)
            return uFrames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        bOutstanding = false;
        // The frame count handed out releases the packet (even a bad packet's 0); 0 keeps it.
        if (uFrames != uOutstandingFrames)
            return uFrames == 0 ? S_OK : AUDCLNT_E_INVALID_SIZE;
        uHead = (uHead + 1) % Packets.size();
        --uCount;
    }
    if (Clock.AsFastAsServed())
        Cond.notify_all();
    return S_OK;
}

HRESULT clVirtualAudioClient::CaptureNextPacketSize(UINT32* puFrames)
{
    if (puFrames == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const HRESULT hr = Check("GetNextPacketSize", true); hr != S_OK)
        return hr;
    *puFrames = uCount > 0 ? Packets[uHead].uFrames : 0;
    return S_OK;
}

clVirtualClock::clock_t::duration clVirtualAudioClient::Interval() const
{
    const double dSeconds = static_cast<double>(uTickFrames) / Format.uRate / (dSpeed > 0.0 ? dSpeed : 1.0);
    return std::chrono::duration_cast<clVirtualClock::clock_t::duration>(
        std::chrono::duration<double>(dSeconds));
}

bool clVirtualAudioClient::Served() const
{
    if (bOutstanding)
        return false;
    return bRender ? uPadding >= uTickFrames : uCount == 0;
}

void clVirtualAudioClient::FireEvents()
{
    const auto MsToFrames = [this](double dMs)
    { return static_cast<uint64_t>(std::llround(dMs * Format.uRate / 1000.0)); };
    for (size_t i = 0; i < Ep.Events.size(); ++i)
    {
        const stVirtualEvent& Ev = Ep.Events[i];
        if (static_cast<double>(uPosition) < Ev.dAtMs * Format.uRate / 1000.0)
            continue;
        // A device vanishes between periods, never under an engine that was signalled or holds a
        // buffer: whatever the timing, the engine finds it gone in its next wait (it never signals
        // again), not in a buffer call.
        if (Ev.Type == stVirtualEvent::Vanish && (bOwed || bOutstanding))
            continue;
        {
            std::lock_guard<std::mutex> StateLock(Ep.pState->Mutex);
            std::vector<bool>::reference Fired = Ev.bEveryStream ? LocalFired[i] : Ep.pState->Fired[i];
            if (Fired)
                continue;
            Fired = true;
            if (Ev.Type == stVirtualEvent::Vanish)
                Ep.pState->bVanished = true;
        }
        ++Ep.pState->uEventsFired;
        if (Ev.Type == stVirtualEvent::Stall)
        {
            Clock.Stall(Ev.dDurationMs);
        }
        else if (Ev.Type == stVirtualEvent::BadPacket)
            iBadFrames = Ev.uFrames;
        else if (Ev.Type == stVirtualEvent::Silent)
        {
            uSilentFrom = std::max(uSignalFrames, MsToFrames(Ev.dAtMs));
            uSilentUntil = Ev.dDurationMs < 0.0 ? UINT64_MAX : uSilentFrom + MsToFrames(Ev.dDurationMs);
        }
    }
}

void clVirtualAudioClient::Record(UINT32 uFrames)
{
    if (!pRecorder)
        return;
    UINT32 i = 0;
    while (i < uFrames)
    {
        UINT32 j = i;
        const uint8_t bSilent = SilentFrames[i];
        while (j < uFrames && SilentFrames[j] == bSilent)
            ++j;
        if (bSilent == 0 || Ep.Record.bWriteSilent)
            pRecorder->Write(RenderData.data() + static_cast<size_t>(i) * uBlock,
                             static_cast<size_t>(j - i) * uBlock);
        i = j;
    }
}

void clVirtualAudioClient::TickRender()
{
    stVirtualDeviceState& St = *Ep.pState;
    // A buffer still in the engine's hands, or less than a period ready: the device runs short.
    const UINT32 uTake = bOutstanding ? 0 : std::min(uPadding, uTickFrames);
    if (uTake < uTickFrames)
        ++St.uUnderruns;
    if (uTake > 0)
    {
        try
        {
            Record(uTake);
        }
        catch (const std::exception& e)
        {
            g_Log.WriteText('#', "clVirtualAudioClient::RunClock(): recording", e.what());
            pRecorder.reset();
        }
        const size_t uRest = uPadding - uTake;
        std::memmove(RenderData.data(), RenderData.data() + static_cast<size_t>(uTake) * uBlock,
                     uRest * uBlock);
        std::memmove(SilentFrames.data(), SilentFrames.data() + uTake, uRest);
        uPadding -= uTake;
        St.uFrames += uTake;
    }
}

void clVirtualAudioClient::TickCapture()
{
    stVirtualDeviceState& St = *Ep.pState;
    if (uCount == Packets.size())
    {
        ++St.uOverruns;
        bPendingDiscontinuity = true;
        return;
    }
    stPacket& p = Packets[(uHead + uCount) % Packets.size()];
    const unsigned uChannels = Format.uChannels;
    uint8_t* pOut = p.Data.data();
    for (UINT32 f = 0; f < uTickFrames; ++f)
    {
        pSource->NextFrame(FrameValues.data(), uChannels);
        for (unsigned c = 0; c < uChannels; ++c, pOut += Layout.uBytes)
            Layout.Put(pOut, FrameValues[c]);
    }
    p.uFrames = uTickFrames;
    p.dwFlags = bPendingDiscontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    if (uSignalFrames >= uSilentFrom && uSignalFrames < uSilentUntil)
    {
        // A silent packet's buffer is not silence: whoever reads it instead of the flag gets noise.
        std::memset(p.Data.data(), 0x5A, static_cast<size_t>(uTickFrames) * uBlock);
        p.dwFlags |= AUDCLNT_BUFFERFLAGS_SILENT;
    }
    p.uPosition = uPosition;
    bPendingDiscontinuity = false;
    ++uCount;
    uSignalFrames += uTickFrames;
    St.uFrames += uTickFrames;
}

void clVirtualAudioClient::RunClock()
{
    std::unique_lock<std::mutex> Lock(Mutex);
    const auto Step = Interval();
    const std::function<bool()> StopAsked = [this] { return bStopClock; };
    const std::function<bool()> IsServed = [this] { return Served(); };
    Clock.Begin(Step);
    while (Clock.WaitTick(Lock, Cond, StopAsked, IsServed, Step))
    {
        FireEvents();
        if (Vanished())
            break; // a vanished device never signals again
        if (Clock.Stalled())
            continue;
        // A render buffer still in the engine's hands frees nothing this period: a signal now would
        // send the engine for a whole buffer while the device still holds the one it is writing.
        const bool bHeld = bRender && bOutstanding;
        if (bRender)
            TickRender();
        else
            TickCapture();
        uPosition += uTickFrames;
        ++Ep.pState->uTicks;
        if (pEvent && !bHeld)
        {
            // Set outside the lock, as a driver's interrupt would: an engine woken at once on this
            // CPU would otherwise find the lock held in its GetBuffer and sleep again. The count tells
            // a GetBuffer meanwhile whether this signal has reached the engine yet.
            bOwed = true;
            ++uSignals;
            const std::shared_ptr<clEventObject> pSignal = pEvent;
            Lock.unlock();
            pSignal->Set();
            Lock.lock();
        }
        Clock.Advance(Step);
    }
}
