#pragma once
// The WASAPI engine: lists the audio endpoints of a direction with their USB identities, opens the
// requested or the default endpoint, discovers the exclusive-mode formats it accepts and runs one
// event-driven stream per start on a device thread of its own.
//
// The connection thread calls the lifecycle (DeviceLookup, Initialize, Uninitialize, Start, Stop);
// the device thread (Execute) owns the endpoint, the audio client and its services, the event and
// the stream buffer from its InitAudioBase until its clean-up. Stop waits for that thread.

#include "audio/AudioEngine.h"
#include "lib/AlignedAlloc.h"
#include "lib/Thread.h"
#include "platform/AudioClient.h"
#include "platform/MMDevice.h"
#include "win/ComRef.h"
#include "win/WinRates.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class clWinEngine : public clAudioEngine, public clThread
{
public:
    // Steers the order in which formats are probed.
    enum class EndpointType : int32_t
    {
        Default = 0,
        Speakers = 1,
        Headphones = 2,
        Line = 3,
        Microphone = 4,
        SPDIF = 5
    };

    clWinEngine();

    // Overrides, in the base's slot order.
    virtual ~clWinEngine() override;
    virtual void DeviceLookup(int32_t iLookupDirection) override;
    virtual void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                            const clXmlElement* pSettingsElement) override;
    virtual void Uninitialize() override;
    virtual bool SetSDM(bool bNewSDM) override;
    virtual bool IsRateSupported(uint32_t uRate) override;
    virtual void SetSampleRate(uint32_t uNewRate) override;
    virtual void Start() override;
    virtual void Stop() override;

    // Own operations, after the base's slots.
    // One '#' log line: the prefix, a blank, where, ": ", what. Never throws, changes nothing.
    virtual void ReportError(const char* pszWhere, const char* pszWhat);
    // Probes the 18 rates for one (container, valid bits) pair; returns the count of PCM rates.
    virtual uint32_t ProbeFormat(uint32_t uContainerBits, uint32_t uValidBits);

    // The device thread.
    virtual uint32_t Execute(void* pArg) override;

    // What discovery found, for the host and for tests.
    EndpointType GetEndpointType() const { return eEndpointType; }
    const clString& GetEndpointName() const { return strEndpointName; }
    const std::vector<WAVEFORMATEXTENSIBLE>& GetDeviceFormats() const { return vecDeviceFormats; }
    const std::vector<uint32_t>& GetPCMRates() const { return vecWinPCMRates; }
    const std::vector<uint32_t>& GetSDMRates() const { return vecSDMRates; }
    REFERENCE_TIME GetPeriod() const { return hnsPeriod; }

    // The sample moves of the device thread, one device buffer at a time, in one pass.
    // Capture: nDeviceFrames frames of uFrameChannels samples in packed little-endian containers of
    // uContainerBits to interleaved left-aligned 32-bit stream samples. Floats scale by 2^31 and saturate
    // at the 32-bit limits; containers without a conversion and stream channels the device frame does
    // not carry give zeros.
    // Render: the reverse, narrowing by dropping low bits; containers without a conversion and device
    // channels no stream channel reaches get silence.
    // With uWires 2 (dual wire) stream channel c lies on device channels 2c and 2c + 1, and each device
    // frame k holds stream frames 2k and 2k + 1 there; the stream buffer holds nDeviceFrames x uWires
    // frames.
    static void CaptureFrames(const uint8_t* pFrames, size_t nDeviceFrames, uint32_t uFrameChannels,
                              uint32_t uContainerBits, bool bFloat, int32_t* piStream,
                              uint32_t uStreamChannels, uint32_t uWires) noexcept;
    static void RenderFrames(const int32_t* piStream, uint32_t uStreamChannels, uint32_t uWires,
                             uint8_t* pFrames, size_t nDeviceFrames, uint32_t uFrameChannels,
                             uint32_t uContainerBits) noexcept;

    // Task memory freed with CoTaskMemFree.
    struct clTaskMemFree
    {
        void operator()(WAVEFORMATEX* p) const noexcept;
    };

protected:
    // Fills the device table when it is empty; unless bListOnly, reads the endpoint settings, opens
    // the requested or the default endpoint and classifies it. Leaves the enumerator and the endpoint
    // held.
    void InitAudioBase(int32_t iLookupDirection, bool bListOnly);
    // Chooses the stream's format, sets up the stream and its buffers and gets its service.
    void StartAudioClient();

private:
    // Identifies one endpoint of the collection and enters it into the device lists.
    void ListEndpoint(IMMDevice* pEndpoint, uint32_t& uListed);
    // Releases the endpoint and the enumerator, logging " engine uninitialized" when one was held.
    void ReleaseEndpoint();
    // Builds the probe format for one rate at the engine's device channels.
    WAVEFORMATEXTENSIBLE ProbeTemplate(uint32_t uRate, uint32_t uContainerBits, uint32_t uValidBits) const;
    // A new audio client for the endpoint; the one held before is released first.
    void ActivateClient(const char* pszFailure);
    // After an exclusive Initialize refused as not aligned: the aligned buffer size that client tells
    // (uAligned) and its period; a new client is activated for it.
    REFERENCE_TIME AlignedPeriod(const WAVEFORMATEX* pFormat, UINT32& uAligned);
    // Per-stream buffer sizing: reallocates only when a larger block is needed; locked the first time.
    static void* Reserve(clAlignedAlloc& Block, size_t sizeBytes);
    void CaptureLoop();
    void RenderLoop();
    // Waits one period for the event; false once the queue is stopped after a time-out.
    bool WaitForPeriod();
    void CleanUp(HANDLE hTask) noexcept;
    // The device thread tells Start whether its stream opened (bOpen) or why not; only the first
    // report of a stream counts.
    void ReportOpen(bool bOpen, const clString& strWhy) noexcept;

    clComRef<IMMDeviceEnumerator> pEnumerator;
    clComRef<IMMDevice> pDevice;
    clComRef<IAudioClient> pAudioClient;
    clComRef<IAudioRenderClient> pRenderClient;
    clComRef<IAudioCaptureClient> pCaptureClient;
    clString strRequested;
    clString strEndpointName;
    EndpointType eEndpointType = EndpointType::Default;
    REFERENCE_TIME hnsPeriod = 0;

    std::vector<WAVEFORMATEXTENSIBLE> vecDeviceFormats;
    std::vector<uint32_t> vecWinPCMRates;
    std::vector<uint32_t> vecSDMRates;
    int32_t iActiveFormat = -1;
    const WAVEFORMATEX* pActiveFormat = nullptr;
    std::unique_ptr<WAVEFORMATEX, clTaskMemFree> pMixFormat;
    HANDLE hEvent = nullptr;
    uint32_t uBufferFrames = 0;
    uint64_t uTotalFrames = 0;
    clAlignedAlloc InterleavedBuffer;
    // Start waits on these for the device thread's ReportOpen.
    enum class eOpen
    {
        Pending,
        Open,
        Failed
    };
    clMutex OpenMutex;
    clCondition OpenCond;
    eOpen OpenState = eOpen::Pending;
    clString strOpenError;
};
