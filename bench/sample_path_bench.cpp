// Device-side operations of the sample path per frame, against memcpy of the same bytes.
//
// The pulls are timed in batches over a ring of 16 blocks that is refilled outside the timed part,
// so the queue's source bytes are as warm as the copy's. Run: build/bench/orvane_bench_audio

#include "audio/AudioEngine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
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
    void FillPCM(int iValue) { PCMQueue.Fill(iValue); }
    void FillSDM(unsigned char ucValue) { SDMQueue.Fill(ucValue); }
    void Empty() { ClearQueue(); }
};

using Clock = std::chrono::steady_clock;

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
    std::vector<unsigned char> vecRing(sizeBlock * sizeBatch, 1), vecDest(sizeBlock);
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
    std::vector<int> vecDest(sizeFrames * uChannels);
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
    std::vector<int> vecDest(sizeFrames * uChannels);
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
    std::vector<int> vecWords(sizeFrames * uChannels);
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
    std::vector<int> vecSrc(sizeFrames * uChannels, 7), vecDest(sizeFrames * uChannels);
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
