// The device thread: one stream from the set-up device to its clean-up, moving one period at a time
// between the device and the engine's queues, and repairing what a running device can ask for.

#include "alsa/AlsaEngine.h"

#include "lib/LogFile.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
constexpr const char* pszExecute = "virtual clAlsaEngine::Execute";
// A write that ran into an xrun is tried again after the repair, but not forever.
constexpr int iTransferTries = 4;

clString Num(uint64_t u)
{
    return clString().FromUInt(u);
}
} // namespace

// OpenStream() runs on the caller's thread, so a device that refuses throws out of here before any
// device thread exists.
void clAlsaEngine::Start()
{
    // A start after a reinitialisation has no device set up yet; a running thread owns the one it has.
    if (!pStream && !IsRunning())
        OpenStream();
    clAudioEngine::Start();
    // Created last because Execute() expects pStream to be set; without it the thread reports an
    // error and ends.
    Create();
}

// The order matters: the queue is disabled first so that a thread waiting in WaitForDevice() can
// see the stop, then the thread is joined, and only then is the handle it was using closed.
void clAlsaEngine::Stop()
{
    if (IsQueueRunning())
        EnableQueue(false);
    // Also a thread that ended by itself, or whose queue was stopped elsewhere, is joined before its
    // device is closed.
    Wait();
    // Execute() closes the stream on its own way out; this call also covers a device that was set
    // up but whose thread was not started.
    CloseStream();
}

