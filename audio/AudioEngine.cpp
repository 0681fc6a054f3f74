#include "audio/AudioEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace
{
// Presence is all that counts, an empty value included. getenv cannot fail here; the environment
// helper of the daemon sits above this library and cannot be linked from it.
bool TraceRequested()
{
    return std::getenv("KORALEN_TRACE") != nullptr;
}

clString Decimal(uint64_t uValue)
{
    clString strNumber;
    strNumber.FromUInt(uValue);
    return strNumber;
}

// Reads an unsigned attribute when the element has it.
bool ReadUInt(const clXmlElement& Element, const char* pszName, uint32_t& uValue)
{
    const clString* pValue = nullptr;
    // A missing attribute leaves uValue untouched, so callers can pass a variable that already
    // holds the default.
    if (!Element.GetAttribute(pszName, pValue))
        return false;
    uValue = pValue->ToUInt();
    return true;
}
} // namespace

clAudioEngine::clAudioEngine() : PCMQueue(false), SDMQueue(false)
{
    bTrace = TraceRequested();
}

clAudioEngine::~clAudioEngine()
{
    // Both queues stop before anything they depend on is torn down.
    PCMQueue.SetRunning(false);
    SDMQueue.SetRunning(false);
    try
    {
        // Virtual calls no longer reach a derived class here, so a derived engine has to undo its
        // own work in its own destructor. An exception must not leave a destructor, hence the
        // catch-all.
        clAudioEngine::Uninitialize();
    }
    catch (...)
    {
    }
    PCMQueue.Release();
    SDMQueue.Release();
    vecFormats.clear();
    vecPCMRates.clear();
    vecChannelDesc.clear();
    mapDevices.clear();
    vecDeviceIds.clear();
    upInitSemaphore.reset();
    upSettings.reset();
    // The engine mutex and the scratch blocks go with the members.
}

void clAudioEngine::Log(char cMarker, const char* pszText)
{
    g_Log.Write(cMarker, strLogPrefix + pszText);
}

void clAudioEngine::LogPair(const char* pszWhat, uint32_t uStream, uint32_t uDevice)
{
    Log(' ', clString(pszWhat) + Decimal(uStream) + " (" + Decimal(uDevice) + ")");
}

void clAudioEngine::ClearQueue()
{
    if (UsesSDMQueue())
        SDMQueue.Clear();
    else
        PCMQueue.Clear();
}

// Tries Start once, and after a clXAudioEngine rebuilds the engine and tries again. A failure of
// Reinitialize or of the second Start goes to the caller.
void clAudioEngine::StartOnDemand()
{
    try
    {
        Start();
        return;
    }
    catch (clXAudioEngine& e)
    {
        Log('#', clString(" StartOnDemand(): ") + e.what());
    }
    Log(' ', " starting failed, attempt to reinitialize...");
    Reinitialize();
    Start();
}

// Inverse of SetSampleRate, for a rate the device reports: the stream rate is derived from it. A
// device rate of 176400 gives 352800 with dual wire, or 2822400 (176400 * 16) with packed SDM and
// a single wire.
void clAudioEngine::SetDeviceRate(uint32_t uNewRate)
{
    uDeviceRate = uNewRate;
    uStreamRate = uNewRate << ucDualWire;
    if (bSDM && iPackSDM == 1)
        uStreamRate <<= 4;
    LogPair(" sampling rate: ", uStreamRate, uDeviceRate);
}

// Inverse of SetChannels: four device channels are two stream channels with dual wire.
void clAudioEngine::SetDeviceChannels(uint32_t uNewChannels)
{
    uDeviceChannels = uNewChannels;
    uStreamChannels = uNewChannels >> ucDualWire;
    LogPair(" channels: ", uStreamChannels, uDeviceChannels);
}

void clAudioEngine::EnumerateDevices()
{
    DeviceLookup(iDirOutput);
}

void clAudioEngine::DeviceLookup(int32_t) {}

