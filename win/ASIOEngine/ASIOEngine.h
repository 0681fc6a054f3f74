#pragma once
// The ASIO engine: lists the installed ASIO drivers, loads and initialises the chosen one, reads its
// channels, rates and formats, switches it between PCM and native DSD, and runs one stream per start
// on the driver's own callback thread.
//
// The connection thread calls the lifecycle and the configuration. While a stream runs the driver
// calls the engine once per buffer half on its thread (the buffer switch), converts between its sample
// type and the engine's 32-bit or one-bit data and moves a half to or from the engine's queues; it
// also reports rate changes and asks for resets through the other callbacks. Those set the pending
// rate or the reset request and never change the stream by themselves.

#include "audio/AudioEngine.h"
#include "lib/AlignedAlloc.h"
#include "lib/Thread.h"
#include "platform/Asio.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class clASIOEngine : public clAudioEngine, public clThread
{
public:
    static constexpr size_t sizeDriverName = 128;
    static constexpr size_t sizeChannelMap = 8;

    clASIOEngine();

    // Overrides, in the base's slot order.
    virtual ~clASIOEngine() override;
    virtual void DeviceLookup(int32_t iLookupDirection) override;
    virtual void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                            const clXmlElement* pSettingsElement) override;
    virtual void Uninitialize() override;
    virtual void DiscoverFormats() override;
    virtual bool SupportsPCM() override;
    virtual bool CanPackSDM() override;
    virtual bool SetSDM(bool bNewSDM) override;
    virtual void SetSampleRate(uint32_t uNewRate) override;
    virtual uint32_t GetSampleRate() override;
    virtual void Start() override;
    virtual void Stop() override;
    // While the driver calls back, or a quiet one still answers for its sample position.
    virtual bool IsDeviceAlive() override;

    // Own operation, after the base's slots.
    // One '#' log line: the prefix, a blank, where, ": ", what. Never throws, changes nothing.
    virtual void ReportError(const char* pszWhere, const char* pszWhat);

    // The stream runs on the driver's thread; this thread part is never started.
    virtual uint32_t Execute(void* pArg) override;

    // Sample conversions of one channel, sizeCount samples. To the engine: driver samples to 32-bit
    // samples with the audio in the most significant bits; floats at or beyond +-1.0 saturate. To the
    // driver: the other way, narrowing by dropping low bits. Unknown types throw clXASIOEngine.
    static void ConvertSamples(ASIOSampleType Type, bool bToEngine, void* pDriver, int* piSamples,
                               size_t sizeCount);
    // One-bit data of one channel, sizeBytes engine bytes (8 samples each, the first in the top bit).
    // NER8 holds one sample per driver byte, so the driver side is 8 x sizeBytes bytes.
    void ConvertBits(ASIOSampleType Type, bool bToEngine, void* pDriver, unsigned char* pucBytes,
                     size_t sizeBytes) const;
    // Frames per buffer half for a period of iPeriod ms (< 0 the minimum, 0 the preferred size) at
    // uRate Hz; powers of two for a granularity below 1, multiples of it otherwise, within min..max.
    static int32_t ChooseBufferSize(int32_t iPeriod, uint32_t uRate, int32_t iMin, int32_t iMax,
                                    int32_t iPreferred, int32_t iGranularity);

    // The driver callbacks; each works on the process-wide current engine and catches everything.
    static void ASIOEngine_buffer_switch(long iIndex, ASIOBool bDirectProcess);
    static ASIOTime* ASIOEngine_buffer_switch_timeinfo(ASIOTime* pTime, long iIndex, ASIOBool bDirectProcess);
    static void ASIOEngine_samplerate_change(ASIOSampleRate dRate);
    static long ASIOEngine_message(long iSelector, long iValue, void* pMessage, double* pdOpt);

    // What the callbacks do on this engine.
    ASIOTime* BufferSwitch(ASIOTime* pTime, int32_t iIndex);
    void SampleRateDidChange(ASIOSampleRate dRate);
    int32_t AsioMessage(int32_t iSelector, int32_t iValue);

    // For the host and for tests.
    bool IsDriverLoaded() const { return bDriverLoaded; }
    int32_t GetBufferSize() const { return iBufferSize; }
    int32_t GetDSDDivider() const { return iDSDDivider; }
    int32_t GetPeriod() const { return iPeriod; }

