// The device thread: one stream from opening the endpoint to its clean-up, moving one device buffer
// per event between the device and the engine's queues.

#include "win/WinEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "platform/AudioSystem.h"
#include "platform/Avrt.h"
#include "platform/Event.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace
{
clString Num(uint64_t uValue)
{
    clString s;
    s.FromUInt(uValue);
    return s;
}

constexpr const char* pszExecute = "virtual clWinEngine::Execute";
// How long Start waits for the device thread to open its stream (opening includes waiting for
// another stream's release); past it the thread's end still stops the queues.
constexpr uint32_t uOpenTimeoutMs = 5000;
// A device that does not signal is looked at this often (and reported stalled once a second).
constexpr uint32_t uStallReportMs = 1000;

// A format that isn't extensible, or whose extension is too short to hold a subformat, counts as
// integer, so CaptureFrames takes its integer path for it.
bool IsFloatFormat(const WAVEFORMATEX* pFormat)
{
    // The extension adds 22 bytes to the 18 of WAVEFORMATEX. Checking cbSize first keeps the
    // 40-byte copy below inside the memory the format occupies.
    if (pFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE || pFormat->cbSize < 22)
        return false;
    WAVEFORMATEXTENSIBLE Ext;
    std::memcpy(&Ext, pFormat, sizeof(Ext));
    return Ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Unsigned 8-bit PCM is silent at its mid-point; every wider container at 0.
uint8_t SilenceByte(uint32_t uContainerBits)
{
    return uContainerBits == 8 ? 0x80 : 0x00;
}

// Reading byte by byte needs no alignment and gives the same value on a host of either byte order.
// The casts come before the shifts because p[3] << 24 on a promoted int could run into the sign
// bit.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One captured sample, by container, to a left-aligned 32-bit sample.
struct stFrom16
{
    // Shifting as unsigned puts the container's sign bit in bit 31, so no separate sign extension
    // is needed. Bytes 34 12 give 0x12340000, and 00 80 gives 0x80000000, the most negative
    // sample.
    int32_t operator()(const uint8_t* p) const
    {
        return static_cast<int32_t>((static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8) << 16);
    }
};
struct stFrom24
{
    // Packed three-byte samples, low byte first: 56 34 12 becomes 0x12345600, with the bottom
    // eight bits zero.
    int32_t operator()(const uint8_t* p) const
    {
        return static_cast<int32_t>(static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[0]) << 8);
    }
};
struct stFrom32
{
    int32_t operator()(const uint8_t* p) const { return static_cast<int32_t>(Le32(p)); }
};
struct stFromFloat32
{
    // The bits go through an integer and memcpy, which avoids an unaligned or aliased float read.
    // Widening to double is exact, so 0.5 arrives as 0x40000000, and out-of-range values and NaN
    // are settled by WinSampleFromReal.
    int32_t operator()(const uint8_t* p) const
    {
        const uint32_t u = Le32(p);
        float f;
        std::memcpy(&f, &u, sizeof(f));
        return WinSampleFromReal(static_cast<double>(f));
    }
};
struct stFromFloat64
{
    int32_t operator()(const uint8_t* p) const
    {
        // The low word comes first, as in the little-endian container, and the second word
        // supplies the sign and exponent.
        const uint64_t u = static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
        double d;
        std::memcpy(&d, &u, sizeof(d));
        return WinSampleFromReal(d);
    }
};

// One stream sample into a container: its top bytes, little-endian.
template <uint32_t B> struct stTo
{
    // The low bits that don't fit are cut off without rounding or dither. For B = 2 the shifts are
    // 16 and 24, so 0x12345678 is stored as 34 12; for B = 4 they are 0, 8, 16 and 24 and nothing
    // is lost.
    void operator()(uint8_t* p, int32_t i) const
    {
        const uint32_t u = static_cast<uint32_t>(i);
        for (uint32_t b = 0; b < B; ++b)
            p[b] = static_cast<uint8_t>(u >> (32 - 8 * B + 8 * b));
    }
};

// Whether device frames and stream frames have one layout, so that 32-bit samples move as they are.
bool SameLayout(uint32_t uFrameChannels, uint32_t uStreamChannels, uint32_t uWires)
{
    // The containers are little-endian, so a plain copy is right only on a host of that order.
    // With two wires the channels have to be regrouped even when the sample count matches.
    return std::endian::native == std::endian::little && uWires == 1 && uFrameChannels == uStreamChannels;
}

// One device frame becomes uWires consecutive stream frames: channel c of wire w sits in device
// slot c * uWires + w. With four device channels, two wires and a stereo stream, slots 0 and 2
// form the first stream frame and slots 1 and 3 the second. uWires must not be zero, as it divides
// the channel count.
template <uint32_t B, class F>
void CaptureT(const uint8_t* pFrames, size_t nDeviceFrames, uint32_t uFrameChannels, int32_t* piStream,
              uint32_t uStreamChannels, uint32_t uWires, F From)
{
    // The channels both sides have, per wire. Six device channels on two wires give three, so an
    // eight-channel stream carries three and has five zeroed below.
    const uint32_t uCarried = std::min(uStreamChannels, uFrameChannels / uWires);
    const size_t sizeStride = static_cast<size_t>(uFrameChannels) * B;
    for (size_t k = 0; k < nDeviceFrames; ++k, pFrames += sizeStride, piStream += uWires * uStreamChannels)
    {
        for (uint32_t w = 0; w < uWires; ++w)
        {
            int32_t* piFrame = piStream + w * uStreamChannels;
            for (uint32_t c = 0; c < uCarried; ++c)
                piFrame[c] = From(pFrames + (static_cast<size_t>(c) * uWires + w) * B);
            // Stream channels with no device counterpart are cleared, or the queue would receive
            // whatever the reused buffer held from an earlier period.
            for (uint32_t c = uCarried; c < uStreamChannels; ++c)
                piFrame[c] = 0;
        }
    }
}

// The inverse of CaptureT with the same slot rule: uWires successive stream frames are woven into
// one device frame, and stream channels beyond uCarried are dropped.
template <uint32_t B>
void RenderT(const int32_t* piStream, uint32_t uStreamChannels, uint32_t uWires, uint8_t* pFrames,
             size_t nDeviceFrames, uint32_t uFrameChannels)
{
    const uint32_t uCarried = std::min(uStreamChannels, uFrameChannels / uWires);
    const size_t sizeStride = static_cast<size_t>(uFrameChannels) * B;
    // True when some device channels get no stream sample, as with two stereo wires on a
    // six-channel device, where 4 of 6 slots are written. Those frames are cleared first; zero
    // bytes are silence in the 16, 24 and 32-bit containers used here.
    const bool bSpare = uCarried * uWires < uFrameChannels;
    const stTo<B> To;
    for (size_t k = 0; k < nDeviceFrames; ++k, pFrames += sizeStride, piStream += uWires * uStreamChannels)
    {
        if (bSpare)
            std::memset(pFrames, 0, sizeStride);
        for (uint32_t w = 0; w < uWires; ++w)
        {
            const int32_t* piFrame = piStream + w * uStreamChannels;
            for (uint32_t c = 0; c < uCarried; ++c)
                To(pFrames + (static_cast<size_t>(c) * uWires + w) * B, piFrame[c]);
        }
    }
}
} // namespace

