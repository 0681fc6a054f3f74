#pragma once
// The abstract audio engine: device name and settings, the stream and device formats, the rate and
// format lists, the two sample queues between the connection thread and the device thread, and the
// lifecycle with its fall-backs. Device engines derive from it and override what their device needs.
//
// Stream values (rate, channels) are what the host sends or receives; device values are what the
// device runs at. Dual wire carries each stream channel on two device channels at half the rate;
// SDM packing carries 16 one-bit samples per PCM frame (device rate = stream rate / 16).
//
// Threads: the connection thread calls the lifecycle, the configuration and the connection side of
// the sample path; the device thread calls the device side, SetDeviceRate, SetDeviceChannels,
// SetPendingRate and RequestReset; any thread may call Trigger.

#include "audio/MedianFilter.h"
#include "lib/AlignedAlloc.h"
#include "lib/Queue.h"
#include "lib/String.h"
#include "lib/Sync.h"
#include "lib/XmlElement.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class clAudioEngine
{
public:
    // One entry of the format list; the connection keeps the format it starts in the same layout.
    struct stFormat
    {
        bool bSDM = false;
        uint32_t uRate = 0;
        uint32_t uBits = 0;
        uint32_t uChannels = 0;
    };

    // What a device engine knows of one device, keyed by its id in the device table.
    struct stDeviceDesc
    {
        clString strName;
        clString strUsbId;
        clString strManufacturer;
        clString strModel;
    };

    using devicetable_t = std::map<clString, stDeviceDesc, clXmlElement::StrLess>;

    static constexpr int32_t iDirOutput = 0;
    static constexpr int32_t iDirInput = 1;
    // Connection-side pushes and pulls give up after this long.
    static constexpr uint32_t uTransferTimeout = 10000;
    // The largest sample queue an engine makes: a host's buffer time cannot exhaust the memory.
    static constexpr uint64_t uMaxQueueBytes = 1024ull * 1024ull * 1024ull;
    static constexpr int iSilencePCM = 0;
    static constexpr unsigned char ucSilenceSDM = 0xAA;

    clAudioEngine();
    clAudioEngine(const clAudioEngine&) = delete;
    clAudioEngine& operator=(const clAudioEngine&) = delete;

    // Virtual operations, in slot order.
    virtual void ClearQueue();
    virtual void StartOnDemand();
    virtual void SetDeviceRate(uint32_t uNewRate);
    virtual void SetDeviceChannels(uint32_t uNewChannels);
    virtual ~clAudioEngine();
    virtual void EnumerateDevices();
    virtual void DeviceLookup(int32_t iLookupDirection);
    virtual void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                            const clXmlElement* pSettingsElement);
    virtual void Reinitialize();
    virtual void Uninitialize();
    virtual bool InitializeWait(uint32_t uTimeoutMs);
    virtual clString GetInfo1();
    virtual clString GetInfo2();
    virtual clString GetInfo3();
    virtual clString GetInfo4();
    virtual void DiscoverFormats();
    virtual bool TakeResetRequest();
    virtual uint32_t TakePendingRate();
    virtual void SetCallback(void* pNewCallback, void* pNewContext);
    virtual void SetWaitForTrigger(bool bWait);
    virtual void Trigger();
    virtual bool SupportsPCM();
    virtual bool CanPackSDM();
    virtual bool SetSDM(bool bNewSDM);
    virtual bool IsSDM();
    virtual bool IsRateSupported(uint32_t uRate);
    virtual void SetSampleRate(uint32_t uNewRate);
    virtual void SetPendingRate(uint32_t uRate);
    virtual uint32_t GetSampleRate();
    virtual double GetMeasuredRate();
    virtual void SetChannels(uint32_t uNewChannels);
    virtual uint32_t GetChannels();
    virtual void SetBits(uint32_t uNewBits);
    virtual uint32_t GetBits();
    virtual void SetBufferTime(double dSeconds);
    virtual void SetLowDelay(bool bNewLowDelay);
    virtual bool EnableQueue(bool bEnable);
    virtual void Configure(const stFormat& Format, double dSeconds);
    virtual void Start();
    virtual void Stop();
    virtual bool IsQueueRunning();
    virtual void GetVolumeRange(float& fMin, float& fMax);
    virtual double SetVolume(double dVolume);
    virtual void PrepareQueue();
    virtual float GetQueueFill();

    // Connection side (connection thread). bPreFill belongs to the connection: set by each start,
    // cleared here once the device has been started.
    virtual bool PushPCM(const int* piSamples, size_t sizeFrames, bool& bPreFill);
    virtual bool PushSDM(const unsigned char* pucBytes, size_t sizeFrames, bool& bPreFill);
    virtual bool PullPCM(int* piDest, size_t sizeFrames);
    virtual bool PullSDM(unsigned char* pucDest, size_t sizeFrames);
    // Writes sizeBytes of a block to pDest; false when it could not.
    using fnBlockWriter = bool (*)(void* pContext, void* pDest, size_t sizeBytes);
    // As PushPCM and PushSDM, but fnWrite writes the block straight into the queue's room (in two
    // pieces where it wraps), outside the queue's lock, instead of it being copied in. False as for
    // the push, or when fnWrite fails; either way nothing of the block is inserted then.
    virtual bool ReceivePCM(size_t sizeFrames, bool& bPreFill, fnBlockWriter fnWrite, void* pContext);
    virtual bool ReceiveSDM(size_t sizeFrames, bool& bPreFill, fnBlockWriter fnWrite, void* pContext);

    // DoP packing and detection (device thread).
    virtual bool PullDoP(int* piDest, size_t sizeFrames);
    virtual bool PullDoP2(int* piDest, size_t sizeFrames);
    virtual bool PushDetectDoP(const int* piSamples, size_t sizeFrames);
    virtual bool PushDetectDoP2(const int* piSamples, size_t sizeFrames);

    // Device side (device thread); false means the stream is stopped.
    virtual bool PullSDMOutput(unsigned char* pucDest, size_t sizeFrames);
    virtual bool PullPCMOutput(int* piDest, size_t sizeFrames);
    virtual bool PushSDMInput(const unsigned char* pucBytes, size_t sizeFrames);
    virtual bool PushPCMInput(const int* piSamples, size_t sizeFrames);

    // Output only, set before Configure: the host sends SDM bytes that the device is to get as DoP
    // words (0: no; 1: markers 0x05/0xFA, channels in order; 2: markers 0x06/0xF9, the even
    // channels' bytes before the odd ones'). The queue then holds the bytes as sent, and the
    // device-side PCM pull packs them; IsDoPStream tells the connection that it does.
    void SetDoPStream(uint32_t uLayout)
    {
        uDoPStream = uLayout;
        uDoPStreamPhase = 0;
    }
    bool IsDoPStream() const { return uDoPStream != 0 && !bSDM && iDirection == iDirOutput; }

    // Set by a device engine when its device asks to be reset; the next push or pull answers false.
    void RequestReset() { bResetRequested.store(true); }
    // Asked while a connection-side push or pull waits on the device: false once the device side
    // has ended on its own (a driver that no longer calls back). The wait then ends at once.
    virtual bool IsDeviceAlive() { return true; }

    int32_t GetDirection() const { return iDirection; }
    bool IsLowDelay() const { return bLowDelay.load(); }
    bool IsWaitingForTrigger() const { return bWaitForTrigger.load(); }
    const std::vector<clString>& GetDeviceIds() const { return vecDeviceIds; }
    const devicetable_t& GetDeviceTable() const { return mapDevices; }
    const std::vector<stFormat>& GetFormats() const { return vecFormats; }
    const std::vector<uint32_t>& GetRateList() const { return vecPCMRates; }
    const std::vector<clString>& GetChannelDescriptions() const { return vecChannelDesc; }
    // Capacity in elements of the queue that SDM (true) or PCM (false) blocks pass through; no
    // block larger than that can be pushed or pulled in one piece.
    size_t GetQueueSize(bool bSDMQueue) const { return bSDMQueue ? SDMQueue.GetSize() : PCMQueue.GetSize(); }

