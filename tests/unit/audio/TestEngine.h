/*
 * Stands in for a device engine by layering counters, scripted failures and an optional worker
 * thread over the clAudioEngine methods it overrides. A test sets the public switches and fnDevice
 * first, then calls Setup and Start; the body runs beside the test until Stop joins it. Overrides
 * that do not fail on purpose pass the call on to the base, so the real engine logic is still
 * exercised.
 */
#pragma once
// A small engine of the tests' own: it switches SDM like a device engine, counts and can fail its
// starts, and runs an optional device body on a thread of its own from Start to Stop, the way the
// device engines do.

#include "audio/AudioEngine.h"
#include "lib/Exception.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

class clTestEngine : public clAudioEngine
{
public:
    using clAudioEngine::bAnyDSD;
    using clAudioEngine::bTrace;
    using clAudioEngine::dBufferTime;
    using clAudioEngine::EngineMutex;
    using clAudioEngine::iPackSDM;
    using clAudioEngine::PCMQueue;
    using clAudioEngine::PCMScratch;
    using clAudioEngine::SDMQueue;
    using clAudioEngine::SDMScratch;
    using clAudioEngine::strInfo1;
    using clAudioEngine::strInfo2;
    using clAudioEngine::strInfo3;
    using clAudioEngine::strInfo4;
    using clAudioEngine::strLogPrefix;
    using clAudioEngine::TriggerCond;
    using clAudioEngine::ucDualWire;
    using clAudioEngine::uChannelOffset;
    using clAudioEngine::uDACBits;
    using clAudioEngine::uDeviceBits;
    using clAudioEngine::uDeviceChannels;
    using clAudioEngine::uDeviceRate;
    using clAudioEngine::uDoPPhase;
    using clAudioEngine::uPeriodTime;
    using clAudioEngine::upInitSemaphore;
    using clAudioEngine::vecChannelDesc;
    using clAudioEngine::vecFormats;
    using clAudioEngine::vecPCMRates;

    // The device body runs once per Start, on its own thread, until Stop.
    using DeviceBody = std::function<void(clTestEngine&)>;

    clTestEngine() { bTrace = false; }
    // Stop has to run here, while Device and fnDevice still exist: destroying a thread that is
    // still joinable ends the process.
    ~clTestEngine() override { Stop(); }

    // Opens "no device" in the given direction with a virtual rate and a buffer of dSeconds.
    void Setup(int32_t iDir, uint32_t uChannels, uint32_t uRate, double dSeconds, bool bSDMMode = false)
    {
        // This goes through the override below, so it counts in iInitializes, and with
        // bFailInitialize set it throws before the mode, rate and buffer are applied.
        Initialize(clString(), uChannels, 0, iDir, nullptr);
        SetSDM(bSDMMode);
        SetSampleRate(uRate);
        SetBufferTime(dSeconds);
    }

    bool SetSDM(bool bNewSDM) override
    {
        bSDM = bNewSDM;
        return bSDM;
    }

    void Start() override
    {
        // Refused starts count too. With iFailStarts = 2 the first two calls throw, the third
        // reaches the base, and iStarts is then 3.
        iStarts++;
        if (iFailStarts > 0)
        {
            iFailStarts--;
            throw clXAudioEngine("clTestEngine::Start(): device refused");
        }
        clAudioEngine::Start();
        // A body that has returned by itself leaves the thread joinable, so it is not run again
        // until a Stop has joined it.
        if (fnDevice && !Device.joinable())
            Device = std::thread([this] { fnDevice(*this); });
    }

    void Stop() override
    {
        // The base is stopped before the join so that the body can notice and return; a body that
        // ignores this blocks Stop forever. Stop must not be called from the body, as a thread
        // cannot join itself.
        clAudioEngine::Stop();
        if (Device.joinable())
            Device.join();
    }

    void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                    const clXmlElement* pSettingsElement) override
    {
        iInitializes++;
        if (bFailInitialize)
            throw clXAudioEngine("clTestEngine::Initialize(): no device");
        clAudioEngine::Initialize(strDeviceName, uChannels, uPeriod, iDir, pSettingsElement);
    }

    void Uninitialize() override
    {
        // A failing call is counted but never reaches the base, whose state stays as it was. The
        // flag keeps failing until the test clears it, unlike iFailStarts, which runs down.
        iUninitializes++;
        if (bFailUninitialize)
            throw clXAudioEngine("clTestEngine::Uninitialize(): device gone");
        clAudioEngine::Uninitialize();
    }

    bool InitializeWait(uint32_t uTimeoutMs) override
    {
        // The simulated timeout is reported at once, without spending uTimeoutMs.
        if (bInitTimesOut)
            return false;
        return clAudioEngine::InitializeWait(uTimeoutMs);
    }

    bool IsDeviceAlive() override { return bDeviceAlive.load(); }

    void* GetCallback() const { return pCallback; }
    void* GetCallbackContext() const { return pCallbackContext; }
    const clXmlElement* GetSettings() const { return upSettings.get(); }
    uint32_t GetPendingRate() const { return uPendingRate.load(); }
    bool GetDoPDetected() const { return bDoPDetected; }
    double CallMedianFilter(double dRate, uint64_t uCounter) { return MedianFilter(dRate, uCounter); }

    DeviceBody fnDevice;
    std::atomic<int> iStarts{0};
    int iFailStarts = 0;
    int iInitializes = 0;
    int iUninitializes = 0;
    bool bFailInitialize = false;
    bool bFailUninitialize = false;
    bool bInitTimesOut = false;
    // Atomic, so a test may flip it while another thread asks IsDeviceAlive.
    std::atomic<bool> bDeviceAlive{true};

private:
    std::thread Device;
};