// piStream must have room for nDeviceFrames * uWires * uStreamChannels samples, and whichever case
// is taken fills that whole range. bFloat matters for 32 and 64-bit containers only.
void clWinEngine::CaptureFrames(const uint8_t* pFrames, size_t nDeviceFrames, uint32_t uFrameChannels,
                                uint32_t uContainerBits, bool bFloat, int32_t* piStream,
                                uint32_t uStreamChannels, uint32_t uWires) noexcept
{
    const size_t sizeSamples = nDeviceFrames * uWires * uStreamChannels;
    switch (uContainerBits)
    {
    case 16:
        return CaptureT<2>(pFrames, nDeviceFrames, uFrameChannels, piStream, uStreamChannels, uWires,
                           stFrom16());
    case 24:
        return CaptureT<3>(pFrames, nDeviceFrames, uFrameChannels, piStream, uStreamChannels, uWires,
                           stFrom24());
    case 32:
        // Float is tested before the layout shortcut, because float bits need converting even when
        // the channels line up; a straight copy would hand the queue bit patterns as integers.
        if (bFloat)
            return CaptureT<4>(pFrames, nDeviceFrames, uFrameChannels, piStream, uStreamChannels, uWires,
                               stFromFloat32());
        if (SameLayout(uFrameChannels, uStreamChannels, uWires))
        {
            std::memcpy(piStream, pFrames, sizeSamples * sizeof(int32_t));
            return;
        }
        return CaptureT<4>(pFrames, nDeviceFrames, uFrameChannels, piStream, uStreamChannels, uWires,
                           stFrom32());
    case 64:
        if (bFloat)
            return CaptureT<8>(pFrames, nDeviceFrames, uFrameChannels, piStream, uStreamChannels, uWires,
                               stFromFloat64());
        // There is no integer conversion for 64-bit containers, so they leave the switch and end
        // as silence.
        break;
    default:
        break;
    }
    // No conversion for this container: the stream gets silence, never stale memory.
    std::memset(piStream, 0, sizeSamples * sizeof(int32_t));
}

