// The sample path of clAudioEngine: connection-side pushes and pulls, device-side transfers with
// their underrun and overrun repair, DoP packing and detection, and the device rate measurement.

#include "audio/AudioEngine.h"

#include "lib/DateTime.h"
#include "lib/DoPWords.h"
#include "lib/Exception.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace
{
// Marker bytes in the top byte of a DoP word: plain DoP alternates the first two per frame, the
// four-phase variant cycles through the last four.
constexpr unsigned char aucMarkers[6] = {0x05, 0xFA, 0x06, 0x06, 0xF9, 0xF9};

inline unsigned char Marker(uint32_t uPhase, bool bFourPhase)
{
    return bFourPhase ? aucMarkers[2 + (uPhase & 3)] : aucMarkers[uPhase & 1];
}

inline uint32_t NextPhase(uint32_t uPhase, bool bFourPhase)
{
    return bFourPhase ? (uPhase + 1) & 3 : (uPhase + 1) & 1;
}

inline unsigned char TopByte(int iSample)
{
    return static_cast<unsigned char>(static_cast<uint32_t>(iSample) >> 24);
}
} // namespace

// Connection side

template <class T, class F>
bool clAudioEngine::PushBlockWith(clSyncQueue<T>& Queue, size_t sizeFrames, bool& bPreFill, F&& fnInsert)
{
    if (sizeFrames == 0)
        return true;
    if (TakeResetRequest())
        return false;
    const bool bLow = bLowDelay.load();
    if (bPreFill)
    {
        EnableQueue(true);
        const bool bInserted = fnInsert(clInsert::Try, 0);
        bPreFill = bInserted;
        if (!bLow)
        {
            // The queue fills before the device runs; the first block that no longer fits starts it.
            if (bInserted)
                return true;
            StartOnDemand();
        }
        else
        {
            // The device starts with the first block, which enters the queue once.
            bPreFill = false;
            StartOnDemand();
            if (bInserted)
                return true;
        }
    }
    const clInsert How = bLow ? clInsert::Hungry : clInsert::Wait;
    return WaitTransfer(Queue, [&](uint32_t uMs) { return fnInsert(How, uMs); });
}

template <class T>
bool clAudioEngine::PushBlock(clSyncQueue<T>& Queue, const T* pElements, size_t sizeFrames, bool& bPreFill)
{
    const size_t sizeElements = sizeFrames * uStreamChannels;
    return PushBlockWith(Queue, sizeFrames, bPreFill,
                         [&](clInsert How, uint32_t uMs)
                         {
                             if (How == clInsert::Try)
                                 return Queue.TryPush(pElements, sizeElements);
                             if (How == clInsert::Wait)
                                 return Queue.Push(pElements, sizeElements, uMs);
                             return Queue.PushWhenHungry(pElements, sizeElements, uMs);
                         });
}

template <class T>
bool clAudioEngine::ReceiveBlock(clSyncQueue<T>& Queue, size_t sizeFrames, bool& bPreFill,
                                 fnBlockWriter fnWrite, void* pContext)
{
    const size_t sizeElements = sizeFrames * uStreamChannels;
    typename clSyncQueue<T>::stPieces Room;
    bool bWritten = false;
    bool bWriteFailed = false;
    // Called again after each short wait: the block is written once, into the first room found,
    // and then only its insert is retried.
    const bool bDone = PushBlockWith(
        Queue, sizeFrames, bPreFill,
        [&](clInsert How, uint32_t uMs)
        {
            if (!bWritten)
            {
                const bool bRoom = How == clInsert::Try ? Queue.TryReserveWrite(sizeElements, Room)
                                   : How == clInsert::Wait
                                       ? Queue.ReserveWrite(sizeElements, uMs, Room)
                                       : Queue.ReserveWriteWhenHungry(sizeElements, uMs, Room);
                if (!bRoom)
                    return false;
                bWritten = true;
                bWriteFailed =
                    !fnWrite(pContext, Room.pFirst, Room.sizeFirst * sizeof(T)) ||
                    (Room.sizeRest != 0 && !fnWrite(pContext, Room.pRest, Room.sizeRest * sizeof(T)));
            }
            if (bWriteFailed)
                return true;
            return Queue.CommitWrite(Room, sizeElements, How == clInsert::Try ? 0 : uMs,
                                     How == clInsert::Hungry);
        });
    return bDone && !bWriteFailed;
}