// Resets the state first, then lets the settings element override the arguments. The element is
// copied, so the caller's one need not outlive the call. dBufferTime is deliberately not among the
// reset fields, since Reinitialize reads it afterwards.
void clAudioEngine::Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod,
                               int32_t iDir, const clXmlElement* pSettingsElement)
{
    bSDM = false;
    bAnyDSD = false;
    ucDualWire = 0;
    bDoPDetected = false;
    uDeviceChannels = 0;
    uStreamChannels = 0;
    uChannelOffset = 0;
    uDeviceRate = 0;
    uStreamRate = 0;
    uDeviceBits = 0;
    uDACBits = 0;
    uDoPPhase = 0;
    pCallback = nullptr;
    pCallbackContext = nullptr;
    iPackSDM = 0;
    fVolumeMin = 0.0f;
    fVolumeMax = 0.0f;
    ResetMeasurement();
    bLowDelay.store(false);
    bWaitForTrigger.store(false);
    bResetRequested.store(false);
    uPendingRate.store(0);

    strDevice = strDeviceName;
    uPeriodTime = uPeriod;
    iDirection = iDir;

    // Reinitialize hands back the copy held here; keep it then.
    if (pSettingsElement == nullptr)
        upSettings.reset();
    else if (pSettingsElement != upSettings.get())
        upSettings = std::make_unique<clXmlElement>(*pSettingsElement);

    if (upSettings)
    {
        const clXmlElement& Settings = *upSettings;
        uint32_t uValue = 0;
        ReadUInt(Settings, "channels", uChannels);
        // buffer_time wins: when it is present, the short circuit means period_time is not read.
        if (ReadUInt(Settings, "buffer_time", uValue) || ReadUInt(Settings, "period_time", uValue))
            uPeriodTime = uValue;
        // Reduced to 0 or 1 because the value is used as a shift count for rates and channels.
        if (ReadUInt(Settings, "dualwire", uValue))
            ucDualWire = uValue != 0 ? 1 : 0;
        ReadUInt(Settings, "dac_bits", uDACBits);
        if (ReadUInt(Settings, "pack_sdm", uValue))
            iPackSDM = uValue == 1 ? 1 : 0;
        if (ReadUInt(Settings, "any_dsd", uValue))
            bAnyDSD = uValue != 0;
        ReadUInt(Settings, "channel_offset", uChannelOffset);
    }

    // Must follow the dualwire setting, by which SetChannels shifts. A count of 0 leaves both
    // channel fields at 0.
    if (uChannels != 0)
        SetChannels(uChannels);

    if (ucDualWire)
        Log(' ', " dual wire mode enabled");
    if (uDACBits)
        Log(' ', clString(" DAC bits: ") + Decimal(uDACBits));
    if (iPackSDM)
        Log(' ', clString(" SDM packing: ") + Decimal(static_cast<uint64_t>(iPackSDM)));
    if (bAnyDSD)
        Log(' ', " supports DSD with any base rate");
}

