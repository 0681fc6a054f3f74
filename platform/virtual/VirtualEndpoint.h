#pragma once
// The audio client of a virtual endpoint: one stream with its device buffer and the clock that moves it.
//
// The clock thread runs from Start to Stop. Each tick (one period) it first fires the scripted events
// that are due at the stream position, then consumes one period of rendered frames (recording them) or
// delivers one packet of captured frames, advances the position and signals the event. With a speed
// factor the ticks come that much faster; "as fast as served" ticks as soon as the engine has filled
// the render buffer or taken the last packet. Every buffer is allocated at Initialize.

#include "platform/AudioClient.h"
#include "platform/virtual/ComObject.h"
#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualClock.h"
#include "platform/virtual/VirtualHardware.h"
#include "platform/virtual/VirtualSignal.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class clVirtualAudioClient final : public clComObject<IAudioClient, &IID_IAudioClient>
{
public:
    clVirtualAudioClient(std::shared_ptr<const clVirtualHardware> pHardware,
                         const stVirtualEndpoint& Endpoint);
    ~clVirtualAudioClient() override;

    HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                       REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat,
                       LPCGUID AudioSessionGuid) override;
    HRESULT GetBufferSize(UINT32* pNumBufferFrames) override;
    HRESULT GetStreamLatency(REFERENCE_TIME* phnsLatency) override;
    HRESULT GetCurrentPadding(UINT32* pNumPaddingFrames) override;
    HRESULT IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                              WAVEFORMATEX** ppClosestMatch) override;
    HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override;
    HRESULT GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                            REFERENCE_TIME* phnsMinimumDevicePeriod) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT Reset() override;
    HRESULT SetEventHandle(HANDLE eventHandle) override;
    HRESULT GetService(REFIID riid, void** ppv) override;

    // The render and capture services forward here.
    HRESULT RenderGetBuffer(UINT32 uFrames, BYTE** ppData);
    HRESULT RenderReleaseBuffer(UINT32 uFrames, DWORD dwFlags);
    HRESULT CaptureGetBuffer(BYTE** ppData, UINT32* puFrames, DWORD* pdwFlags, UINT64* puDevicePosition,
                             UINT64* puQpcPosition);
    HRESULT CaptureReleaseBuffer(UINT32 uFrames);
    HRESULT CaptureNextPacketSize(UINT32* puFrames);

    // A stream format as the device sees it.
    struct stStreamFormat
    {
        WORD wTag = 0;
        unsigned uChannels = 0;
        uint32_t uRate = 0;
        unsigned uContainer = 0;
        unsigned uValid = 0;
        bool bFloat = false;
        DWORD dwMask = 0;
    };
    // False for a format that is not self-consistent.
    static bool ReadFormat(const WAVEFORMATEX* pFormat, stStreamFormat& Fmt);

private:
    bool Vanished() const;
    HRESULT Check(const char* pszCall, bool bNeedInit) const;
    const stVirtualFormat* Exclusive(const stStreamFormat& Fmt) const;
    bool MatchesMix(const stStreamFormat& Fmt) const;
    void StopClock();
    void RunClock();
    bool Served() const;
    clVirtualClock::clock_t::duration Interval() const;
    void FireEvents();
    void TickRender();
    void TickCapture();
    void Record(UINT32 uFrames);

    std::shared_ptr<const clVirtualHardware> pHw;
    const stVirtualEndpoint& Ep;
    const bool bRender;
    const double dSpeed;

    mutable std::mutex Mutex;
    std::condition_variable Cond;
    bool bInitialized = false;
    bool bExclusiveMode = false;
    DWORD dwStreamFlags = 0;
    stStreamFormat Format;
    stSampleLayout Layout;
    unsigned uBlock = 0;
    UINT32 uBufferFrames = 0;
    UINT32 uTickFrames = 0;
    // Set by an Initialize refused as not aligned: the aligned buffer that GetBufferSize then tells.
    UINT32 uAlignedFrames = 0;
    std::shared_ptr<clEventObject> pEvent;
    bool bRunning = false;
    bool bStopClock = false;
    clVirtualClock Clock;
    std::unique_ptr<clVirtualClockThread> pClock;
    uint64_t uPosition = 0;
    std::vector<bool> LocalFired;

    // Render: the device buffer holds uPadding frames not yet played; a buffer handed out to the engine
    // lies right behind them.
    std::vector<uint8_t> RenderData;
    std::vector<uint8_t> SilentFrames;
    UINT32 uPadding = 0;
    bool bOutstanding = false;
    // A signal that no GetBuffer has answered yet: the engine is on its way to the buffer.
    bool bOwed = false;
    // Sets of the event the clock has sent (counted before it sets it, outside the lock).
    uint64_t uSignals = 0;
    UINT32 uOutstandingFrames = 0;
    std::unique_ptr<clVirtualRecorder> pRecorder;

    // Capture: a ring of packets, each with room for two buffers (a scripted bad packet may report more
    // frames than a buffer holds).
    struct stPacket
    {
        std::vector<uint8_t> Data;
        UINT32 uFrames = 0;
        DWORD dwFlags = 0;
        uint64_t uPosition = 0;
    };
    std::vector<stPacket> Packets;
    size_t uHead = 0;
    size_t uCount = 0;
    bool bPendingDiscontinuity = false;
    int64_t iBadFrames = -1;
    // The frames the source gave: an overrun loses a period of the clock, never of the signal, so the
    // silent stretch is placed in the signal where a test can find it whatever the scheduling.
    uint64_t uSignalFrames = 0;
    // Packets whose first signal frame lies in [from, until) are flagged silent and hold noise.
    uint64_t uSilentFrom = 0;
    uint64_t uSilentUntil = 0;
    std::unique_ptr<clVirtualSourceSignal> pSource;
    std::vector<int32_t> FrameValues;
};

// The enumerator's class factory (CoCreateInstance).
HRESULT VirtualCreateEnumerator(const std::shared_ptr<const clVirtualHardware>& pHw, REFIID riid, void** ppv);