template <class T> bool clAudioEngine::PullBlock(clSyncQueue<T>& Queue, T* pDest, size_t sizeFrames)
{
    if (sizeFrames == 0)
        return true;
    if (TakeResetRequest())
        return false;
    const size_t sizeElements = sizeFrames * uStreamChannels;
    return WaitTransfer(Queue, [&](uint32_t uMs) { return Queue.Pull(pDest, sizeElements, uMs); });
}

template <class T, class F> bool clAudioEngine::WaitTransfer(clSyncQueue<T>& Queue, F&& fnTransfer)
{
    // Short enough that a device gone quiet ends the transfer within about one host block.
    constexpr uint32_t uCheckMs = 100;
    static_assert(uCheckMs <= uTransferTimeout);
    // The first attempt reads no clock (most transfers succeed at once); a failed one has waited
    // its whole uCheckMs, so the end lies that much less ahead of the time it returned.
    if (fnTransfer(uCheckMs))
        return true;
    const double dEnd = DateTime_HighResNow() + (uTransferTimeout - uCheckMs) / 1000.0;
    for (;;)
    {
        if (!Queue.IsRunning())
            return false;
        if (!IsDeviceAlive())
        {
            EnableQueue(false);
            return false;
        }
        const double dLeft = dEnd - DateTime_HighResNow();
        if (dLeft <= 0.0)
            return false;
        const uint32_t uMs = std::min<uint32_t>(uCheckMs, static_cast<uint32_t>(dLeft * 1000.0) + 1);
        if (fnTransfer(uMs))
            return true;
    }
}

bool clAudioEngine::PushPCM(const int* piSamples, size_t sizeFrames, bool& bPreFill)
{
    return PushBlock(PCMQueue, piSamples, sizeFrames, bPreFill);
}

bool clAudioEngine::PushSDM(const unsigned char* pucBytes, size_t sizeFrames, bool& bPreFill)
{
    return PushBlock(SDMQueue, pucBytes, sizeFrames, bPreFill);
}

bool clAudioEngine::ReceivePCM(size_t sizeFrames, bool& bPreFill, fnBlockWriter fnWrite, void* pContext)
{
    return ReceiveBlock(PCMQueue, sizeFrames, bPreFill, fnWrite, pContext);
}

bool clAudioEngine::ReceiveSDM(size_t sizeFrames, bool& bPreFill, fnBlockWriter fnWrite, void* pContext)
{
    return ReceiveBlock(SDMQueue, sizeFrames, bPreFill, fnWrite, pContext);
}

bool clAudioEngine::PullPCM(int* piDest, size_t sizeFrames)
{
    return PullBlock(PCMQueue, piDest, sizeFrames);
}

bool clAudioEngine::PullSDM(unsigned char* pucDest, size_t sizeFrames)
{
    return PullBlock(SDMQueue, pucDest, sizeFrames);
}

// Device side: never blocks, never allocates once the block size is stable.

template <class T>
bool clAudioEngine::PullOutput(clSyncQueue<T>& Queue, T* pDest, size_t sizeFrames, T Silence,
                               const char* pszUnderrun)
{
    const size_t sizeElements = sizeFrames * uStreamChannels;
    size_t sizeTaken = 0, sizeSilent = 0;
    const int iStatus =
        Queue.DevicePullSome(pDest, sizeElements, bLowDelay.load(), sizeTaken, sizeSilent, &Silence);
    // What the queue still held (the end of a stream) plays before the silence.
    std::fill(pDest + sizeTaken, pDest + sizeElements, Silence);
    return AfterPull(iStatus, sizeFrames, pszUnderrun, sizeof(T) == 1);
}