// Rebuilds the engine with its present configuration, or with a pending rate if there is one. It
// does not start the stream; StartOnDemand does that afterwards.
void clAudioEngine::Reinitialize()
{
    // Initialize clears these four fields as well as the rate and the mode, so they are saved up
    // front.
    const bool bSavedWait = bWaitForTrigger.load();
    const bool bSavedLowDelay = bLowDelay.load();
    void* const pSavedCallback = pCallback;
    void* const pSavedContext = pCallbackContext;

    uint32_t uRestoreRate = uStreamRate;
    bool bRestoreSDM = bSDM;
    // Taken before Initialize, which would overwrite the request with 0.
    const uint32_t uPending = TakePendingRate();
    if (uPending != 0)
    {
        // DoP detected at a device rate of 176400 requests 176400 * 16 = 2822400, which selects
        // SDM; a request for 176400 itself selects PCM.
        uRestoreRate = uPending;
        // Rates from 2 MHz up are one-bit rates.
        bRestoreSDM = uPending >= 2000000;
        Log(' ', clString(" pending rate: ") + Decimal(uPending));
    }

    Log(' ', " attempting to uninitialize...");
    try
    {
        // A failed teardown is only logged, since the initialization below may still succeed.
        Uninitialize();
    }
    catch (std::exception& e)
    {
        g_Log.Write('#', clString("clAudioEngine::Reinitialize(): ") + e.what());
    }

    try
    {
        Log(' ', " attempting to initialize...");
        // A copy, because Initialize takes the name by reference and assigns it to strDevice, the
        // very string it would refer to.
        const clString strName = strDevice;
        // The channel count is passed by value, so it survives Initialize setting uStreamChannels
        // to 0.
        Initialize(strName, uStreamChannels, uPeriodTime, iDirection, upSettings.get());
        if (!InitializeWait(15000))
            throw clXAudioEngine("initialization timeout");
        SetLowDelay(bSavedLowDelay);
        // The mode comes before the rate, which is converted according to it, and both come before
        // the buffer, whose size is computed from them.
        SetSDM(bRestoreSDM);
        SetSampleRate(uRestoreRate);
        SetBufferTime(dBufferTime);
        SetCallback(pSavedCallback, pSavedContext);
        SetWaitForTrigger(bSavedWait);
    }
    catch (std::exception& e)
    {
        // Whatever standard exception occurred, callers see clXAudioEngine. The configuration may
        // then be only partly restored.
        throw clXAudioEngine(std::string("clAudioEngine::Reinitialize(): ") + e.what());
    }
}

// Drops what was learned about the device but keeps its name and the settings, which Reinitialize
// needs for the next Initialize.
void clAudioEngine::Uninitialize()
{
    vecChannelDesc.clear();
    vecPCMRates.clear();
    vecFormats.clear();
    strInfo1.Clear();
    strInfo2.Clear();
}

// Without a semaphore there is nothing to wait for and the engine counts as ready at once.
// Reinitialize treats false as a timeout.
bool clAudioEngine::InitializeWait(uint32_t uTimeoutMs)
{
    if (!upInitSemaphore)
        return true;
    try
    {
        return upInitSemaphore->Wait(uTimeoutMs);
    }
    catch (clWinException& e)
    {
        throw clXAudioEngine(std::string("clAudioEngine::InitializeWait(): ") + e.what());
    }
}

clString clAudioEngine::GetInfo1()
{
    return strInfo1;
}

clString clAudioEngine::GetInfo2()
{
    return strInfo2;
}

clString clAudioEngine::GetInfo3()
{
    return strInfo3;
}

clString clAudioEngine::GetInfo4()
{
    return strInfo4;
}

void clAudioEngine::DiscoverFormats() {}

bool clAudioEngine::TakeResetRequest()
{
    return bResetRequested.exchange(false);
}

uint32_t clAudioEngine::TakePendingRate()
{
    // Reading and clearing are one atomic step, so a request stored by the device thread meanwhile
    // is either returned now or kept for the next call.
    return uPendingRate.exchange(0);
}

void clAudioEngine::SetCallback(void* pNewCallback, void* pNewContext)
{
    pCallback = pNewCallback;
    pCallbackContext = pNewContext;
}

void clAudioEngine::SetWaitForTrigger(bool bWait)
{
    bWaitForTrigger.store(bWait);
}

void clAudioEngine::Trigger()
{
    // The exchange lets just one caller see true, so repeated triggers do not broadcast again.
    if (!bWaitForTrigger.exchange(false))
        return;
    // Under the mutex, so that a device engine that looks at the flag under it cannot miss the wake-up.
    EngineMutex.Lock();
    TriggerCond.Broadcast();
    EngineMutex.Unlock();
}

void clAudioEngine::WaitForTrigger()
{
    if (!bWaitForTrigger.load())
        return;
    clSafeMutex Guard(EngineMutex);
    Guard.Lock();
    Log('*', " waiting for trigger");
    // Trigger clears the flag before it wakes the waiters under this lock: a flag already cleared means
    // the trigger came before the wait.
    if (bWaitForTrigger.load() && !TriggerCond.Wait(EngineMutex, 10000))
        throw clXAudioEngine("trigger timeout");
    Guard.Unlock();
}

