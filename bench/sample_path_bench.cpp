// Device-side operations of the sample path per frame, against memcpy of the same bytes.
//
// The pulls are timed in batches over a ring of 16 blocks that is refilled outside the timed part,
// so the queue's source bytes are as warm as the copy's. Run: build/bench/orvane_bench_audio
//
// Sources (the queue's buffer, the yardstick's ring) start on 4 KiB boundaries, and every destination
// sits half a page and a cache line off one: a destination that matches its source modulo 4 KiB makes
// the CPU's store-to-load check stall every copy (4K aliasing), which slowed the yardstick 3x and
// flattered every ratio.

#include "audio/AudioEngine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr size_t sizeFrames = 512;
constexpr uint32_t uChannels = 2;
constexpr size_t sizeBatch = 16; // blocks per timed batch: the ring holds exactly that many

class clBenchEngine : public clAudioEngine
{
public:
    clBenchEngine(int32_t iDir, bool bSDMMode, size_t sizeRingFrames)
    {
        bTrace = false;
        Initialize(clString(), uChannels, 0, iDir, nullptr);
        SetSDM(bSDMMode);
        // The rate that gives a queue of exactly sizeRingFrames in one second.
        SetSampleRate(static_cast<uint32_t>(bSDMMode ? 8 * sizeRingFrames : sizeRingFrames));
        SetBufferTime(1.0);
        Start();
    }
    bool SetSDM(bool bNewSDM) override
    {
        bSDM = bNewSDM;
        return bSDM;
    }
    // Fills the queue with pushed elements: a Fill would be played out as silence, without reading
    // the queue's memory at all.
    void FillPCM(int iValue) { Load(PCMQueue, iValue); }
    void FillSDM(unsigned char ucValue) { Load(SDMQueue, ucValue); }
    void Empty() { ClearQueue(); }

private:
    template <class T> static void Load(clSyncQueue<T>& Queue, T Value)
    {
        static std::vector<T> vecLoad;
        vecLoad.assign(Queue.GetSize(), Value);
        Queue.Clear();
        Queue.TryPush(vecLoad.data(), vecLoad.size());
    }
};

using Clock = std::chrono::steady_clock;

constexpr size_t sizePage = 4096;
constexpr size_t sizeDestOffset = sizePage / 2 + 64;

// A block of sizeBytes whose start lies sizeOffset bytes past a 4 KiB boundary.
template <class T> class clPlacedBuffer
{
public:
    clPlacedBuffer(size_t sizeCount, size_t sizeOffset, T Value = T())
        : pRaw(static_cast<unsigned char*>(
              std::aligned_alloc(sizePage, RoundUp(sizeCount * sizeof(T) + sizeOffset)))),
          pData(reinterpret_cast<T*>(pRaw.get() + sizeOffset))
    {
        std::fill_n(pData, sizeCount, Value);
    }
    T* data() { return pData; }
    T& operator[](size_t i) { return pData[i]; }

private:
    static size_t RoundUp(size_t sizeBytes) { return (sizeBytes + sizePage - 1) / sizePage * sizePage; }
    struct stFree
    {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, stFree> pRaw;
    T* pData;
};

void SetFrameCounter(benchmark::State& State, size_t sizeFramesPerIteration)
{
    State.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(sizeFramesPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Per iteration: fnPrepare untimed, then fnBlock once per block of the batch, timed. False when a
// block failed.
template <class P, class B> bool TimeBatches(benchmark::State& State, P&& fnPrepare, B&& fnBlock)
{
    bool bOk = true;
    for (auto _ : State)
    {
        fnPrepare();
        const auto tStart = Clock::now();
        for (size_t b = 0; b < sizeBatch; b++)
            bOk &= fnBlock(b);
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - tStart).count());
    }
    SetFrameCounter(State, sizeFrames * sizeBatch);
    return bOk;
}

// Yardstick: the bytes of one PCM block copied out of a ring of the same size as the queue's.
void BM_Memcpy(benchmark::State& State)
{
    const size_t sizeBlock = sizeFrames * uChannels * sizeof(int);
    clPlacedBuffer<unsigned char> vecRing(sizeBlock * sizeBatch, 0, 1), vecDest(sizeBlock, sizeDestOffset);
    TimeBatches(
        State, [] {},
        [&](size_t b)
        {
            std::memcpy(vecDest.data(), vecRing.data() + b * sizeBlock, sizeBlock);
            benchmark::DoNotOptimize(vecDest.data());
            benchmark::ClobberMemory();
            return true;
        });
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * sizeBlock * sizeBatch));
}
BENCHMARK(BM_Memcpy)->UseManualTime();