// Outside low delay the underrun's pull has filled the queue with silence: a whole buffer plays
// before the stream's next samples, so that the producer gets time to catch up.
bool clAudioEngine::AfterPull(int iStatus, size_t sizeFrames, const char* pszUnderrun, bool bSDMFrames)
{
    if (iStatus == 1 && bTrace)
        Log('?', pszUnderrun);
    else if (iStatus == 0 && bLowDelay.load())
        MeasureRate(sizeFrames, bSDMFrames);
    return iStatus != 3;
}

// A DoP stream: the words a connection-side packer would have queued, packed here from the bytes as
// the host sent them. Silence (a Fill, an underrun's rest) stays zero words, as it was in the queue
// of words, and the markers count stream frames only.
bool clAudioEngine::PullDoPStream(int* piDest, size_t sizeFrames)
{
    const size_t sizeChannels = uStreamChannels;
    const size_t sizeFrameBytes = 2 * sizeChannels;
    unsigned char ucNone = ucSilenceSDM;
    unsigned char* pucSDM =
        sizeFrames != 0 && sizeChannels != 0
            ? static_cast<unsigned char*>(SizeScratch(SDMScratch, sizeFrames * sizeFrameBytes))
            : &ucNone;
    size_t sizeTaken = 0, sizeSilent = 0;
    const int iStatus = SDMQueue.DevicePullSome(pucSDM, sizeFrames * sizeFrameBytes, bLowDelay.load(),
                                                sizeTaken, sizeSilent, &ucSilenceSDM);
    const size_t sizeQuiet = sizeFrameBytes != 0 ? sizeSilent / sizeFrameBytes : 0;
    const size_t sizeData = sizeFrameBytes != 0 ? (sizeTaken - sizeSilent) / sizeFrameBytes : 0;
    int* piData = piDest + sizeQuiet * sizeChannels;
    std::fill(piDest, piData, iSilencePCM);
    const uint32_t uPhase = uDoPStreamPhase;
    const uint32_t uEven = (uDoPStream == 1 ? 0x05u : 0x06u) << 24;
    const uint32_t uOdd = (uDoPStream == 1 ? 0xFAu : 0xF9u) << 24;
    const uint32_t uFirst = uPhase & 1 ? uOdd : uEven;
    const uint32_t uSecond = uPhase & 1 ? uEven : uOdd;
    const uint32_t aMarkerBits[4] = {uFirst, uSecond, uFirst, uSecond};
    if (uDoPStream == 1)
        PackDoPWords(pucSDM + sizeSilent, piData, sizeData, sizeChannels, aMarkerBits);
    else
        PackDoPWordsGrouped(pucSDM + sizeSilent, piData, sizeData, sizeChannels, aMarkerBits);
    uDoPStreamPhase = static_cast<uint32_t>((uPhase + sizeData) & 1);
    std::fill(piData + sizeData * sizeChannels, piDest + sizeFrames * sizeChannels, iSilencePCM);
    return AfterPull(iStatus, sizeFrames, " PCM output queue underrun", false);
}

template <class T>
bool clAudioEngine::PushInput(clSyncQueue<T>& Queue, const T* pElements, size_t sizeFrames,
                              const char* pszOverrun)
{
    const int iStatus = Queue.DevicePush(pElements, sizeFrames * uStreamChannels);
    if (iStatus == 2)
    {
        if (bTrace)
            Log('?', pszOverrun);
        // The block is lost and the queue starts over, so the host reads fresh audio.
        Queue.Clear();
    }
    else if (iStatus == 0 && bLowDelay.load())
        MeasureRate(sizeFrames, sizeof(T) == 1);
    return iStatus != 3;
}

bool clAudioEngine::PullSDMOutput(unsigned char* pucDest, size_t sizeFrames)
{
    return PullOutput(SDMQueue, pucDest, sizeFrames, ucSilenceSDM, " SDM output queue underrun");
}

bool clAudioEngine::PullPCMOutput(int* piDest, size_t sizeFrames)
{
    if (IsDoPStream())
        return PullDoPStream(piDest, sizeFrames);
    return PullOutput(PCMQueue, piDest, sizeFrames, iSilencePCM, " PCM output queue underrun");
}