bool clAudioEngine::SupportsPCM()
{
    return true;
}

bool clAudioEngine::CanPackSDM()
{
    return uDeviceBits > 23 && iPackSDM == 1;
}

bool clAudioEngine::SetSDM(bool)
{
    return bSDM;
}

bool clAudioEngine::IsSDM()
{
    return bSDM;
}

bool clAudioEngine::IsRateSupported(uint32_t uRate)
{
    // The list holds device rates: with dual wire, a stream rate of 192000 is looked up as 96000.
    const uint32_t uDevice = uRate >> ucDualWire;
    for (uint32_t uListed : vecPCMRates)
        if (uListed == uDevice)
            return true;
    return false;
}

// A rate of 0 skips the check, and an empty list accepts any rate. An unlisted rate is refused for
// output but accepted for input, where it is only logged.
void clAudioEngine::SetSampleRate(uint32_t uNewRate)
{
    if (uNewRate != 0)
    {
        if (vecPCMRates.empty())
            Log(' ', " rate set unknown or empty, setting virtual rate");
        else if (!IsRateSupported(uNewRate))
        {
            if (iDirection == iDirOutput)
                throw clXAudioEngine("clAudioEngine::SetSampleRate(): requested rate not available");
            Log('?', " requested rate not available, setting virtual rate");
        }
    }
    // Assigned after the check, so a refused rate leaves the old pair in place.
    uStreamRate = uNewRate;
    uDeviceRate = uNewRate >> ucDualWire;
    // Packed SDM at 2822400 runs the device at 2822400 / 16 = 176400.
    if (bSDM && iPackSDM == 1)
        uDeviceRate >>= 4;
    LogPair(" set sampling rate: ", uStreamRate, uDeviceRate);
}

void clAudioEngine::SetPendingRate(uint32_t uRate)
{
    uPendingRate.store(uRate);
}

uint32_t clAudioEngine::GetSampleRate()
{
    return uStreamRate;
}

double clAudioEngine::GetMeasuredRate()
{
    return dMeasuredRate.load(std::memory_order_relaxed);
}

void clAudioEngine::SetChannels(uint32_t uNewChannels)
{
    uStreamChannels = uNewChannels;
    uDeviceChannels = uNewChannels << ucDualWire;
    LogPair(" set channels: ", uStreamChannels, uDeviceChannels);
}

uint32_t clAudioEngine::GetChannels()
{
    return uStreamChannels;
}

void clAudioEngine::SetBits(uint32_t uNewBits)
{
    if (uNewBits > 32)
        throw clXAudioEngine("clAudioEngine::SetBits(): uNewBits > 32");
    uDACBits = uNewBits;
}

uint32_t clAudioEngine::GetBits()
{
    if (bSDM)
        return 1;
    // A DAC width counts only if the device word can hold it: 24 on a 32-bit device gives 24,
    // while 0 or 40 would give 32.
    if (uDACBits >= 1 && uDACBits <= uDeviceBits)
        return uDACBits;
    return uDeviceBits;
}

