// The device thread: one stream from opening the endpoint to its clean-up, moving one device buffer
// per event between the device and the engine's queues.

#include "win/WinEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "platform/Avrt.h"
#include "platform/Event.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
clString Num(uint64_t uValue)
{
    clString s;
    s.FromUInt(uValue);
    return s;
}

constexpr const char* pszExecute = "virtual clWinEngine::Execute";

bool IsFloatFormat(const WAVEFORMATEX* pFormat)
{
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

int32_t FromFloat(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 1.0)
        return std::numeric_limits<int32_t>::max();
    if (d <= -1.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d * 2147483648.0);
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

template <uint32_t B>
void GatherT(const uint8_t* pFrames, size_t nFrames, size_t sizeStride, size_t sizeFirst, uint32_t uWires,
             uint8_t* pDevice)
{
    const uint8_t* pFrame = pFrames + sizeFirst;
    for (size_t f = 0; f < nFrames; ++f, pFrame += sizeStride)
    {
        for (uint32_t w = 0; w < uWires; ++w, pDevice += B)
            std::memcpy(pDevice, pFrame + static_cast<size_t>(w) * B, B);
    }
}

template <uint32_t B>
void ScatterT(const uint8_t* pDevice, size_t nFrames, size_t sizeStride, size_t sizeFirst, uint32_t uWires,
              uint8_t* pFrames)
{
    uint8_t* pFrame = pFrames + sizeFirst;
    for (size_t f = 0; f < nFrames; ++f, pFrame += sizeStride)
    {
        for (uint32_t w = 0; w < uWires; ++w, pDevice += B)
            std::memcpy(pFrame + static_cast<size_t>(w) * B, pDevice, B);
    }
}
} // namespace

void clWinEngine::CaptureConvert(const uint8_t* pDevice, int32_t* piChannel, size_t n,
                                 uint32_t uContainerBits, bool bFloat) noexcept
{
    switch (uContainerBits)
    {
    case 16:
        for (size_t i = 0; i < n; ++i, pDevice += 2)
            piChannel[i] = static_cast<int32_t>((static_cast<uint32_t>(pDevice[0]) | pDevice[1] << 8) << 16);
        return;
    case 24:
        for (size_t i = 0; i < n; ++i, pDevice += 3)
            piChannel[i] = static_cast<int32_t>(static_cast<uint32_t>(pDevice[2]) << 24 |
                                                static_cast<uint32_t>(pDevice[1]) << 16 |
                                                static_cast<uint32_t>(pDevice[0]) << 8);
        return;
    case 32:
        if (bFloat)
        {
            for (size_t i = 0; i < n; ++i, pDevice += 4)
            {
                float f;
                const uint32_t u = Le32(pDevice);
                std::memcpy(&f, &u, sizeof(f));
                piChannel[i] = FromFloat(static_cast<double>(f));
            }
        }
        else
        {
            for (size_t i = 0; i < n; ++i, pDevice += 4)
                piChannel[i] = static_cast<int32_t>(Le32(pDevice));
        }
        return;
    case 64:
        if (bFloat)
        {
            for (size_t i = 0; i < n; ++i, pDevice += 8)
            {
                const uint64_t u =
                    static_cast<uint64_t>(Le32(pDevice)) | static_cast<uint64_t>(Le32(pDevice + 4)) << 32;
                double d;
                std::memcpy(&d, &u, sizeof(d));
                piChannel[i] = FromFloat(d);
            }
            return;
        }
        break;
    default:
        break;
    }
    // No conversion for this container: the stream gets silence, never stale memory.
    std::memset(piChannel, 0, n * sizeof(int32_t));
}

void clWinEngine::RenderConvert(const int32_t* piChannel, uint8_t* pDevice, size_t n,
                                uint32_t uContainerBits) noexcept
{
    switch (uContainerBits)
    {
    case 32:
        for (size_t i = 0; i < n; ++i, pDevice += 4)
        {
            const uint32_t u = static_cast<uint32_t>(piChannel[i]);
            pDevice[0] = static_cast<uint8_t>(u);
            pDevice[1] = static_cast<uint8_t>(u >> 8);
            pDevice[2] = static_cast<uint8_t>(u >> 16);
            pDevice[3] = static_cast<uint8_t>(u >> 24);
        }
        return;
    case 24:
        for (size_t i = 0; i < n; ++i, pDevice += 3)
        {
            const uint32_t u = static_cast<uint32_t>(piChannel[i]);
            pDevice[0] = static_cast<uint8_t>(u >> 8);
            pDevice[1] = static_cast<uint8_t>(u >> 16);
            pDevice[2] = static_cast<uint8_t>(u >> 24);
        }
        return;
    case 16:
        for (size_t i = 0; i < n; ++i, pDevice += 2)
        {
            const uint32_t u = static_cast<uint32_t>(piChannel[i]);
            pDevice[0] = static_cast<uint8_t>(u >> 16);
            pDevice[1] = static_cast<uint8_t>(u >> 24);
        }
        return;
    default:
        // No conversion for this container: the device plays silence, never stale memory.
        std::memset(pDevice, SilenceByte(uContainerBits), n * (uContainerBits / 8));
        return;
    }
}

