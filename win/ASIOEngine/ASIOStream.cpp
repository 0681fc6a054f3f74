// The ASIO stream: start with the buffer-size choice and buffer creation, the driver callbacks on the
// driver's thread, and stop.

#include "win/ASIOEngine/ASIOEngine.h"

#include "lib/DateTime.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "platform/Handle.h"
#include "platform/MMTimer.h"
#include "win/ASIOEngine/ASIODriverList.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace
{
clString Decimal(int64_t iValue)
{
    clString str;
    str.FromInt(iValue);
    return str;
}

clString Real(double dValue)
{
    clString str;
    str.FromReal(dValue);
    return str;
}

// Milliseconds for the whole wait, however often the waiting thread wakes in between.
constexpr uint32_t uTriggerTimeout = 10000;
} // namespace

// The queue is enabled before the driver starts, because the first half that is moved already
// pushes to it or pulls from it. If StartAudioClient throws, nothing is undone here; Stop does
// that step by step from the flags set so far.
void clASIOEngine::Start()
{
    // A stream whose driver stopped calling back still has its buffers: end it first.
    if (bBuffersCreated.load())
        Stop();
    ResetMeasurement();
    EnableQueue(true);
    StartAudioClient();
    Log('+', clString(" engine running at: ") + Decimal(uDeviceRate));
}