void BM_PullPCMOutput(benchmark::State& State)
{
    clBenchEngine Engine(clAudioEngine::iDirOutput, false, sizeFrames * sizeBatch);
    clPlacedBuffer<int> vecDest(sizeFrames * uChannels, sizeDestOffset);
    const bool bOk = TimeBatches(
        State, [&] { Engine.FillPCM(1); },
        [&](size_t)
        {
            const bool bPulled = Engine.PullPCMOutput(vecDest.data(), sizeFrames);
            benchmark::DoNotOptimize(vecDest.data());
            return bPulled;
        });
    if (!bOk || vecDest[0] != 1)
        State.SkipWithError("the pull did not deliver the queue's samples");
    State.SetBytesProcessed(
        static_cast<int64_t>(State.iterations() * sizeFrames * uChannels * sizeof(int) * sizeBatch));
}
BENCHMARK(BM_PullPCMOutput)->UseManualTime();

// SDM queue to DoP words: two SDM frames per output frame.
void BM_PullDoP(benchmark::State& State)
{
    clBenchEngine Engine(clAudioEngine::iDirOutput, true, 2 * sizeFrames * sizeBatch);
    clPlacedBuffer<int> vecDest(sizeFrames * uChannels, sizeDestOffset);
    const bool bOk = TimeBatches(
        State, [&] { Engine.FillSDM(0x69); },
        [&](size_t)
        {
            const bool bPulled = Engine.PullDoP(vecDest.data(), sizeFrames);
            benchmark::DoNotOptimize(vecDest.data());
            return bPulled;
        });
    if (!bOk || (static_cast<uint32_t>(vecDest[0]) & 0x00FFFFFF) != 0x696900)
        State.SkipWithError("the pull did not deliver DoP words");
}
BENCHMARK(BM_PullDoP)->UseManualTime();

// Captured DoP words into the SDM queue; the queue is emptied outside the timed part.
void BM_PushDetectDoP(benchmark::State& State)
{
    clBenchEngine Engine(clAudioEngine::iDirInput, true, 2 * sizeFrames * sizeBatch);
    clPlacedBuffer<int> vecWords(sizeFrames * uChannels, sizeDestOffset);
    for (size_t k = 0; k < sizeFrames; k++)
        for (uint32_t c = 0; c < uChannels; c++)
            vecWords[k * uChannels + c] = static_cast<int>(((k & 1) ? 0xFAu : 0x05u) << 24 | 0x696900u);
    const bool bOk = TimeBatches(
        State, [&] { Engine.Empty(); },
        [&](size_t) { return Engine.PushDetectDoP(vecWords.data(), sizeFrames); });
    if (!bOk || Engine.TakePendingRate() != 0)
        State.SkipWithError("the block was not taken as DoP");
}
BENCHMARK(BM_PushDetectDoP)->UseManualTime();

// The whole hand-over of one block: the connection's push and the device's pull.
void BM_PushPullPCM(benchmark::State& State)
{
    clBenchEngine Engine(clAudioEngine::iDirOutput, false, sizeFrames * 4);
    clPlacedBuffer<int> vecSrc(sizeFrames * uChannels, sizeDestOffset, 7),
        vecDest(sizeFrames * uChannels, sizeDestOffset + sizePage / 4);
    bool bPreFill = false;
    bool bOk = true;
    for (auto _ : State)
    {
        bOk &= Engine.PushPCM(vecSrc.data(), sizeFrames, bPreFill);
        bOk &= Engine.PullPCMOutput(vecDest.data(), sizeFrames);
        benchmark::DoNotOptimize(vecDest.data());
    }
    if (!bOk || vecDest[0] != 7)
        State.SkipWithError("the block did not pass");
    SetFrameCounter(State, sizeFrames);
}
BENCHMARK(BM_PushPullPCM);
} // namespace

BENCHMARK_MAIN();