protected:
    // Asks the driver for its buffer sizes, creates the buffers of the stream's channels, installs
    // the callbacks and starts the driver. Throws clXASIOEngine on failure.
    void StartAudioClient();

private:
    // The rate list of the current mode and the channels (after ASIOInit and every SetSDM).
    void DiscoverRates();
    // Channel counts and channel information of the engine's direction; channel 0 sets the device
    // bits. pszWhere names the operation in the error messages.
    void DiscoverChannels(const char* pszWhere);
    void LogDSDDivider();
    // Device bits of channel 0 by its sample type now (the driver being in PCM).
    uint32_t PCMChannelBits();
    // Switches the driver's io format; true on success.
    static bool SetIoFormat(ASIOIoFormatType Format);
    // Moves one buffer half between the driver and the queues.
    void MoveHalf(int32_t iIndex);
    // The per-channel part of a move: column by column between the interleaved buffer and the
    // driver's buffers (fnConvert(buffer, to engine, channel buffer)); unused output buffers get
    // silence.
    template <class T, class C> void MoveChannels(size_t sizeUnits, T Silence, C&& fnConvert);
    // The buffer a stream channel uses, or -1 when it names none.
    int32_t StreamBuffer(size_t sizeChannel) const;
    void WaitForTriggerAndStart();
    // One log line for the buffer switches that came while stopped, if any.
    void ReportStoppedSwitches();
    void ReleaseDriver();
    void FreeStreamBuffers();

    // Set up by DeviceLookup and Initialize.
    // NUL-terminated, sizeDriverName bytes each, as the listing shows them.
    std::vector<std::unique_ptr<char[]>> vecDriverNames;
    bool bDriverLoaded = false;
    bool bUseMap = false;
    bool bPCMCapable = false;
    bool bDSDCapable = false;
    int32_t iDSDDivider = 8;
    int32_t iPeriod = 0;
    std::array<int32_t, sizeChannelMap> aiChannelMap{};
    int32_t iChannelOffset = 0;
    ASIODriverInfo DriverInfo{};
    int32_t iInputChannels = 0;
    int32_t iOutputChannels = 0;
    std::array<unsigned char, 256> aucBitReverse{};

    // The stream.
    int32_t iBufferSize = 0;
    long iPreferredSize = 0;
    int32_t iStreamChannelCount = 0;
    std::vector<ASIOBufferInfo> vecBufferInfos;
    std::vector<ASIOChannelInfo> vecChannelInfos;
    // Which buffer each stream channel uses (-1: none) and, per buffer, whether a stream channel
    // writes it; fixed at start so that the callbacks look nothing up.
    std::vector<int32_t> vecStreamBuffer;
    std::vector<unsigned char> vecBufferUsed;
    std::vector<ASIOSampleType> vecBufferTypes;
    ASIOCallbacks Callbacks{};
    std::atomic<bool> bBuffersCreated{false};
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bStreamActive{false};
    // Buffer switches the driver made before the stream started; reported once per start.
    std::atomic<uint32_t> uStoppedSwitches{0};
    // Halves moved since the start, and what the connection thread last saw of them and when.
    std::atomic<uint64_t> uSwitches{0};
    uint64_t uSwitchesSeen = 0;
    double dSwitchSeenTime = 0.0;
    bool bOutputReady = false;
    bool bTimerRaised = false;
    bool bNativeDSD = false;
    size_t sizeDSDBytes = 0;
    long iInputLatency = 0;
    long iOutputLatency = 0;
    ASIOTime TimeInfo{};
    uint64_t uPosition = 0;
    clAlignedAlloc InterleavedBuffer;
    clAlignedAlloc ChannelBuffer;
};