// The order matters: rate and channels first, then the buffer size, then the tables the callbacks
// read, then the callbacks and the driver's buffers, and the start last. From ASIOCreateBuffers
// on, the driver may call in from its own thread, so whatever a callback reads has to be set by
// then, or be guarded by bBuffersCreated or bStarted.
void clASIOEngine::StartAudioClient()
{
    // A finer system timer for the sleeps and for timeGetTime. The flag tells Stop whether there
    // is a period to end; without the finer timer the stream still runs.
    if (timeBeginPeriod(1) == TIMERR_NOERROR)
        bTimerRaised = true;
    else
        Log('#', " unable to increase timer precision!");

    ASIOSampleRate dDriverRate = 0.0;
    // The loaded flag is tested first, so that no ASIO call is made without a driver.
    if (!bDriverLoaded || ASIOGetSampleRate(&dDriverRate) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOGetSampleRate()");
    // The fraction is cut off before comparing, so 44100.4 matches 44100. A mismatch is only
    // logged, and the buffer size below is still worked out from uDeviceRate.
    if (static_cast<uint32_t>(dDriverRate) != uDeviceRate)
        Log(' ', clString(" warning: sample rate mismatch ") + Real(dDriverRate) + " vs " +
                     Decimal(GetSampleRate()));

    // Has to run on each start: FreeStreamBuffers emptied the channel information at the last
    // stop, and the type lookup below indexes it by channel number.
    DiscoverChannels("clASIOEngine::StartAudioClient()");
    const int32_t iChannels = iDirection == iDirInput ? iInputChannels : iOutputChannels;

    long iMin = 0;
    long iMax = 0;
    long iGranularity = 0;
    if (ASIOGetBufferSize(&iMin, &iMax, &iPreferredSize, &iGranularity) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOGetBufferSize()");
    Log(' ', clString(" buffer sizes: ") + Decimal(iMin) + "/" + Decimal(iPreferredSize) + "/" +
                 Decimal(iMax) + " granularity: " + Decimal(iGranularity));

    // This also ends the start for a direction without channels, since offset 0 is not below a
    // count of 0.
    if (iChannelOffset >= iChannels)
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): channel offset too high");

    if (iPeriod < 0)
        Log(' ', " using minimum buffer size");
    else if (iPeriod == 0)
        Log(' ', " using ASIO default buffer size");
    iBufferSize = ChooseBufferSize(iPeriod, uDeviceRate, iMin, iMax, iPreferredSize, iGranularity);
    Log(' ', clString(" using ASIO buffer size: ") + Decimal(iBufferSize));

    // With the map every channel of the direction gets a buffer; without it, the stream's channels
    // from the offset on, as many as there are.
    const int32_t iCount =
        bUseMap ? iChannels : std::min(static_cast<int32_t>(uStreamChannels), iChannels - iChannelOffset);
    // Without the map, 2 stream channels at offset 6 of 8 device channels get min(2, 2) = 2
    // buffers; at offset 7 they get min(2, 1) = 1, and the second stream channel stays without
    // one.
    iStreamChannelCount = std::max(iCount, 0);
    const size_t sizeBuffers = static_cast<size_t>(iStreamChannelCount);
    vecBufferInfos.assign(sizeBuffers, ASIOBufferInfo{});
    vecBufferTypes.assign(sizeBuffers, ASIOSTInt32LSB);
    for (size_t j = 0; j < sizeBuffers; ++j)
    {
        ASIOBufferInfo& Info = vecBufferInfos[j];
        Info.isInput = iDirection == iDirInput ? ASIOTrue : ASIOFalse;
        // With the map, buffer index and driver channel number are the same, which is why a map
        // entry can serve as a buffer index below. Without it, buffer 0 is the channel at the
        // offset.
        Info.channelNum = static_cast<int32_t>(j) + (bUseMap ? 0 : iChannelOffset);
        Info.buffers[0] = Info.buffers[1] = nullptr;
        // Copied per buffer, so that MoveHalf finds the type by buffer index and needs no channel
        // number.
        vecBufferTypes[j] = vecChannelInfos[static_cast<size_t>(Info.channelNum)].type;
    }

    // Stream channel -> buffer. A map entry that names no buffer is not used: that stream channel is
    // silent on output and dropped on capture. The map covers the first 8 stream channels.
    vecStreamBuffer.assign(uStreamChannels, -1);
    vecBufferUsed.assign(sizeBuffers, 0);
    for (size_t i = 0; i < uStreamChannels; ++i)
    {
        int32_t iBuffer = -1;
        if (bUseMap)
        {
            // The map is also cut to the number of buffers: on a 2-channel device only stream
            // channels 0 and 1 are looked up. There the entries 1, 0 swap left and right, and an
            // entry of 5 fails the range check below and leaves its channel at -1.
            if (i < sizeChannelMap && i < sizeBuffers)
                iBuffer = aiChannelMap[i];
        }
        else if (i < sizeBuffers)
            iBuffer = static_cast<int32_t>(i);
        if (iBuffer < 0 || iBuffer >= iStreamChannelCount)
            continue;
        vecStreamBuffer[i] = iBuffer;
        // Two stream channels may name the same buffer. On output the one with the higher number
        // is then heard, as MoveChannels writes them in ascending order.
        vecBufferUsed[static_cast<size_t>(iBuffer)] = 1;
    }

    // With a packing of 1 the one-bit data travels inside PCM frames (DoP), so such a stream takes
    // the PCM path with its 32-bit buffers.
    bNativeDSD = bSDM && iPackSDM != 1;
    const size_t sizeFrames = static_cast<size_t>(std::max(iBufferSize, 0));
    if (bNativeDSD)
    {
        // NER8 holds one sample per byte, so its buffer size always counts samples.
        const bool bNER8 = sizeBuffers != 0 && vecBufferTypes[0] == ASIOSTDSDInt8NER8;
        // Engine bytes per channel and half. A buffer size of 512 gives 64 bytes for NER8 or a
        // divider of 8, and 512 bytes for a divider of 1.
        sizeDSDBytes = sizeFrames / static_cast<size_t>(bNER8 ? 8 : iDSDDivider);
    }
    else
        sizeDSDBytes = 0;

    // The structure is a member and not a local, because a driver may go on using the pointer for
    // as long as its buffers exist.
    Callbacks.bufferSwitch = ASIOEngine_buffer_switch;
    Callbacks.sampleRateDidChange = ASIOEngine_samplerate_change;
    Callbacks.asioMessage = ASIOEngine_message;
    Callbacks.bufferSwitchTimeInfo = ASIOEngine_buffer_switch_timeinfo;
    uPosition = 0;
    // The counters are reset before the buffers are created, since a callback could otherwise
    // count first and have its count wiped.
    bStreamActive = false;
    uStoppedSwitches = 0;
    uSwitches = 0;
    uSwitchesSeen = 0;
    dSwitchSeenTime = DateTime_HighResNow();
    TimeInfo = ASIOTime{};
    // Set before the buffers are created: drivers may send messages from inside ASIOCreateBuffers,
    // and without a current engine the static callback would answer each of them with 0.
    clASIODriverList::SetCurrentEngine(this);
    if (ASIOCreateBuffers(vecBufferInfos.data(), iStreamChannelCount, iBufferSize, &Callbacks) != ASE_OK)
    {
        // Whatever a failed call left in the pointers must not be used. bBuffersCreated is still
        // false here, so Stop will not dispose of buffers either.
        for (ASIOBufferInfo& Info : vecBufferInfos)
            Info.buffers[0] = Info.buffers[1] = nullptr;
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOCreateBuffers()");
    }
    // Set before the steps below that can still throw, so that Stop gives the driver's buffers
    // back after a failed start.
    bBuffersCreated = true;

    if (ASIOGetLatencies(&iInputLatency, &iOutputLatency) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOGetLatencies()");
    Log(' ', clString(" latencies: ") + Decimal(iInputLatency) + "/" + Decimal(iOutputLatency));
    // Fits the 0 that AsioMessage gives for time code support. The result is ignored because
    // nothing below depends on it.
    ASIOFuture(kAsioDisableTimeCodeRead, nullptr);

    try
    {
        if (bNativeDSD)
        {
            InterleavedBuffer.SetSizeZeroed(static_cast<int64_t>(sizeDSDBytes * uStreamChannels));
            ChannelBuffer.SetSizeZeroed(static_cast<int64_t>(sizeDSDBytes));
        }
        else
        {
            // Sizes in bytes: 512 frames of 2 channels need 512 * 2 * 4 = 4096 for the interleaved
            // buffer and 512 * 4 = 2048 for the single channel.
            InterleavedBuffer.SetSizeZeroed(static_cast<int64_t>(sizeFrames * uStreamChannels * sizeof(int)));
            ChannelBuffer.SetSizeZeroed(static_cast<int64_t>(sizeFrames * sizeof(int)));
        }
    }
    catch (const std::exception& e)
    {
        // An allocation failure is passed on as the engine's own exception type, so callers have
        // one type to expect from a failed driver set-up.
        throw clXASIOEngine(clString("clASIOEngine::StartAudioClient(): ") + e.what());
    }
    // Locked after the sizing and before the start, so that the driver's thread does not wait for
    // a page to be read in.
    InterleavedBuffer.LockPages();
    ChannelBuffer.LockPages();

    // This first call asks whether the driver supports the notification; only then does
    // BufferSwitch send it after each half.
    bOutputReady = ASIOOutputReady() == ASE_OK;
    Log(' ', bOutputReady ? " using ASIO output ready notifications"
                          : " not using ASIO output ready notifications");

    WaitForTriggerAndStart();

    Log(' ', clString(" engine started at ") + Real(dDriverRate / 1000.0) + " kHz, " +
                 Decimal(iStreamChannelCount) + " channels, " + Decimal(iBufferSize) + " sample buffer (" +
                 Decimal(uStreamChannels) + " channels)");
}

// There are two ways to start: at once, with pauses around ASIOStart, or on the trigger, without
// them. Both set bStarted after ASIOStart has succeeded, and from then on BufferSwitch moves data.
void clASIOEngine::WaitForTriggerAndStart()
{
    if (!bWaitForTrigger.load())
    {
        Sleep(250);
        if (ASIOStart() != ASE_OK)
            throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOStart()");
        // Until started is set the buffer switch moves nothing, so the queue is not drained while
        // the driver settles.
        Sleep(250);
        bStarted = true;
        ReportStoppedSwitches();
        return;
    }
    // Locked before the flag is tested, so that a trigger cannot slip in between the test and the
    // wait and go unnoticed.
    clSafeMutex Guard(EngineMutex);
    Guard.Lock();
    Log('*', " waiting for trigger");
    // Trigger clears the flag before it wakes the waiters under this mutex, so a flag seen clear
    // here means the trigger has come.
    const uint32_t uStartMs = timeGetTime();
    while (bWaitForTrigger.load())
    {
        // The unsigned difference stays right when timeGetTime wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 32 ms.
        const uint32_t uElapsed = timeGetTime() - uStartMs;
        // Each round waits for the rest of the time: after a wake-up at 4000 ms with the flag
        // still set, 6000 ms remain. Testing the elapsed time first keeps that subtraction from
        // going below zero. If the wait times out just as the flag clears, it counts as triggered.
        if (uElapsed >= uTriggerTimeout ||
            (!TriggerCond.Wait(EngineMutex, uTriggerTimeout - uElapsed) && bWaitForTrigger.load()))
            throw clXAudioEngine("clASIOEngine::StartAudioClient(): trigger timeout");
    }
    // No settling pause on this path, so that the data follows the trigger without delay.
    if (ASIOStart() != ASE_OK)
        throw clXASIOEngine("clASIOEngine::StartAudioClient(): ASIOStart()");
    bStarted = true;
    ReportStoppedSwitches();
}

void clASIOEngine::ReportStoppedSwitches()
{
    // Reading and zeroing in one step neither loses nor repeats a switch counted meanwhile by the
    // driver's thread. A count of 3 is logged as one call and "(2 more)".
    const uint32_t uCount = uStoppedSwitches.exchange(0);
    if (uCount == 0)
        return;
    clString strLine = " buffer switch called while stopped!";
    if (uCount > 1)
        strLine += clString(" (") + Decimal(uCount - 1) + " more)";
    Log('#', strLine);
}

// A channel beyond the table made at start counts as unmapped, so the callback cannot read past
// its end.
int32_t clASIOEngine::StreamBuffer(size_t sizeChannel) const
{
    return sizeChannel < vecStreamBuffer.size() ? vecStreamBuffer[sizeChannel] : -1;
}

// T is int for PCM and unsigned char for one-bit data, and sizeUnits counts T per channel. Sample
// k of channel i lies at k * channels + i, so with 2 channels sample 3 of channel 1 is at index 7.
template <class T, class C> void clASIOEngine::MoveChannels(size_t sizeUnits, T Silence, C&& fnConvert)
{
    const size_t sizeChannels = uStreamChannels;
    T* pInterleaved = static_cast<T*>(InterleavedBuffer.GetBuffer());
    T* pChannel = static_cast<T*>(ChannelBuffer.GetBuffer());
    if (iDirection == iDirInput)
    {
        for (size_t i = 0; i < sizeChannels; ++i)
        {
            const int32_t iBuffer = StreamBuffer(i);
            if (iBuffer >= 0)
                fnConvert(static_cast<size_t>(iBuffer), true, pChannel);
            // An unmapped channel has its column written with silence too; otherwise it would
            // repeat what an earlier half left there.
            for (size_t k = 0; k < sizeUnits; ++k)
                pInterleaved[k * sizeChannels + i] = iBuffer >= 0 ? pChannel[k] : Silence;
        }
        return;
    }
    for (size_t i = 0; i < sizeChannels; ++i)
    {
        const int32_t iBuffer = StreamBuffer(i);
        if (iBuffer < 0)
            continue;
        for (size_t k = 0; k < sizeUnits; ++k)
            pChannel[k] = pInterleaved[k * sizeChannels + i];
        fnConvert(static_cast<size_t>(iBuffer), false, pChannel);
    }
    // Buffers no stream channel writes play silence, not what the driver left in them.
    for (size_t j = 0; j < vecBufferUsed.size(); ++j)
    {
        // This happens with the map, where every device channel has a buffer: 2 stream channels on
        // an 8-channel device leave at least 6 buffers to silence. Without the map each buffer has
        // its stream channel.
        if (vecBufferUsed[j] != 0)
            continue;
        std::fill(pChannel, pChannel + sizeUnits, Silence);
        fnConvert(j, false, pChannel);
    }
}

// Capture converts first and then pushes; playback pulls first and then converts. The result of
// the queue call goes to bStreamActive, which Stop polls to see when the stream has run out.
void clASIOEngine::MoveHalf(int32_t iIndex)
{
    const bool bInput = iDirection == iDirInput;
    if (!bNativeDSD)
    {
        const size_t sizeFrames = static_cast<size_t>(iBufferSize);
        int* piInterleaved = static_cast<int*>(InterleavedBuffer.GetBuffer());
        auto Convert = [&](size_t sizeBuffer, bool bToEngine, int* piChannel)
        {
            // The index picks the half of the driver's double buffer that belongs to the engine
            // during this call.
            ConvertSamples(vecBufferTypes[sizeBuffer], bToEngine, vecBufferInfos[sizeBuffer].buffers[iIndex],
                           piChannel, sizeFrames);
        };
        if (bInput)
        {
            MoveChannels(sizeFrames, iSilencePCM, Convert);
            bStreamActive = iPackSDM == 1 ? PushDetectDoP(piInterleaved, sizeFrames)
                                          : PushPCMInput(piInterleaved, sizeFrames);
            return;
        }
        // On this path bSDM means DoP, as any other packing would have made the stream native at
        // the start.
        const bool bPulled =
            bSDM ? PullDoP(piInterleaved, sizeFrames) : PullPCMOutput(piInterleaved, sizeFrames);
        // Converted whether or not the pull delivered, because the driver plays this half in any
        // case. The active flag follows afterwards, so that Stop does not see the end before the
        // last half is written.
        MoveChannels(sizeFrames, iSilencePCM, Convert);
        bStreamActive = bPulled;
        return;
    }

    const size_t sizeBytes = sizeDSDBytes;
    unsigned char* pucInterleaved = static_cast<unsigned char*>(InterleavedBuffer.GetBuffer());
    auto Convert = [&](size_t sizeBuffer, bool bToEngine, unsigned char* pucChannel)
    {
        ConvertBits(vecBufferTypes[sizeBuffer], bToEngine, vecBufferInfos[sizeBuffer].buffers[iIndex],
                    pucChannel, sizeBytes);
    };
    if (bInput)
    {
        MoveChannels(sizeBytes, ucSilenceSDM, Convert);
        bStreamActive = PushSDMInput(pucInterleaved, sizeBytes);
        return;
    }
    const bool bPulled = PullSDMOutput(pucInterleaved, sizeBytes);
    MoveChannels(sizeBytes, ucSilenceSDM, Convert);
    bStreamActive = bPulled;
}

// Rate and clock notices come first, then the data, the ready notification and the time
// information. pTime is null when the driver uses the plain callback. An exception from here ends
// in the static callbacks, which log it.
ASIOTime* clASIOEngine::BufferSwitch(ASIOTime* pTime, int32_t iIndex)
{
    // Without buffers the tables used by MoveHalf are empty, so a call that comes too early or too
    // late has to end here.
    if (!bBuffersCreated.load())
    {
        Log('#', " buffer switch called without buffers!");
        return nullptr;
    }
    if (pTime != nullptr)
    {
        TimeInfo = *pTime;
        const AsioTimeInfo& Info = pTime->timeInfo;
        if ((Info.flags & kSampleRateChanged) != 0)
        {
            if (Info.sampleRate != static_cast<double>(uDeviceRate))
                SetPendingRate(static_cast<uint32_t>(Info.sampleRate));
            Log('%',
                clString(" sample rate change flagged: ") + Decimal(static_cast<int64_t>(Info.sampleRate)));
        }
        // A rate of 0 means that the driver gave none. Comparing with the pending rate as well
        // keeps a change from being reported again on each following half.
        if (Info.sampleRate != 0.0 && Info.sampleRate != static_cast<double>(uDeviceRate) &&
            Info.sampleRate != static_cast<double>(uPendingRate.load()))
        {
            SetPendingRate(static_cast<uint32_t>(Info.sampleRate));
            Log('%',
                clString(" sample rate change detected: ") + Decimal(static_cast<int64_t>(Info.sampleRate)));
        }
        if ((Info.flags & kClockSourceChanged) != 0)
            RequestReset();
    }

    if (iDirection == iDirInput)
    {
        ASIOSampleRate dRate = 0.0;
        const ASIOError eRate = ASIOGetSampleRate(&dRate);
        if (eRate == ASE_OK)
        {
            // Rounded rather than cut off, so that a driver reporting 47999.9 is taken to run at
            // 48000.
            const uint32_t uRate = static_cast<uint32_t>(std::lround(dRate));
            if (uRate != uDeviceRate && uRate != uPendingRate.load())
            {
                SetPendingRate(uRate);
                Log('%', clString(" sample rate change detected: ") + Decimal(uRate));
            }
        }
        else if (eRate != ASE_NotPresent && eRate != ASE_NoClock)
            throw clXASIOEngine("clASIOEngine::Execute(): ASIOGetSampleRate()");
    }

    // Drivers call back from ASIOStart on, before the stream is marked started: counted here, and
    // logged once by the starting thread instead of once per half in real time.
    if (!bStarted.load())
        uStoppedSwitches.fetch_add(1);
    else
    {
        MoveHalf(iIndex);
        // Relaxed order is enough: IsDeviceAlive just looks for a changed number and reads no
        // other data on the strength of it.
        uSwitches.fetch_add(1, std::memory_order_relaxed);
    }

    // Sent after the move, as it tells the driver that the output half is filled.
    if (bOutputReady)
        ASIOOutputReady();

    AsioTimeInfo& Out = TimeInfo.timeInfo;
    Out.speed = 1.0;
    // Milliseconds to nanoseconds. 5000 ms become 5000000000, which no longer fits 32 bits, hence
    // the widening before the multiplication and the split into halves.
    Out.systemTime = AsioHalves<ASIOTimeStamp>(static_cast<uint64_t>(timeGetTime()) * 1000000);
    Out.samplePosition = AsioHalves<ASIOSamples>(uPosition);
    Out.sampleRate = static_cast<ASIOSampleRate>(uDeviceRate);
    // Assigned, not added, so that change flags copied from the driver's structure do not go back
    // to it.
    Out.flags = kSystemTimeValid | kSamplePositionValid;
    // Counts halves made before the start as well. With 512 frames the first call reports position
    // 0 and the second 512.
    uPosition += static_cast<uint64_t>(iBufferSize);
    return &TimeInfo;
}

// Called from the connection thread. It compares the count of moved halves with the one seen last
// time; before the start no halves are moved, so silence then says nothing about the driver.
bool clASIOEngine::IsDeviceAlive()
{
    if (!bStarted.load())
        return true;
    const double dNow = DateTime_HighResNow();
    const uint64_t uNow = uSwitches.load(std::memory_order_relaxed);
    if (uNow != uSwitchesSeen)
    {
        uSwitchesSeen = uNow;
        dSwitchSeenTime = dNow;
        return true;
    }
    // A few halves without a callback: a stalled driver still reports its position, one that has
    // stopped or gone does not.
    const double dHalf = uDeviceRate != 0 ? static_cast<double>(iBufferSize) / uDeviceRate : 0.0;
    // 512 frames at 48000 Hz last 10.7 ms, so the 0.1 s minimum applies; 8192 frames last 171 ms
    // and allow about 0.68 s. Once this time is over, each call asks the driver until a new half
    // arrives.
    if (dNow - dSwitchSeenTime < std::max(4.0 * dHalf, 0.1))
        return true;
    ASIOSamples Position{};
    ASIOTimeStamp SystemTime{};
    if (bDriverLoaded && ASIOGetSamplePosition(&Position, &SystemTime) == ASE_OK)
        return true;
    Log('#', " driver stopped calling back");
    return false;
}

void clASIOEngine::SampleRateDidChange(ASIOSampleRate dRate)
{
    Log('#', clString(" sample rate changed: ") + Real(dRate));
}

int32_t clASIOEngine::AsioMessage(int32_t iSelector, int32_t iValue)
{
    switch (iSelector)
    {
    case kAsioSelectorSupported:
        // Relies on the selectors being consecutive numbers. The one for time code lies just past
        // the end and is refused here, in line with its own case below.
        if (iValue >= kAsioSelectorSupported && iValue <= kAsioSupportsTimeInfo)
            return 1;
        Log('%', clString(" unknown selector: ") + Decimal(iValue));
        return 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        Log('%', " reset request");
        // Only noted: the buffers cannot be torn down from inside a call made by the driver that
        // owns them.
        RequestReset();
        return 1;
    case kAsioBufferSizeChange:
        // A fixed period is the host's choice; only a driver-chosen size may follow the driver.
        if (iPeriod != 0)
        {
            Log('%', " buffer size changed, rejected");
            return 0;
        }
        Log('%', " buffer size changed, accepted");
        // The buffers were made at the old size: the next start makes them at the driver's new one.
        RequestReset();
        return 1;
    case kAsioResyncRequest:
        Log('%', " resync request");
        return 1;
    case kAsioLatenciesChanged:
    // Answering 1 for time information makes the driver use the callback that carries it instead
    // of the plain one.
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioSupportsTimeCode:
        return 0;
    default:
        Log('!', clString(" unknown message: ") + Decimal(iSelector));
        return 0;
    }
}

// Static, as the driver passes no object along, hence the process-wide engine. Exceptions stop
// here because they must not unwind through the driver's frames. With no time structure,
// BufferSwitch skips the notices that depend on one.
void clASIOEngine::ASIOEngine_buffer_switch(long iIndex, ASIOBool)
{
    try
    {
        clASIOEngine* pEngine = clASIODriverList::CurrentEngine();
        if (pEngine == nullptr)
            return;
        ASIOSamples Position{};
        ASIOTimeStamp SystemTime{};
        if (ASIOGetSamplePosition(&Position, &SystemTime) == ASE_OK)
        {
            AsioTimeInfo& Info = pEngine->TimeInfo.timeInfo;
            Info.samplePosition = Position;
            Info.systemTime = SystemTime;
            Info.flags |= kSystemTimeValid | kSamplePositionValid;
        }
        pEngine->BufferSwitch(nullptr, iIndex);
    }
    catch (const std::exception& e)
    {
        g_Log.Write('!', clString("ASIOEngine_buffer_switch(): ") + e.what());
    }
    catch (...)
    {
        g_Log.Write('!', "ASIOEngine_buffer_switch(): unknown exception");
    }
}

// The pointer returned is to the engine's own member, so it stays valid after the call.
ASIOTime* clASIOEngine::ASIOEngine_buffer_switch_timeinfo(ASIOTime* pTime, long iIndex, ASIOBool)
{
    try
    {
        clASIOEngine* pEngine = clASIODriverList::CurrentEngine();
        return pEngine != nullptr ? pEngine->BufferSwitch(pTime, iIndex) : nullptr;
    }
    catch (const std::exception& e)
    {
        g_Log.Write('!', clString("ASIOEngine_buffer_switch_timeinfo(): ") + e.what());
    }
    catch (...)
    {
        g_Log.Write('!', "ASIOEngine_buffer_switch_timeinfo(): unknown exception");
    }
    return nullptr;
}

void clASIOEngine::ASIOEngine_samplerate_change(ASIOSampleRate dRate)
{
    try
    {
        if (clASIOEngine* pEngine = clASIODriverList::CurrentEngine(); pEngine != nullptr)
            pEngine->SampleRateDidChange(dRate);
    }
    catch (const std::exception& e)
    {
        g_Log.Write('!', clString("ASIOEngine_samplerate_change(): ") + e.what());
    }
    catch (...)
    {
        g_Log.Write('!', "ASIOEngine_samplerate_change(): unknown exception");
    }
}

// Without an engine, or after an exception, the answer is 0, which drivers read as not supported.
long clASIOEngine::ASIOEngine_message(long iSelector, long iValue, void*, double*)
{
    try
    {
        clASIOEngine* pEngine = clASIODriverList::CurrentEngine();
        return pEngine != nullptr ? pEngine->AsioMessage(iSelector, iValue) : 0;
    }
    catch (const std::exception& e)
    {
        g_Log.Write('!', clString("ASIOEngine_message(): ") + e.what());
    }
    catch (...)
    {
        g_Log.Write('!', "ASIOEngine_message(): unknown exception");
    }
    return 0;
}

// To be called with bBuffersCreated already false, since the callbacks index these tables without
// a lock.
void clASIOEngine::FreeStreamBuffers()
{
    vecBufferInfos.clear();
    vecChannelInfos.clear();
    vecStreamBuffer.clear();
    vecBufferUsed.clear();
    vecBufferTypes.clear();
    InterleavedBuffer.Free();
    ChannelBuffer.Free();
}

// Every step looks at its own flag, so this can follow a failed start or an earlier Stop. The
// order is queue, driver, buffers, timer.
void clASIOEngine::Stop()
{
    if (IsQueueRunning())
    {
        EnableQueue(false);
        // Gives the stream up to 25 * 100 ms = 2.5 s to run out, and ends early once a half
        // reports nothing more to move.
        for (int i = 0; i < 25 && bStreamActive.load(); ++i)
            Sleep(100);
    }
    const bool bWasStarted = bStarted.load();
    // A stream that never started (trigger time-out, failed start) still reports its switches.
    ReportStoppedSwitches();
    if (bWasStarted)
    {
        // A failure is only logged; the buffers and the timer still have to be given back.
        if (!bDriverLoaded || ASIOStop() != ASE_OK)
            Log('!', " ASIOStop()");
        // A callback still under way gets time to finish while its buffers and tables exist.
        Sleep(250);
        bStarted = false;
    }
    if (bBuffersCreated.load())
    {
        if (bDriverLoaded)
            ASIODisposeBuffers();
        bBuffersCreated = false;
        FreeStreamBuffers();
    }
    if (bTimerRaised)
    {
        // The value has to be the one given to timeBeginPeriod.
        timeEndPeriod(1);
        bTimerRaised = false;
    }
    if (bWasStarted)
        Log('-', " engine stopped");
}