protected:
    // A device thread's wait for the trigger, when one is asked for: ends once Trigger clears the
    // flag, "trigger timeout" after 10 s.
    void WaitForTrigger();
    // Empties the rate measurement: measured rate, frame counter, time and median window.
    void ResetMeasurement();
    // Slides the window over one more block rate; 0 until 599 blocks have been seen.
    double MedianFilter(double dRate, uint64_t uCounter);
    // One engine log line: the log prefix followed by pszText.
    void Log(char cMarker, const char* pszText);
    void Log(char cMarker, const clString& strText) { Log(cMarker, strText.c_str()); }
    // " <what>: <stream> (<device>)"
    void LogPair(const char* pszWhat, uint32_t uStream, uint32_t uDevice);

    bool bTrace = false;
    bool bSDM = false;
    bool bAnyDSD = false;
    uint8_t ucDualWire = 0;
    bool bDoPDetected = false;
    int32_t iDirection = iDirOutput;
    uint32_t uPeriodTime = 0;
    uint32_t uDeviceChannels = 0;
    uint32_t uStreamChannels = 0;
    uint32_t uChannelOffset = 0;
    uint32_t uDeviceRate = 0;
    uint32_t uStreamRate = 0;
    uint32_t uDeviceBits = 0;
    uint32_t uDACBits = 0;
    uint32_t uDoPPhase = 0;
    uint32_t uDoPStream = 0;
    // Marker phase of the next DoP stream frame (device thread); silence carries no marker.
    uint32_t uDoPStreamPhase = 0;
    void* pCallback = nullptr;
    void* pCallbackContext = nullptr;
    int32_t iPackSDM = 0;
    double dBufferTime = 0.0;
    // Written by the device thread, read by the connection thread.
    std::atomic<double> dMeasuredRate{0.0};
    float fVolumeMin = 0.0f;
    float fVolumeMax = 0.0f;
    std::atomic<bool> bLowDelay{false};
    std::atomic<bool> bWaitForTrigger{false};
    std::atomic<bool> bResetRequested{false};
    std::atomic<uint32_t> uPendingRate{0};
    clString strLogPrefix;
    clString strDevice;
    clString strInfo1;
    clString strInfo2;
    clString strInfo3;
    clString strInfo4;
    // DoP scratch blocks, touched by the device thread only.
    clAlignedAlloc PCMScratch;
    clAlignedAlloc SDMScratch;
    // Guards the trigger wait of the device engines; Trigger broadcasts under it.
    clMutex EngineMutex;
    clCondition TriggerCond;
    std::unique_ptr<clXmlElement> upSettings;
    std::unique_ptr<clSemaphore> upInitSemaphore;
    uint64_t uMeasureFrames = 0;
    double dMeasureTime = 0.0;
    clMedianFilter MedianWindow;
    std::vector<clString> vecDeviceIds;
    devicetable_t mapDevices;
    std::vector<clString> vecChannelDesc;
    std::vector<uint32_t> vecPCMRates;
    std::vector<stFormat> vecFormats;
    clSyncQueue<int> PCMQueue;
    clSyncQueue<unsigned char> SDMQueue;