void clWinEngine::GatherChannel(const uint8_t* pFrames, size_t nFrames, uint32_t uFrameChannels,
                                uint32_t uSampleBytes, uint32_t uChannel, uint32_t uWires,
                                uint8_t* pDevice) noexcept
{
    const size_t sizeStride = static_cast<size_t>(uFrameChannels) * uSampleBytes;
    const size_t sizeFirst = static_cast<size_t>(uChannel) * uWires * uSampleBytes;
    switch (uSampleBytes)
    {
    case 2:
        return GatherT<2>(pFrames, nFrames, sizeStride, sizeFirst, uWires, pDevice);
    case 3:
        return GatherT<3>(pFrames, nFrames, sizeStride, sizeFirst, uWires, pDevice);
    case 4:
        return GatherT<4>(pFrames, nFrames, sizeStride, sizeFirst, uWires, pDevice);
    case 8:
        return GatherT<8>(pFrames, nFrames, sizeStride, sizeFirst, uWires, pDevice);
    default:
        for (size_t f = 0; f < nFrames; ++f)
            for (uint32_t w = 0; w < uWires; ++w, pDevice += uSampleBytes)
                std::memcpy(pDevice,
                            pFrames + f * sizeStride + sizeFirst + static_cast<size_t>(w) * uSampleBytes,
                            uSampleBytes);
        return;
    }
}

void clWinEngine::ScatterChannel(const uint8_t* pDevice, size_t nFrames, uint32_t uFrameChannels,
                                 uint32_t uSampleBytes, uint32_t uChannel, uint32_t uWires,
                                 uint8_t* pFrames) noexcept
{
    const size_t sizeStride = static_cast<size_t>(uFrameChannels) * uSampleBytes;
    const size_t sizeFirst = static_cast<size_t>(uChannel) * uWires * uSampleBytes;
    switch (uSampleBytes)
    {
    case 1:
        return ScatterT<1>(pDevice, nFrames, sizeStride, sizeFirst, uWires, pFrames);
    case 2:
        return ScatterT<2>(pDevice, nFrames, sizeStride, sizeFirst, uWires, pFrames);
    case 3:
        return ScatterT<3>(pDevice, nFrames, sizeStride, sizeFirst, uWires, pFrames);
    case 4:
        return ScatterT<4>(pDevice, nFrames, sizeStride, sizeFirst, uWires, pFrames);
    default:
        for (size_t f = 0; f < nFrames; ++f)
            for (uint32_t w = 0; w < uWires; ++w, pDevice += uSampleBytes)
                std::memcpy(pFrames + f * sizeStride + sizeFirst + static_cast<size_t>(w) * uSampleBytes,
                            pDevice, uSampleBytes);
        return;
    }
}

void clWinEngine::Start()
{
    clAudioEngine::Start();
    Create();
}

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
    for (;;)
    {
        const DWORD dwResult = WaitForSingleObject(hEvent, 1000);
        if (dwResult == WAIT_OBJECT_0)
            return true;
        if (dwResult != WAIT_TIMEOUT)
            throw clXWinEngine("WaitForSingleObject()", static_cast<int32_t>(GetLastError()));
        // A device that stopped signalling must not hold a stream that was stopped.
        if (!IsQueueRunning())
            return false;
        Log('-', " engine stalled...");
    }
}