bool clAudioEngine::PushSDMInput(const unsigned char* pucBytes, size_t sizeFrames)
{
    return PushInput(SDMQueue, pucBytes, sizeFrames, " SDM input queue overrun");
}

bool clAudioEngine::PushPCMInput(const int* piSamples, size_t sizeFrames)
{
    return PushInput(PCMQueue, piSamples, sizeFrames, " PCM input queue overrun");
}

void clAudioEngine::MeasureRate(size_t sizeFrames, bool bSDMFrames)
{
    const double dNow = DateTime_HighResNow();
    // The first second after a start is left out: the device is still settling.
    const uint64_t uSecond = bSDMFrames ? uDeviceRate / 8 : uDeviceRate;
    if (uMeasureFrames > uSecond)
    {
        const double dSamples = static_cast<double>(sizeFrames) * (bSDMFrames ? 8.0 : 1.0);
        const double dPeriod = (dNow - dMeasureTime) / dSamples;
        if (dPeriod > DBL_EPSILON)
            dMeasuredRate.store(MedianFilter(1.0 / dPeriod, uMeasureFrames), std::memory_order_relaxed);
    }
    uMeasureFrames += sizeFrames;
    dMeasureTime = dNow;
}

void* clAudioEngine::SizeScratch(clAlignedAlloc& Block, size_t sizeBytes)
{
    if (Block.GetSize() != static_cast<int64_t>(sizeBytes))
    {
        Block.SetSize(static_cast<int64_t>(sizeBytes), 64);
        Block.LockPages();
    }
    return Block.GetBuffer();
}

// DoP

template <bool bFourPhase> bool clAudioEngine::PullDoPI(int* piDest, size_t sizeFrames)
{
    const size_t sizeChannels = uStreamChannels;
    const size_t sizeSDM = 2 * sizeFrames * sizeChannels;
    SizeScratch(PCMScratch, sizeChannels * sizeof(int));
    unsigned char ucNone = ucSilenceSDM;
    unsigned char* pucSDM =
        sizeSDM != 0 ? static_cast<unsigned char*>(SizeScratch(SDMScratch, sizeSDM)) : &ucNone;

    const bool bResult = PullSDMOutput(pucSDM, 2 * sizeFrames);

    uint32_t uPhase = uDoPPhase;
    uint32_t aMarkerBits[4];
    for (uint32_t i = 0; i < 4; i++)
        aMarkerBits[i] = static_cast<uint32_t>(Marker(uPhase + i, bFourPhase)) << 24;
    PackDoPWords(pucSDM, piDest, sizeFrames, sizeChannels, aMarkerBits);
    if (sizeFrames != 0)
        uPhase = static_cast<uint32_t>((uPhase + sizeFrames) & (bFourPhase ? 3 : 1));
    uDoPPhase = uPhase;
    return bResult;
}

bool clAudioEngine::PullDoP(int* piDest, size_t sizeFrames)
{
    return PullDoPI<false>(piDest, sizeFrames);
}

bool clAudioEngine::PullDoP2(int* piDest, size_t sizeFrames)
{
    return PullDoPI<true>(piDest, sizeFrames);
}