// nDeviceFrames counts device frames, so nDeviceFrames * uWires stream frames are read from
// piStream. The container width alone picks the packing.
void clWinEngine::RenderFrames(const int32_t* piStream, uint32_t uStreamChannels, uint32_t uWires,
                               uint8_t* pFrames, size_t nDeviceFrames, uint32_t uFrameChannels,
                               uint32_t uContainerBits) noexcept
{
    switch (uContainerBits)
    {
    case 16:
        return RenderT<2>(piStream, uStreamChannels, uWires, pFrames, nDeviceFrames, uFrameChannels);
    case 24:
        return RenderT<3>(piStream, uStreamChannels, uWires, pFrames, nDeviceFrames, uFrameChannels);
    case 32:
        if (SameLayout(uFrameChannels, uStreamChannels, uWires))
        {
            // uWires is left out of the size because SameLayout has established that it is 1.
            std::memcpy(pFrames, piStream, nDeviceFrames * uStreamChannels * sizeof(int32_t));
            return;
        }
        return RenderT<4>(piStream, uStreamChannels, uWires, pFrames, nDeviceFrames, uFrameChannels);
    default:
        // No conversion for this container: the device plays silence, never stale memory.
        std::memset(pFrames, SilenceByte(uContainerBits),
                    nDeviceFrames * uFrameChannels * (uContainerBits / 8));
        return;
    }
}

void clWinEngine::Start()
{
    // A thread that ended by itself (a failure, a vanished endpoint) has stopped the queues; once
    // it is joined, the base's start enables them again for this stream.
    Wait();
    {
        clSafeMutex Guard(OpenMutex);
        Guard.Lock();
        OpenState = eOpen::Pending;
        strOpenError.Clear();
    }
    clAudioEngine::Start();
    Create();

    // A stream that cannot open is refused here, to the caller, not by a transfer time-out later.
    clSafeMutex Guard(OpenMutex);
    Guard.Lock();
    while (OpenState == eOpen::Pending)
        if (!OpenCond.Wait(OpenMutex, uOpenTimeoutMs))
            break;
    if (OpenState != eOpen::Failed)
        return;
    const clString strWhy = strOpenError;
    Guard.Unlock();
    Wait();
    throw clXWinEngine(strWhy);
}

void clWinEngine::ReportOpen(bool bOpen, const clString& strWhy) noexcept
{
    try
    {
        clSafeMutex Guard(OpenMutex);
        Guard.Lock();
        if (OpenState != eOpen::Pending)
            return;
        OpenState = bOpen ? eOpen::Open : eOpen::Failed;
        strOpenError = strWhy;
        OpenCond.Broadcast();
    }
    catch (...)
    {
        // Start then waits out its time-out; the queues are stopped all the same.
    }
}

// A thread held up by a silent device sees the stopped queue when its one-second wait in
// WaitForPeriod runs out, so this call can block for about that long.
void clWinEngine::Stop()
{
    if (IsQueueRunning())
        EnableQueue(false);
    // Also a thread whose queue was stopped from elsewhere (the daemon's shutdown) is waited for, so
    // that nothing the thread still uses is released under it.
    Wait();
}