void clAlsaEngine::TryRealtime()
{
    // ORVANE_ALSA_RTPRIO=0 keeps the thread at normal priority.
    const char* p = std::getenv("ORVANE_ALSA_RTPRIO");
    // Unset or empty means 70. Text without a leading number reads as 0 and so also leaves the
    // priority alone, while a value beyond the system's range is clamped: on Linux, where
    // SCHED_FIFO spans 1 to 99, 150 becomes 99.
    const int iWanted = p != nullptr && *p != '\0' ? std::atoi(p) : 70;
    if (iWanted <= 0)
        return;
    sched_param Param{};
    Param.sched_priority =
        std::clamp(iWanted, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int iErr = pthread_setschedparam(pthread_self(), SCHED_FIFO, &Param);
    if (iErr != 0)
        Log('?', clString(" real-time scheduling refused (") + std::strerror(iErr) + "), running without it");
}

// True means "look again", not that a whole period is ready: it is also returned after a repair,
// which may have emptied the buffer. The callers therefore go back and ask the device again.
bool clAlsaEngine::WaitForDevice()
{
    for (;;)
    {
        // Waits at most 1000 ms; 0 is a timeout. The queue is checked only after a timeout, so a
        // stop during a stall is noticed within about a second.
        const int iReady = Alsa().snd_pcm_wait(pStream.get(), 1000);
        if (iReady > 0)
            return true;
        if (iReady < 0)
        {
            Recover(iReady, "snd_pcm_wait()");
            return true;
        }
        // A device that stopped moving must not hold a stream that was stopped.
        if (!IsQueueRunning())
            return false;
        Log('-', " engine stalled...");
    }
}

// Returns only when the stream can go on; every other outcome throws and ends the loop that called
// it. A repair through snd_pcm_prepare() resets the device's buffer, so frames still waiting in it
// are gone.
void clAlsaEngine::Recover(int iError, const char* pszCall)
{
    snd_pcm_t* pPcm = pStream.get();
    if (iError == -EPIPE)
    {
        ++uXruns;
        if (bTrace)
            Log('?', clString(iDirection == iDirInput ? " device overrun (" : " device underrun (") +
                         Num(uXruns) + "), recovered");
        const int iErr = Alsa().snd_pcm_prepare(pPcm);
        if (iErr < 0)
            throw clXAlsaEngine("snd_pcm_prepare()", iErr);
        // A prepared capture device delivers nothing until it is started. Playback is left
        // prepared here, because RenderLoop() has to refill the buffer first.
        if (iDirection == iDirInput && (iError = Alsa().snd_pcm_start(pPcm)) < 0)
            throw clXAlsaEngine("snd_pcm_start()", iError);
        return;
    }
    if (iError == -ESTRPIPE)
    {
        Log(' ', " device suspended, resuming");
        // 50 attempts with 100 ms between them give about 5 seconds. Any result other than -EAGAIN
        // ends the wait early.
        int iErr = -EAGAIN;
        // A resume the device cannot make yet is tried for a few seconds at most.
        for (int i = 0; i < 50 && (iErr = Alsa().snd_pcm_resume(pPcm)) == -EAGAIN; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Reached with an error when resuming is unsupported or took too long; the device is then
        // set going from scratch as after an xrun.
        if (iErr < 0 && (iErr = Alsa().snd_pcm_prepare(pPcm)) < 0)
            throw clXAlsaEngine("snd_pcm_prepare()", iErr);
        // A successful resume continues the running stream, so only a capture device that went
        // through the prepare above needs a start.
        if (iDirection == iDirInput && Alsa().snd_pcm_state(pPcm) == SND_PCM_STATE_PREPARED &&
            (iErr = Alsa().snd_pcm_start(pPcm)) < 0)
            throw clXAlsaEngine("snd_pcm_start()", iErr);
        return;
    }
    throw clXAlsaEngine(clString(pszCall), iError);
}

// Chooses the queue by stream type: PCM samples, DoP words in 32-bit samples, or raw SDM bytes.
// The buffer layout this produces is the one RenderToDevice() reads, so the conditions in both
// must stay in step.
bool clAlsaEngine::PullPeriod(size_t nFrames, void* pBuffer)
{
    // With ucDualWire at 1 each device frame takes two stream samples per channel, so a period of
    // 1024 device frames pulls 2048.
    const size_t sizeStream = nFrames << ucDualWire;
    if (!bSDM)
        return PullPCMOutput(static_cast<int*>(pBuffer), sizeStream);
    if (iPackSDM == 1)
        return ucDualWire != 0 ? PullDoP2(static_cast<int*>(pBuffer), sizeStream)
                               : PullDoP(static_cast<int*>(pBuffer), sizeStream);
    // Native DSD is counted in bytes per channel: 1024 frames of a 4-byte container are 4096
    // bytes.
    return PullSDMOutput(static_cast<unsigned char*>(pBuffer), nFrames * Active.Container.uBytes);
}

// The capture mirror of PullPeriod(). It reads the whole period from the stream buffer, so it must
// follow a TransferIn() that returned 0.
bool clAlsaEngine::PushPeriod(size_t nFrames)
{
    void* pBuffer = StreamBuffer.GetBuffer();
    const size_t sizeStream = nFrames << ucDualWire;
    if (!bSDM)
        return PushPCMInput(static_cast<const int*>(pBuffer), sizeStream);
    if (iPackSDM == 1)
        return ucDualWire != 0 ? PushDetectDoP2(static_cast<const int*>(pBuffer), sizeStream)
                               : PushDetectDoP(static_cast<const int*>(pBuffer), sizeStream);
    return PushSDMInput(static_cast<const unsigned char*>(pBuffer), nFrames * Active.Container.uBytes);
}

// nOffset counts device frames into the stream buffer, while pDest already points at the frame to
// write. For native DSD in 4-byte containers on 2 channels, frame 10 starts at byte 80; otherwise
// a frame is uDeviceChannels 32-bit samples.
void clAlsaEngine::RenderToDevice(uint8_t* pDest, size_t nOffset, size_t nFrames) noexcept
{
    if (bSDM && iPackSDM != 1)
        AlsaPackDSD(Active.Container,
                    static_cast<const uint8_t*>(StreamBuffer.GetBuffer()) +
                        nOffset * Active.Container.uBytes * uStreamChannels,
                    uStreamChannels, pDest, nFrames);
    else
        AlsaRenderPCM(Active.Container,
                      static_cast<const int32_t*>(StreamBuffer.GetBuffer()) + nOffset * uDeviceChannels,
                      uStreamChannels, 1u << ucDualWire, pDest, nFrames);
}

void clAlsaEngine::CaptureFromDevice(const uint8_t* pSrc, size_t nOffset, size_t nFrames) noexcept
{
    if (bSDM && iPackSDM != 1)
        AlsaUnpackDSD(Active.Container, pSrc, nFrames,
                      static_cast<uint8_t*>(StreamBuffer.GetBuffer()) +
                          nOffset * Active.Container.uBytes * uStreamChannels,
                      uStreamChannels);
    else
        AlsaCapturePCM(Active.Container, pSrc, nFrames,
                       static_cast<int32_t*>(StreamBuffer.GetBuffer()) + nOffset * uDeviceChannels,
                       uStreamChannels, 1u << ucDualWire);
}

// nDone belongs to the caller so that progress survives an error. If 400 of 1024 frames went out
// before an xrun, the next call sends the remaining 624. A return of 0 can also mean the stream
// was stopped during a stall, with nDone still short of nFrames.
int clAlsaEngine::TransferOut(size_t nFrames, size_t& nDone)
{
    snd_pcm_t* pPcm = pStream.get();
    if (!bMmap)
    {
        uint8_t* pDevice = static_cast<uint8_t*>(DeviceBuffer.GetBuffer());
        // Converted once per period: a retry with nDone above 0 finds the device frames still in
        // DeviceBuffer.
        if (nDone == 0)
            RenderToDevice(pDevice, 0, nFrames);
        while (nDone < nFrames)
        {
            const snd_pcm_sframes_t n =
                Alsa().snd_pcm_writei(pPcm, pDevice + nDone * sizeDeviceFrameBytes, nFrames - nDone);
            if (n == -EAGAIN)
            {
                if (!WaitForDevice())
                    return 0;
                continue;
            }
            if (n < 0)
                return static_cast<int>(n);
            nDone += static_cast<size_t>(n);
        }
        return 0;
    }
    while (nDone < nFrames)
    {
        const snd_pcm_channel_area_t* pAreas = nullptr;
        snd_pcm_uframes_t uOffset = 0;
        snd_pcm_uframes_t uFrames = nFrames - nDone;
        // uFrames comes back cut to what is free and contiguous. With a 4096-frame buffer, a
        // 1024-frame period at offset 3584 gets 512 frames here and the other 512 from offset 0 on
        // the next pass.
        int iErr = Alsa().snd_pcm_mmap_begin(pPcm, &pAreas, &uOffset, &uFrames);
        if (iErr < 0)
            return iErr;
        if (uFrames == 0)
        {
            if (!WaitForDevice())
                return 0;
            continue;
        }
        RenderToDevice(AreaAt(pAreas, uOffset), nDone, uFrames);
        const snd_pcm_sframes_t nCommitted = Alsa().snd_pcm_mmap_commit(pPcm, uOffset, uFrames);
        if (nCommitted < 0)
            return static_cast<int>(nCommitted);
        // A short commit is reported as an xrun so that the caller repairs the device. nDone is
        // not advanced, so this piece is rendered again afterwards.
        if (static_cast<snd_pcm_uframes_t>(nCommitted) != uFrames)
            return -EPIPE;
        nDone += uFrames;
    }
    return 0;
}

// Takes exactly one period from the queue on every path, and leaves nDone at 0 when the direct
// commit fails, so the retry sends the whole period.
int clAlsaEngine::PullDirect(bool& bPulled, size_t& nDone)
{
    snd_pcm_t* pPcm = pStream.get();
    const snd_pcm_channel_area_t* pAreas = nullptr;
    snd_pcm_uframes_t uOffset = 0;
    snd_pcm_uframes_t uFrames = uPeriodFrames;
    const int iErr = Alsa().snd_pcm_mmap_begin(pPcm, &pAreas, &uOffset, &uFrames);
    if (iErr < 0 || uFrames < uPeriodFrames)
    {
        // The period wraps at the end of the device's buffer: through the stream buffer.
        bPulled = PullPeriod(uPeriodFrames, StreamBuffer.GetBuffer());
        return iErr < 0 ? iErr : TransferOut(uPeriodFrames, nDone);
    }
    int32_t* piDest = reinterpret_cast<int32_t*>(AreaAt(pAreas, uOffset));
    bPulled = PullPeriod(uPeriodFrames, piDest);
    // Committed even when the pull reported the end of the stream; RenderLoop() acts on bPulled
    // afterwards.
    const snd_pcm_sframes_t nCommitted = Alsa().snd_pcm_mmap_commit(pPcm, uOffset, uPeriodFrames);
    if (nCommitted == static_cast<snd_pcm_sframes_t>(uPeriodFrames))
    {
        nDone = uPeriodFrames;
        return 0;
    }
    // Kept for the retry after the repair: the device's buffer is reset by it.
    std::memcpy(StreamBuffer.GetBuffer(), piDest, uPeriodFrames * sizeDeviceFrameBytes);
    // The copied samples need no conversion back: the direct path is taken only when device frames
    // and stream samples have the same layout.
    return nCommitted < 0 ? static_cast<int>(nCommitted) : -EPIPE;
}

// ALSA gives first and step in bits. Channel 0's area stands for the whole interleaved frame: with
// two 32-bit channels the step is 64 bits, so frame 100 lies 800 bytes in.
uint8_t* clAlsaEngine::AreaAt(const snd_pcm_channel_area_t* pAreas, snd_pcm_uframes_t uOffset)
{
    return static_cast<uint8_t*>(pAreas[0].addr) + pAreas[0].first / 8 + uOffset * (pAreas[0].step / 8);
}

// nDone is local here, so an error drops the part of the period already read and the next call
// collects a full one.
int clAlsaEngine::TransferIn(size_t nFrames)
{
    snd_pcm_t* pPcm = pStream.get();
    size_t nDone = 0;
    if (!bMmap)
    {
        uint8_t* pDevice = static_cast<uint8_t*>(DeviceBuffer.GetBuffer());
        while (nDone < nFrames)
        {
            const snd_pcm_sframes_t n =
                Alsa().snd_pcm_readi(pPcm, pDevice + nDone * sizeDeviceFrameBytes, nFrames - nDone);
            if (n == -EAGAIN)
            {
                // Unlike TransferOut(), a stop needs its own code, because an incomplete period
                // must not be pushed to the queue.
                if (!WaitForDevice())
                    return -EAGAIN;
                continue;
            }
            if (n < 0)
                return static_cast<int>(n);
            nDone += static_cast<size_t>(n);
        }
        CaptureFromDevice(pDevice, 0, nFrames);
        return 0;
    }
    while (nDone < nFrames)
    {
        const snd_pcm_channel_area_t* pAreas = nullptr;
        snd_pcm_uframes_t uOffset = 0;
        snd_pcm_uframes_t uFrames = nFrames - nDone;
        int iErr = Alsa().snd_pcm_mmap_begin(pPcm, &pAreas, &uOffset, &uFrames);
        if (iErr < 0)
            return iErr;
        if (uFrames == 0)
        {
            if (!WaitForDevice())
                return -EAGAIN;
            continue;
        }
        const uint8_t* pSrc = static_cast<const uint8_t*>(pAreas[0].addr) + pAreas[0].first / 8 +
                              uOffset * (pAreas[0].step / 8);
        // Copied out before the commit, which hands these frames back to the device to be
        // overwritten.
        CaptureFromDevice(pSrc, nDone, uFrames);
        const snd_pcm_sframes_t nCommitted = Alsa().snd_pcm_mmap_commit(pPcm, uOffset, uFrames);
        if (nCommitted < 0)
            return static_cast<int>(nCommitted);
        if (static_cast<snd_pcm_uframes_t>(nCommitted) != uFrames)
            return -EPIPE;
        nDone += uFrames;
    }
    return 0;
}

// Each pass waits until a whole period fits, pulls one from the queue and sends it. Pulling only
// then keeps the wait for room ahead of taking data from the queue.
void clAlsaEngine::RenderLoop()
{
    snd_pcm_t* pPcm = pStream.get();
    // 32-bit samples (PCM or DoP words) in the machine's order go from the queue straight into the device's
    // buffer.
    const bool bDirect =
        bMmap && (!bSDM || iPackSDM == 1) && AlsaIsNative32(Active.Container, 1u << ucDualWire);
    for (;;)
    {
        const snd_pcm_sframes_t nAvail = Alsa().snd_pcm_avail_update(pPcm);
        if (nAvail < 0)
        {
            Recover(static_cast<int>(nAvail), "snd_pcm_avail_update()");
            continue;
        }
        if (static_cast<snd_pcm_uframes_t>(nAvail) < uPeriodFrames)
        {
            // A buffer that is no whole number of periods never reaches its start threshold by itself.
            if (Alsa().snd_pcm_state(pPcm) == SND_PCM_STATE_PREPARED)
            {
                // With a 1000-frame buffer and 300-frame periods, three periods leave 100 frames
                // free and playback starts here. Mmap playback depends on this too, since
                // snd_pcm_mmap_commit() does not start the device.
                const int iErr = Alsa().snd_pcm_start(pPcm);
                if (iErr < 0)
                    Recover(iErr, "snd_pcm_start()");
                continue;
            }
            if (!WaitForDevice())
                return;
            continue;
        }
        bool bPulled = true;
        size_t nDone = 0;
        int iErr = 0;
        if (bDirect)
            iErr = PullDirect(bPulled, nDone);
        else
        {
            bPulled = PullPeriod(uPeriodFrames, StreamBuffer.GetBuffer());
            iErr = TransferOut(uPeriodFrames, nDone);
        }
        // A repaired xrun goes on with the frames of the period that did not reach the device.
        for (int i = 1; iErr < 0 && i < iTransferTries; ++i)
        {
            Recover(iErr, bMmap ? "snd_pcm_mmap_commit()" : "snd_pcm_writei()");
            iErr = TransferOut(uPeriodFrames, nDone);
        }
        // After the first try and three repeats, -EPIPE is passed on as -EIO, which Recover() does
        // not repair but throws, so a device that keeps failing ends the stream.
        if (iErr < 0)
            Recover(iErr == -EPIPE ? -EIO : iErr, bMmap ? "snd_pcm_mmap_commit()" : "snd_pcm_writei()");
        // Tested after the transfer, so the buffer filled by the last pull is still handed to the
        // device.
        if (!bPulled)
            return;
    }
}

void clAlsaEngine::CaptureLoop()
{
    snd_pcm_t* pPcm = pStream.get();
    // Needed because the loop reads only once a full period is available, and a device that is not
    // running would not gather one.
    int iErr = Alsa().snd_pcm_start(pPcm);
    if (iErr < 0)
        throw clXAlsaEngine("snd_pcm_start()", iErr);
    for (;;)
    {
        const snd_pcm_sframes_t nAvail = Alsa().snd_pcm_avail_update(pPcm);
        if (nAvail < 0)
        {
            Recover(static_cast<int>(nAvail), "snd_pcm_avail_update()");
            continue;
        }
        if (static_cast<snd_pcm_uframes_t>(nAvail) < uPeriodFrames)
        {
            if (!WaitForDevice())
                return;
            continue;
        }
        iErr = TransferIn(uPeriodFrames);
        if (iErr == -EAGAIN)
            return;
        if (iErr < 0)
        {
            // The damaged period is not pushed; after the repair the loop waits for a fresh one.
            Recover(iErr, bMmap ? "snd_pcm_mmap_commit()" : "snd_pcm_readi()");
            continue;
        }
        if (!PushPeriod(uPeriodFrames))
            return;
    }
}

// Exceptions end here instead of leaving the thread, and the result is 0 in either case, so a
// failure shows only through ReportError(). The clean-up has its own try block and runs after a
// normal end as well as after an error.
uint32_t clAlsaEngine::Execute(void*)
{
    Log('+', " engine running...");
    try
    {
        if (!pStream)
            throw clXAlsaEngine("no device set up");
        TryRealtime();
        WaitForTrigger();
        Log(' ', clString(" engine starting at: ") + Num(GetSampleRate()));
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
    try
    {
        // Stops the device at once and discards what is still in its buffer, rather than waiting
        // for it to play out.
        if (pStream)
            Alsa().snd_pcm_drop(pStream.get());
        CloseStream();
        if (bTrace && uXruns != 0)
            Log(' ', clString(" device xruns recovered: ") + Num(uXruns));
        Log(' ', " engine uninitialized");
        Log('-', " engine stopped");
    }
    catch (...)
    {
        // Only the log lines can throw here; the device is closed all the same.
    }
    return 0;
}