void clAudioEngine::SetBufferTime(double dSeconds)
{
    PCMQueue.Release();
    SDMQueue.Release();
    dBufferTime = dSeconds;

    // Frames per second of the active queue: samples for PCM, bytes (8 one-bit samples) for SDM.
    const uint64_t uFrameRate = bSDM ? uStreamRate / 8 : uStreamRate;
    const double dFrames = static_cast<double>(uFrameRate) * dSeconds + 0.5;
    // Also refuses what is not a number; a negative time gives no buffer.
    const double dElements = (dFrames >= 1.0 ? dFrames : 0.0) * static_cast<double>(uStreamChannels);
    const double dElementSize = bSDM ? 1.0 : sizeof(int);
    if (!(dElements * dElementSize <= static_cast<double>(uMaxQueueBytes)))
        throw clXAudioEngine("clAudioEngine::SetBufferTime(): queue size out of range");
    const uint64_t uFrames = dFrames >= 1.0 ? static_cast<uint64_t>(dFrames) : 0;
    const size_t sizeElements = static_cast<size_t>(uFrames * uStreamChannels);

    try
    {
        if (UsesSDMQueue())
        {
            // A DoP stream queues the two SDM bytes of each word it would otherwise have queued.
            SDMQueue.Resize(bSDM ? sizeElements : 2 * sizeElements, 4096);
            SDMQueue.LockMemory();
        }
        else
        {
            PCMQueue.Resize(sizeElements, 4096);
            PCMQueue.LockMemory();
        }
    }
    catch (clException&)
    {
        throw;
    }
    catch (std::exception& e)
    {
        throw clXAudioEngine(std::string("clAudioEngine::SetBufferTime(): ") + e.what());
    }
    ClearQueue();
}

void clAudioEngine::SetLowDelay(bool bNewLowDelay)
{
    bLowDelay.store(bNewLowDelay);
}

bool clAudioEngine::EnableQueue(bool bEnable)
{
    if (bEnable)
        return UsesSDMQueue() ? SDMQueue.SetRunning(true) : PCMQueue.SetRunning(true);
    PCMQueue.SetRunning(false);
    SDMQueue.SetRunning(false);
    return false;
}

void clAudioEngine::Configure(const stFormat& Format, double dSeconds)
{
    SetSDM(Format.bSDM);
    SetChannels(Format.uChannels);
    SetSampleRate(Format.uRate);
    SetBits(Format.uBits);
    SetBufferTime(dSeconds);
    // Capture begins at once. Output waits for the first pushes, which start the device through
    // StartOnDemand.
    if (iDirection == iDirInput)
        Start();
}

void clAudioEngine::ResetMeasurement()
{
    // Relaxed order suffices, as no other data is published through this value.
    dMeasuredRate.store(0.0, std::memory_order_relaxed);
    uMeasureFrames = 0;
    dMeasureTime = 0.0;
    // Emptied together with uMeasureFrames: that counter restarts at 0, and entries with higher
    // old counters would look newer than the new ones.
    MedianWindow.Clear();
}

double clAudioEngine::MedianFilter(double dRate, uint64_t uCounter)
{
    return MedianWindow.Filter(dRate, uCounter);
}

void clAudioEngine::Start()
{
    ResetMeasurement();
    // Requests left from before the start are dropped; a stale reset would make the first push or
    // pull return false.
    bResetRequested.store(false);
    uPendingRate.store(0);
    EnableQueue(true);
}

void clAudioEngine::Stop()
{
    EnableQueue(false);
}

bool clAudioEngine::IsQueueRunning()
{
    return UsesSDMQueue() ? SDMQueue.IsRunning() : PCMQueue.IsRunning();
}

void clAudioEngine::GetVolumeRange(float& fMin, float& fMax)
{
    fMin = fVolumeMin;
    fMax = fVolumeMax;
}

double clAudioEngine::SetVolume(double dVolume)
{
    return dVolume;
}

void clAudioEngine::PrepareQueue()
{
    if (iDirection == iDirInput || bLowDelay.load())
    {
        ClearQueue();
        return;
    }
    // The device starts on a full queue of silence.
    if (UsesSDMQueue())
        SDMQueue.Fill(ucSilenceSDM);
    else
        PCMQueue.Fill(iSilencePCM);
}

float clAudioEngine::GetQueueFill()
{
    const bool bBytes = UsesSDMQueue();
    const uint64_t uSize = bBytes ? SDMQueue.GetSize() : PCMQueue.GetSize();
    const uint64_t uCount = bBytes ? SDMQueue.GetCount() : PCMQueue.GetCount();
    if (uSize == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(uCount) / static_cast<double>(uSize));
}