bool clWinEngine::WaitForPeriod()
{
    // A few periods without an event: enough to tell a vanished endpoint (it never signals again)
    // soon, without looking at a working one.
    const uint32_t uPeriodMs = static_cast<uint32_t>(std::max<REFERENCE_TIME>(hnsPeriod / 10000, 1));
    const uint32_t uSliceMs = std::clamp<uint32_t>(4 * uPeriodMs, 20, uStallReportMs);
    uint32_t uSilentMs = 0;
    for (;;)
    {
        const DWORD dwResult = AudioSystem().WaitForSingleObject(hEvent, uSliceMs);
        if (dwResult == WAIT_OBJECT_0)
            return true;
        if (dwResult != WAIT_TIMEOUT)
            throw clXWinEngine("WaitForSingleObject()", static_cast<int32_t>(GetLastError()));
        // A device that stopped signalling must not hold a stream that was stopped.
        if (!IsQueueRunning())
            return false;
        UINT32 uPadding = 0;
        const HRESULT hr = pAudioClient->GetCurrentPadding(&uPadding);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
            throw clXWinEngine("clWinEngine::Execute(): endpoint vanished");
        uSilentMs += uSliceMs;
        if (uSilentMs >= uStallReportMs)
        {
            Log('-', " engine stalled...");
            uSilentMs = 0;
        }
    }
}