private:
    enum class clInsert
    {
        Try,
        Wait,
        Hungry
    };
    // The pre-fill and the waits of a connection-side push; fnInsert(clInsert, time-out ms) inserts.
    template <class T, class F>
    bool PushBlockWith(clSyncQueue<T>& Queue, size_t sizeFrames, bool& bPreFill, F&& fnInsert);
    template <class T>
    bool PushBlock(clSyncQueue<T>& Queue, const T* pElements, size_t sizeFrames, bool& bPreFill);
    template <class T>
    bool ReceiveBlock(clSyncQueue<T>& Queue, size_t sizeFrames, bool& bPreFill, fnBlockWriter fnWrite,
                      void* pContext);
    template <class T> bool PullBlock(clSyncQueue<T>& Queue, T* pDest, size_t sizeFrames);
    // Runs fnTransfer(time-out ms) in short waits for up to the transfer time-out, looking at the
    // device between them.
    template <class T, class F> bool WaitTransfer(clSyncQueue<T>& Queue, F&& fnTransfer);
    template <class T>
    bool PullOutput(clSyncQueue<T>& Queue, T* pDest, size_t sizeFrames, T Silence, const char* pszUnderrun);
    // What follows a device pull's status: the underrun's trace line and the rate measurement.
    bool AfterPull(int iStatus, size_t sizeFrames, const char* pszUnderrun, bool bSDMFrames);
    bool PullDoPStream(int* piDest, size_t sizeFrames);
    // The queue that holds the stream: SDM bytes for SDM and for a DoP stream.
    bool UsesSDMQueue() const { return bSDM || IsDoPStream(); }
    template <class T>
    bool PushInput(clSyncQueue<T>& Queue, const T* pElements, size_t sizeFrames, const char* pszOverrun);
    void MeasureRate(size_t sizeFrames, bool bSDMFrames);
    template <bool bFourPhase> bool PullDoPI(int* piDest, size_t sizeFrames);
    template <bool bFourPhase> bool PushDetectDoPI(const int* piSamples, size_t sizeFrames);
    // Gives a scratch block exactly sizeBytes, locked, reallocating only when the size changes.
    static void* SizeScratch(clAlignedAlloc& Block, size_t sizeBytes);
};
