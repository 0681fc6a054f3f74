#pragma once
// A virtual ASIO driver: channels, rates and formats from its description, double buffers per created
// channel, and a clock thread of its own that calls the host once per buffer half.
//
// Each half, on the driver's thread: scripted events due at the stream position fire (rate change,
// reset request, clock-source change, buffer-size change, other messages, stall, vanish); the input
// halves are filled from the source; bufferSwitchTimeInfo (or bufferSwitch, when the host does not take
// time information) is called with the half's index, 0 first; then the output halves are recorded.
// Host callbacks run without the driver's lock, so the host may call the driver back from them.

#include "platform/Asio.h"
#include "platform/virtual/ComObject.h"
#include "platform/virtual/VirtualClock.h"
#include "platform/virtual/VirtualHardware.h"
#include "platform/virtual/VirtualSignal.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class clVirtualAsioDriver final : public clComObject<IASIO>
{
public:
    clVirtualAsioDriver(std::shared_ptr<const clVirtualHardware> pHardware,
                        const stVirtualAsioDriver& Driver);
    ~clVirtualAsioDriver() override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // The layout of a sample type in the driver's buffers.
    static stSampleLayout LayoutOf(ASIOSampleType Type);

protected:
    // A driver's interface identifier is its class identifier.
    bool Implements(REFIID riid) const noexcept override { return riid == Drv.Clsid; }

private:
    struct stBuffer
    {
        bool bInput = false;
        int32_t iChannel = 0;
        ASIOSampleType Type = 0;
        stSampleLayout Layout;
        size_t uHalfBytes = 0;
        std::vector<uint8_t> Data; // both halves
    };
    // What a fired event asks of the host, carried out after the lock is let go.
    struct stAction
    {
        enum eKind
        {
            RateCallback,
            Message
        };
        eKind Kind = Message;
        double dRate = 0.0;
        int32_t iSelector = 0;
        int32_t iValue = 0;
        bool bBufferSize = false;
    };

    ASIOError Check(const char* pszCall, bool bNeedInit) const;
    bool Vanished() const;
    bool DSD() const;
    double Rate() const;
    ASIOSampleType TypeOf(const stVirtualAsioChannel& Ch) const;
    bool SizeAllowed(int32_t iSize) const;
    void StopClock();
    void RunClock();
    void FireEvents(std::vector<stAction>& Actions);
    void FillInputs(int iHalf);
    void RecordOutputs(int iHalf);
    void OpenRecorder(uint32_t uStream);

    std::shared_ptr<const clVirtualHardware> pHw;
    const stVirtualAsioDriver& Drv;
    stVirtualDeviceState& St;
    const double dSpeed;

    mutable std::mutex Mutex;
    std::condition_variable Cond;
    bool bInit = false;
    std::string strError;
    std::vector<int> OutputBuffer; // per driver output channel: its buffer, or -1
    bool bBuffers = false;
    int32_t iBufferSize = 0;
    uint64_t uHalfSamples = 0; // one-bit samples or frames per half
    ASIOCallbacks Callbacks{};
    bool bTimeInfo = false;
    std::vector<stBuffer> Buffers;
    bool bRunning = false;
    bool bStopClock = false;
    clVirtualClock Clock;
    std::unique_ptr<clVirtualClockThread> pClock;
    std::thread::id ClockThread;
    uint64_t uPosition = 0;
    double dStreamMs = 0.0;
    bool bRateChanged = false;
    bool bClockSourceChanged = false;
    std::vector<bool> LocalFired;
    ASIOTime Time{};
    std::unique_ptr<clVirtualRecorder> pRecorder;
    std::vector<uint8_t> RecordScratch;
    std::unique_ptr<clVirtualSourceSignal> pSource;
    std::vector<int32_t> FrameValues;
    std::vector<uint8_t> ByteValues;
};

// The class factory of a described driver (CoCreateInstance).
HRESULT VirtualCreateAsioDriver(const std::shared_ptr<const clVirtualHardware>& pHw,
                                const stVirtualAsioDriver& Drv, REFIID riid, void** ppv);

// The simulator's driver registry and driver objects.
class clAsioDriverSource;
const clAsioDriverSource& VirtualAsioDriverSource();