void clWinEngine::CaptureLoop()
{
    const uint32_t uContainer = pActiveFormat->wBitsPerSample;
    const uint32_t uFrameChannels = pActiveFormat->nChannels;
    const bool bFloat = IsFloatFormat(pActiveFormat);
    const uint32_t uWires = 1u << ucDualWire;
    int32_t* piInterleaved = static_cast<int32_t*>(InterleavedBuffer.GetBuffer());
    bool bGoOn = true;
    while (bGoOn && WaitForPeriod())
    {
        BYTE* pData = nullptr;
        UINT32 uFrames = 0;
        DWORD dwFlags = 0;
        HRESULT hr = pCaptureClient->GetBuffer(&pData, &uFrames, &dwFlags, nullptr, nullptr);
        if (hr == AUDCLNT_S_BUFFER_EMPTY)
        {
            pCaptureClient->ReleaseBuffer(uFrames);
            continue;
        }
        if (hr != S_OK || uFrames == 0 || uFrames > uBufferFrames)
            throw clXWinEngine(clString("IAudioCaptureClient::GetBuffer(): got ") + Num(uFrames) +
                                   " frames, expected " + Num(uBufferFrames) + " frames, flags " +
                                   Num(dwFlags),
                               static_cast<int32_t>(HRESULT_CODE(hr)));
        const size_t sizeFrames = static_cast<size_t>(uFrames) << ucDualWire;
        // A packet flagged silent is silence whatever its buffer holds.
        if ((dwFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0)
            std::memset(piInterleaved, 0, sizeFrames * uStreamChannels * sizeof(int32_t));
        else
            CaptureFrames(pData, uFrames, uFrameChannels, uContainer, bFloat, piInterleaved, uStreamChannels,
                          uWires);
        if (!bSDM)
            bGoOn = PushPCMInput(piInterleaved, sizeFrames);
        else if (iPackSDM == 1)
            bGoOn = ucDualWire != 0 ? PushDetectDoP2(piInterleaved, sizeFrames)
                                    : PushDetectDoP(piInterleaved, sizeFrames);
        else
            bGoOn = IsQueueRunning();
        hr = pCaptureClient->ReleaseBuffer(uFrames);
        if (FAILED(hr))
            throw clXWinEngine("IAudioCaptureClient::ReleaseBuffer()",
                               static_cast<int32_t>(HRESULT_CODE(hr)));
    }
}

void clWinEngine::RenderLoop()
{
    const uint32_t uContainer = pActiveFormat->wBitsPerSample;
    const uint32_t uFrameChannels = pActiveFormat->nChannels;
    const uint32_t uWires = 1u << ucDualWire;
    const size_t sizeFrames = static_cast<size_t>(uTotalFrames);
    int32_t* piInterleaved = static_cast<int32_t*>(InterleavedBuffer.GetBuffer());
    // 32-bit words in the stream's own layout need no conversion: the pull writes the device buffer
    // itself, which saves a pass over a period that may no longer fit in the cache.
    const bool bInPlace =
        uContainer == 32 && SameLayout(uFrameChannels, uStreamChannels, uWires) && (!bSDM || iPackSDM == 1);
    bool bGoOn = true;
    while (bGoOn && WaitForPeriod())
    {
        BYTE* pData = nullptr;
        HRESULT hr = pRenderClient->GetBuffer(uBufferFrames, &pData);
        if (FAILED(hr))
            throw clXWinEngine("IAudioRenderClient::GetBuffer()", static_cast<int32_t>(HRESULT_CODE(hr)));
        const bool bDirect = bInPlace && reinterpret_cast<uintptr_t>(pData) % alignof(int32_t) == 0;
        int32_t* piPull = bDirect ? reinterpret_cast<int32_t*>(pData) : piInterleaved;
        bool bPulled = true;
        if (!bSDM)
            bPulled = PullPCMOutput(piPull, sizeFrames);
        else if (iPackSDM == 1)
            bPulled = ucDualWire != 0 ? PullDoP2(piPull, sizeFrames) : PullDoP(piPull, sizeFrames);
        else
            bPulled = IsQueueRunning();
        const DWORD dwFlags = bPulled ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
        if (!bDirect)
            RenderFrames(piInterleaved, uStreamChannels, uWires, pData, uBufferFrames, uFrameChannels,
                         uContainer);
        hr = pRenderClient->ReleaseBuffer(uBufferFrames, dwFlags);
        if (FAILED(hr))
            throw clXWinEngine("IAudioRenderClient::ReleaseBuffer()", static_cast<int32_t>(HRESULT_CODE(hr)));
        bGoOn = bPulled;
    }
}

uint32_t clWinEngine::Execute(void*)
{
    Log('+', " engine running...");
    if (FAILED(CoInitializeEx(nullptr,
                              COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY)))
    {
        ReportError(pszExecute, "CoInitializeEx()");
        ReportOpen(false, clString("clWinEngine::Execute(): CoInitializeEx()"));
        EnableQueue(false);
        return 0;
    }
    HANDLE hTask = nullptr;
    try
    {
        InitAudioBase(iDirection, false);
        StartAudioClient();

        DWORD dwTaskIndex = 0;
        hTask = AudioSystem().AvSetMmThreadCharacteristicsW(L"Pro Audio", &dwTaskIndex);
        if (hTask == nullptr)
            g_Log.WriteSysError('#', strLogPrefix + " clWinEngine::Execute(): AvSetMmThreadCharacteristics()",
                                static_cast<int32_t>(GetLastError()));
        else if (!AudioSystem().AvSetMmThreadPriority(hTask, AVRT_PRIORITY_HIGH))
            g_Log.WriteSysError('#', strLogPrefix + " clWinEngine::Execute(): AvSetMmThreadPriority()",
                                static_cast<int32_t>(GetLastError()));
        ReportOpen(true, clString());

        WaitForTrigger();

        if (iDirection != iDirInput)
        {
            BYTE* pData = nullptr;
            pRenderClient->GetBuffer(uBufferFrames, &pData);
            pRenderClient->ReleaseBuffer(uBufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
        }

        Log(' ', clString(" engine starting at: ") + Num(GetSampleRate()));
        const HRESULT hr = pAudioClient->Start();
        if (FAILED(hr))
            throw clXWinEngine("IAudioClient::Start()", static_cast<int32_t>(HRESULT_CODE(hr)));

        if (iDirection == iDirInput)
            CaptureLoop();
        else
            RenderLoop();
    }
    catch (const clException& e)
    {
        ReportError(pszExecute, e.what());
        ReportOpen(false, clString(e.what()));
    }
    catch (...)
    {
        ReportError(pszExecute, "unknown exception");
        ReportOpen(false, clString("clWinEngine::Execute(): unknown exception"));
    }
    CleanUp(hTask);
    ReportOpen(false, clString("clWinEngine::Execute(): the stream ended before it opened"));
    // The session learns at once that this stream is over: its next push or pull returns false
    // instead of waiting out the transfer time-out. The endpoint is released by now.
    EnableQueue(false);
    return 0;
}

void clWinEngine::CleanUp(HANDLE hTask) noexcept
{
    try
    {
        if (pAudioClient)
        {
            if (FAILED(pAudioClient->Stop()))
                Log('!', " IAudioClient::Stop()");
            if (FAILED(pAudioClient->Reset()))
                Log('!', " IAudioClient::Reset()");
        }
        if (hTask != nullptr)
            AudioSystem().AvRevertMmThreadCharacteristics(hTask);
        pCaptureClient.reset();
        pRenderClient.reset();
        pAudioClient.reset();
        if (hEvent != nullptr)
        {
            AudioSystem().CloseHandle(hEvent);
            hEvent = nullptr;
        }
        pActiveFormat = nullptr;
        pMixFormat.reset();
        pDevice.reset();
        pEnumerator.reset();
        Log(' ', " engine uninitialized");
        uBufferFrames = 0;
        CoUninitialize();
        Log('-', " engine stopped");
    }
    catch (...)
    {
        // Only the log lines can throw here; the stream is torn down all the same.
    }
}