void clWinEngine::CaptureLoop()
{
    const uint32_t uContainer = pActiveFormat->wBitsPerSample;
    const uint32_t uBytes = uContainer / 8;
    const uint32_t uFrameChannels = pActiveFormat->nChannels;
    const bool bFloat = IsFloatFormat(pActiveFormat);
    const uint32_t uWires = 1u << ucDualWire;
    const uint32_t uChannels = uStreamChannels;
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
        auto* piChannel = static_cast<int32_t*>(Reserve(ChannelBuffer, sizeFrames * sizeof(int32_t)));
        auto* pDevice = static_cast<uint8_t*>(Reserve(DeviceChannelBuffer, sizeFrames * uBytes));
        for (uint32_t c = 0; c < uChannels; ++c)
        {
            // A stream channel the device frame does not carry is captured as silence.
            if ((c + 1) * uWires <= uFrameChannels)
            {
                GatherChannel(pData, uFrames, uFrameChannels, uBytes, c, uWires, pDevice);
                CaptureConvert(pDevice, piChannel, sizeFrames, uContainer, bFloat);
            }
            else
                std::memset(piChannel, 0, sizeFrames * sizeof(int32_t));
            int32_t* piColumn = piInterleaved + c;
            for (size_t k = 0; k < sizeFrames; ++k, piColumn += uChannels)
                *piColumn = piChannel[k];
        }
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
    const uint32_t uBytes = uContainer / 8;
    const uint32_t uFrameChannels = pActiveFormat->nChannels;
    const uint32_t uWires = 1u << ucDualWire;
    const uint32_t uChannels = uStreamChannels;
    const size_t sizeFrames = static_cast<size_t>(uTotalFrames);
    // Device channels no stream channel reaches are kept silent.
    const bool bSpareChannels = uChannels * uWires < uFrameChannels;
    int32_t* piInterleaved = static_cast<int32_t*>(InterleavedBuffer.GetBuffer());
    auto* piChannel = static_cast<int32_t*>(Reserve(ChannelBuffer, sizeFrames * sizeof(int32_t)));
    auto* pDevice = static_cast<uint8_t*>(Reserve(DeviceChannelBuffer, sizeFrames * uBytes));
    bool bGoOn = true;
    while (bGoOn && WaitForPeriod())
    {
        BYTE* pData = nullptr;
        HRESULT hr = pRenderClient->GetBuffer(uBufferFrames, &pData);
        if (FAILED(hr))
            throw clXWinEngine("IAudioRenderClient::GetBuffer()", static_cast<int32_t>(HRESULT_CODE(hr)));
        bool bPulled = true;
        if (!bSDM)
            bPulled = PullPCMOutput(piInterleaved, sizeFrames);
        else if (iPackSDM == 1)
            bPulled =
                ucDualWire != 0 ? PullDoP2(piInterleaved, sizeFrames) : PullDoP(piInterleaved, sizeFrames);
        else
            bPulled = IsQueueRunning();
        const DWORD dwFlags = bPulled ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
        if (bSpareChannels)
            std::memset(pData, SilenceByte(uContainer),
                        static_cast<size_t>(uBufferFrames) * uFrameChannels * uBytes);
        for (uint32_t c = 0; c < uChannels && (c + 1) * uWires <= uFrameChannels; ++c)
        {
            const int32_t* piColumn = piInterleaved + c;
            for (size_t k = 0; k < sizeFrames; ++k, piColumn += uChannels)
                piChannel[k] = *piColumn;
            RenderConvert(piChannel, pDevice, sizeFrames, uContainer);
            ScatterChannel(pDevice, uBufferFrames, uFrameChannels, uBytes, c, uWires, pData);
        }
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
        return 0;
    }
    HANDLE hTask = nullptr;
    try
    {
        InitAudioBase(iDirection, false);
        StartAudioClient();

        DWORD dwTaskIndex = 0;
        hTask = AvSetMmThreadCharacteristicsW(u"Pro Audio", &dwTaskIndex);
        if (hTask == nullptr)
            g_Log.WriteSysError('#', strLogPrefix + " clWinEngine::Execute(): AvSetMmThreadCharacteristics()",
                                static_cast<int32_t>(GetLastError()));
        else if (!AvSetMmThreadPriority(hTask, AVRT_PRIORITY_HIGH))
            g_Log.WriteSysError('#', strLogPrefix + " clWinEngine::Execute(): AvSetMmThreadPriority()",
                                static_cast<int32_t>(GetLastError()));

        if (bWaitForTrigger.load())
        {
            clSafeMutex Guard(EngineMutex);
            Guard.Lock();
            Log('*', " waiting for trigger");
            // Trigger clears the flag before it wakes the waiters under this lock: a flag already
            // cleared means the trigger came before the wait.
            if (bWaitForTrigger.load() && !TriggerCond.Wait(EngineMutex, 10000))
                throw clXAudioEngine("trigger timeout");
            Guard.Unlock();
        }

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
    }
    catch (...)
    {
        ReportError(pszExecute, "unknown exception");
    }
    CleanUp(hTask);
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
            AvRevertMmThreadCharacteristics(hTask);
        pCaptureClient.reset();
        pRenderClient.reset();
        pAudioClient.reset();
        if (hEvent != nullptr)
        {
            CloseHandle(hEvent);
            hEvent = nullptr;
        }
        pActiveFormat = nullptr;
        pMixFormat.reset();
        ReleaseEndpoint();
        uBufferFrames = 0;
        CoUninitialize();
        Log('-', " engine stopped");
    }
    catch (...)
    {
        // Only the log lines can throw here; the stream is torn down all the same.
    }
}