template <bool bFourPhase> bool clAudioEngine::PushDetectDoPI(const int* piSamples, size_t sizeFrames)
{
    const size_t sizeChannels = uStreamChannels;
    if (sizeFrames < (bFourPhase ? 2u : 1u) || sizeChannels == 0)
        return false;

    // Re-synchronise when the block does not continue the stored phase.
    uint32_t uPhase = bFourPhase ? uDoPPhase & 3 : uDoPPhase & 1;
    bool bFound = true;
    const unsigned char ucFirst = TopByte(piSamples[0]);
    if (!bFourPhase)
    {
        if (ucFirst != Marker(uPhase, false))
        {
            if (ucFirst == 0x05)
                uPhase = 0;
            else if (ucFirst == 0xFA)
                uPhase = 1;
            else
                bFound = false;
        }
    }
    else
    {
        // Each four-phase marker repeats for two frames, so the first frame alone cannot tell which
        // of the two it is: the second frame decides. Trusting the first alone would, after a slip of
        // one frame, fail every later block whose length is a multiple of four.
        const unsigned char ucSecond = TopByte(piSamples[sizeChannels]);
        if (ucFirst != Marker(uPhase, true) || ucSecond != Marker(uPhase + 1, true))
        {
            if (ucFirst == 0x06)
                uPhase = 0;
            else if (ucFirst == 0xF9)
                uPhase = 2;
            else
                bFound = false;
            if (bFound && ucSecond != ucFirst)
                uPhase++;
        }
    }

    for (size_t k = 0; bFound && k < sizeFrames; k++)
    {
        const unsigned char ucMarker = Marker(uPhase, bFourPhase);
        const int* piFrame = piSamples + k * sizeChannels;
        for (size_t c = 0; c < sizeChannels; c++)
            if (TopByte(piFrame[c]) != ucMarker)
            {
                bFound = false;
                break;
            }
        uPhase = NextPhase(uPhase, bFourPhase);
    }
    if (bFound)
        uDoPPhase = uPhase;
    bDoPDetected = bFound;

    const bool bSDMMode = bSDM;
    if (bDoPDetected != bSDMMode)
        SetPendingRate(bDoPDetected ? uDeviceRate * (bFourPhase ? 32 : 16) : uDeviceRate);

    const size_t sizeWords = sizeFrames * sizeChannels;
    if (!bSDMMode)
    {
        if (!bDoPDetected)
            return PushPCMInput(piSamples, sizeFrames);
        // DoP in PCM mode: silence until the connection has switched the mode.
        int* piZeros = static_cast<int*>(SizeScratch(PCMScratch, sizeWords * sizeof(int)));
        std::memset(piZeros, 0, sizeWords * sizeof(int));
        return PushPCMInput(piZeros, sizeFrames);
    }

    unsigned char* pucSDM = static_cast<unsigned char*>(SizeScratch(SDMScratch, 2 * sizeWords));
    if (!bDoPDetected)
    {
        // No DoP in SDM mode: a block of idle pattern keeps the stream going until the switch.
        std::memset(pucSDM, ucSilenceSDM, 2 * sizeWords);
        return PushSDMInput(pucSDM, 2 * sizeFrames);
    }
    // Both variants and the connection's packers (PackDoP, PackDoP2) place a channel's earlier SDM
    // byte in bits 23-16 of its word and the later one in bits 15-8, frame after frame. So captured
    // frame k gives SDM frames 2k and 2k + 1; for the four-phase variant the two consecutive words
    // of a channel (frames 2j, 2j + 1, which dual wire carries on the two wires of one device
    // frame) give SDM frames 4j to 4j + 3 as: first word 23-16, first 15-8, second 23-16, second
    // 15-8. PackDoP2's even/odd grouping is only how the host lays out its block; it does not reach
    // the words, and the queue holds plain interleaved SDM.
    for (size_t k = 0; k < sizeFrames; k++)
    {
        const int* __restrict piFrame = piSamples + k * sizeChannels;
        unsigned char* __restrict pucEarlier = pucSDM + 2 * k * sizeChannels;
        unsigned char* __restrict pucLater = pucEarlier + sizeChannels;
        for (size_t c = 0; c < sizeChannels; c++)
        {
            const uint32_t uWord = static_cast<uint32_t>(piFrame[c]);
            pucEarlier[c] = static_cast<unsigned char>(uWord >> 16);
            pucLater[c] = static_cast<unsigned char>(uWord >> 8);
        }
    }
    return PushSDMInput(pucSDM, 2 * sizeFrames);
}

bool clAudioEngine::PushDetectDoP(const int* piSamples, size_t sizeFrames)
{
    return PushDetectDoPI<false>(piSamples, sizeFrames);
}

bool clAudioEngine::PushDetectDoP2(const int* piSamples, size_t sizeFrames)
{
    return PushDetectDoPI<true>(piSamples, sizeFrames);
}
