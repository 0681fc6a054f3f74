#pragma once
// The ALSA engine: lists the cards' hardware PCMs and the PCMs of ALSA's configuration, probes the
// formats a device accepts (PCM containers and native DSD words) without playing, and runs one stream
// per start on a device thread of its own. Devices are opened as named, never through a converting
// plug-in: what the host sends reaches the device bit for bit or the start fails.
//
// The connection thread calls the lifecycle; Configure opens and sets up the device so that a busy or
// refusing device fails the start itself. From Start to its clean-up the device thread owns the PCM
// handle and the stream buffers; Stop waits for it.

#include "alsa/AlsaConvert.h"
#include "alsa/AlsaLibrary.h"
#include "audio/AudioEngine.h"
#include "lib/AlignedAlloc.h"
#include "lib/Exception.h"
#include "lib/Thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Not an engine-base error: a device that cannot be opened or set up fails the start at once, with
// its own reason, instead of being retried through a reinitialisation that would open it again.
class clXAlsaEngine : public clException
{
public:
    using clException::clException;
    // "<call>: <ALSA's text for iError>"
    clXAlsaEngine(const clString& strCall, int iError);
    clXAlsaEngine(const clXAlsaEngine&) = default;
    clXAlsaEngine& operator=(const clXAlsaEngine&) = default;
    virtual ~clXAlsaEngine() override;
};

class clAlsaEngine : public clAudioEngine, public clThread
{
public:
    // One accepted probe: the format at the device's own rate, and the stream rate it carries.
    struct stProbe
    {
        stAlsaContainer Container;
        uint32_t uDeviceRate = 0;
        uint32_t uStreamRate = 0;
    };

    clAlsaEngine();

    // Overrides, in the base's slot order.
    virtual ~clAlsaEngine() override;
    virtual void DeviceLookup(int32_t iLookupDirection) override;
    virtual void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                            const clXmlElement* pSettingsElement) override;
    virtual void Uninitialize() override;
    virtual bool CanPackSDM() override;
    virtual bool SetSDM(bool bNewSDM) override;
    virtual void SetSampleRate(uint32_t uNewRate) override;
    virtual void Configure(const stFormat& Format, double dSeconds) override;
    virtual void Start() override;
    virtual void Stop() override;

    // One '#' log line: the prefix, a blank, where, ": ", what. Never throws, changes nothing.
    void ReportError(const char* pszWhere, const char* pszWhat);

    // The device thread.
    virtual uint32_t Execute(void* pArg) override;

    // What discovery found, for tests.
    const clString& GetOpenedName() const { return strOpened; }
    const std::vector<stProbe>& GetProbes() const { return vecProbes; }
    uint64_t GetXruns() const { return uXruns; }

private:
    struct clPcmClose
    {
        void operator()(snd_pcm_t* p) const noexcept { Alsa().snd_pcm_close(p); }
    };
    using pcm_ptr = std::unique_ptr<snd_pcm_t, clPcmClose>;

    // The device the request names: the request, else the `device` setting, else the first hardware
    // device of the direction, else ALSA's default.
    clString ResolveDevice(const clString& strRequest);
    // Opens the named device of the engine's direction, never blocking on a busy one.
    pcm_ptr OpenPcm(const char* pszWhere) const;
    void ProbeFormats(snd_pcm_t* pPcm);
    bool TryFormat(snd_pcm_t* pPcm, const stAlsaContainer& C, uint32_t uRate);
    // The accepted probes that can carry the configured stream, best first.
    std::vector<stProbe> Candidates() const;
    // Sets up the device for the configured stream, or throws naming device and reason.
    void OpenStream();
    // Hardware and software parameters of one candidate; 0 or ALSA's error.
    int SetupStream(snd_pcm_t* pPcm, const stProbe& P, bool& bMmap);
    void CloseStream() noexcept;
    void TryRealtime();
    // Waits for a period of room or data; false when the stream was stopped while the device stalled.
    bool WaitForDevice();
    // Underrun/overrun and suspend are repaired; anything else (a vanished device) throws.
    void Recover(int iError, const char* pszCall);
    void RenderLoop();
    void CaptureLoop();
    // Moves one period between the stream buffers and the device; false ends the stream.
    bool PullPeriod(size_t nFrames, void* pBuffer);
    bool PushPeriod(size_t nFrames);
    void RenderToDevice(uint8_t* pDest, size_t nOffset, size_t nFrames) noexcept;
    void CaptureFromDevice(const uint8_t* pSrc, size_t nOffset, size_t nFrames) noexcept;
    // Writes the stream buffer's period from frame nDone on, through mmap or read/write, counting the
    // frames that reached the device in nDone; 0 or ALSA's error.
    int TransferOut(size_t nFrames, size_t& nDone);
    // Pulls a period straight into the mmap area (32-bit samples in the machine's order); on an error the
    // period is in the stream buffer for TransferOut.
    int PullDirect(bool& bPulled, size_t& nDone);
    // Reads nFrames into the stream buffer; 0, -EAGAIN once the stream was stopped, or ALSA's error.
    int TransferIn(size_t nFrames);
    static uint8_t* AreaAt(const snd_pcm_channel_area_t* pAreas, snd_pcm_uframes_t uOffset);

    clString strOpened;
    std::vector<clString> vecHardware;
    std::vector<stProbe> vecProbes;
    std::vector<uint32_t> vecAlsaPCMRates;
    std::vector<uint32_t> vecAlsaSDMRates;
    bool bNativeDSD = false;

    pcm_ptr pStream;
    stProbe Active;
    bool bMmap = false;
    snd_pcm_uframes_t uPeriodFrames = 0;
    snd_pcm_uframes_t uBufferFrames = 0;
    size_t sizeDeviceFrameBytes = 0;
    // One period of stream samples (PCM, DoP words) or SDM bytes, and one of device frames.
    clAlignedAlloc StreamBuffer;
    clAlignedAlloc DeviceBuffer;
    uint64_t uXruns = 0;
};
