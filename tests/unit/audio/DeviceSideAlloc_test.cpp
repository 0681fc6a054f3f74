// The device side allocates nothing per call once the block size is stable: every operator new of
// this test program is counted on the calling thread, and the scratch blocks (the only memory the
// device side sizes itself) must keep their buffers.

#include "audio/AudioEngine.h"
#include "tests/unit/audio/TestEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace
{
// Switched on only around the calls being measured, so allocations made by the test framework and
// the setup stay out of the count.
thread_local bool tlCounting = false;
thread_local size_t tlAllocations = 0;

// Common body of every operator new form. An alignment of 0 asks for the default one. For example,
// with an alignment of 16 and 8-byte pointers, a raw block at 0x1000 gives uStart 0x1008 and a
// result of 0x1010, with the raw address stored at 0x1008.
void* Allocate(std::size_t sizeBytes, std::size_t sizeAlign, bool bThrow)
{
    if (tlCounting)
        tlAllocations++;
    // Over-allocated with the block's own start kept just before the aligned part, so that one
    // release serves every form (the C library of each platform has its own aligned call).
    const std::size_t sizeAlignUsed = std::max(sizeAlign, alignof(std::max_align_t));
    // Rounding up moves the start by at most the alignment less one, and the extra pointer size
    // leaves room for the stored address.
    void* const pRaw = std::malloc(sizeBytes + sizeAlignUsed + sizeof(void*));
    if (pRaw == nullptr)
    {
        if (bThrow)
            throw std::bad_alloc();
        return nullptr;
    }
    const auto uStart = reinterpret_cast<std::uintptr_t>(pRaw) + sizeof(void*);
    // The mask rounds up correctly only for powers of two, which alignments are.
    void** const p = reinterpret_cast<void**>((uStart + sizeAlignUsed - 1) & ~(sizeAlignUsed - 1));
    p[-1] = pRaw;
    return p;
}

// Reads the address stored just before the block, so it accepts only pointers from Allocate. That
// is why the new and delete forms have to be replaced together. Null is ignored, as delete
// requires.
void Release(void* p) noexcept
{
    if (p != nullptr)
        std::free(static_cast<void**>(p)[-1]);
}
} // namespace

// Replacements of the global operators must stand outside any namespace, and they then serve the
// whole program.
void* operator new(std::size_t n)
{
    return Allocate(n, 0, true);
}
void* operator new[](std::size_t n)
{
    return Allocate(n, 0, true);
}
// The nothrow forms report failure as null. An exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n, 0, false);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n, 0, false);
}
void* operator new(std::size_t n, std::align_val_t a)
{
    return Allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return Allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return Allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return Allocate(n, static_cast<std::size_t>(a), false);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
// The size is not needed, since the stored address is enough to free the block.
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    Release(p);
}
// The nothrow delete forms are called by a nothrow new expression whose constructor throws.
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(p);
}

namespace
{
constexpr size_t sizeFrames = 64;
constexpr uint32_t uChannels = 2;

// Outcome of one measured run: the number of allocations, and whether both scratch blocks stayed
// at their addresses.
struct Counted
{
    size_t sizeAllocations;
    bool bScratchKept;
};

// One warm-up call sizes the scratch blocks; the next 2000 must not allocate.
Counted CountCalls(clTestEngine& Engine, const std::function<void()>& fnCall)
{
    fnCall();
    // The addresses are only compared later, never read through, so it does no harm if a block has
    // moved by then.
    const void* pPCM = Engine.PCMScratch.GetBuffer();
    const void* pSDM = Engine.SDMScratch.GetBuffer();
    // Cleared after the warm-up call, whose allocations are permitted.
    tlAllocations = 0;
    tlCounting = true;
    for (int i = 0; i < 2000; i++)
        fnCall();
    tlCounting = false;
    return {tlAllocations, Engine.PCMScratch.GetBuffer() == pPCM && Engine.SDMScratch.GetBuffer() == pSDM};
}

// Builds one block of DoP words with the same marker on all channels of a frame. The 64 frames are
// a multiple of both marker cycles, so sending the block again continues the pattern without a
// break.
std::vector<int> DoPBlock(bool bFourPhase)
{
    std::vector<int> v;
    for (size_t k = 0; k < sizeFrames; k++)
    {
        // The four-phase markers run 06 06 F9 F9 and the plain ones 05 FA. The first plain word is
        // therefore 0x05696900.
        const uint32_t uMarker = bFourPhase ? ((k & 2) ? 0xF9 : 0x06) : ((k & 1) ? 0xFA : 0x05);
        for (uint32_t c = 0; c < uChannels; c++)
            v.push_back(static_cast<int>(uMarker << 24 | 0x696900));
    }
    return v;
}
} // namespace

TEST(DeviceSideAllocTest, CountingSeesAllocations)
{
    tlAllocations = 0;
    tlCounting = true;
    auto p = std::make_unique<std::vector<int>>(100);
    tlCounting = false;
    // One allocation is for the vector object and one for its 100 elements. Without this check,
    // the zero counts below could also mean that the operators were not in use.
    EXPECT_EQ(tlAllocations, 2u);
}

TEST(DeviceSideAllocTest, OutputOperationsDoNotAllocate)
{
    std::vector<int> vecPCM(sizeFrames * uChannels, 1);
    // A DoP word carries two SDM bytes of its channel, so 64 DoP frames use up 128 SDM frames.
    std::vector<unsigned char> vecSDM(2 * sizeFrames * uChannels, 0x69);
    std::vector<int> vecOut(sizeFrames * uChannels);
    std::vector<unsigned char> vecBytes(2 * sizeFrames * uChannels);

    struct Case
    {
        const char* pszName;
        bool bSDMMode, bLow;
        std::function<void(clTestEngine&)> fnCall;
    };
    // Most cases push a block before each pull, so the queue is supplied through all 2000 calls.
    const Case aCases[] = {
        {"PCM push and pull", false, false,
         [&](clTestEngine& E)
         {
             E.PCMQueue.TryPush(vecPCM.data(), vecPCM.size());
             E.PullPCMOutput(vecOut.data(), sizeFrames);
         }},
        // Underruns refill the whole queue with silence.
        {"PCM underrun", false, false,
         [&](clTestEngine& E)
         {
             // Emptied every time, so that each call takes the underrun path.
             E.PCMQueue.Clear();
             E.PullPCMOutput(vecOut.data(), sizeFrames);
         }},
        // Low delay measures the rate: the median window runs full and slides.
        {"PCM low delay", false, true,
         [&](clTestEngine& E)
         {
             E.PCMQueue.TryPush(vecPCM.data(), vecPCM.size());
             E.PullPCMOutput(vecOut.data(), sizeFrames);
         }},
        {"SDM pull", true, true,
         [&](clTestEngine& E)
         {
             E.SDMQueue.TryPush(vecSDM.data(), vecSDM.size());
             E.PullSDMOutput(vecBytes.data(), 2 * sizeFrames);
         }},
        {"DoP", true, false,
         [&](clTestEngine& E)
         {
             E.SDMQueue.TryPush(vecSDM.data(), vecSDM.size());
             E.PullDoP(vecOut.data(), sizeFrames);
         }},
        {"DoP four-phase", true, true,
         [&](clTestEngine& E)
         {
             E.SDMQueue.TryPush(vecSDM.data(), vecSDM.size());
             E.PullDoP2(vecOut.data(), sizeFrames);
         }},
    };
    for (const Case& c : aCases)
    {
        // A new engine for each case, so no scratch block sized by an earlier case can hide an
        // allocation.
        clTestEngine Engine;
        // At 44100 Hz, 0.05 seconds make a queue of 2205 frames, much more than one block of 64.
        Engine.Setup(clAudioEngine::iDirOutput, uChannels, c.bSDMMode ? 2822400 : 44100, 0.05, c.bSDMMode);
        Engine.SetLowDelay(c.bLow);
        Engine.SetDeviceRate(100); // the measurement starts after 100 frames
        Engine.Start();
        const Counted Result = CountCalls(Engine, [&] { c.fnCall(Engine); });
        EXPECT_EQ(Result.sizeAllocations, 0u) << c.pszName;
        EXPECT_TRUE(Result.bScratchKept) << c.pszName;
    }
}

TEST(DeviceSideAllocTest, InputOperationsDoNotAllocate)
{
    // The top byte is 0x12, which is none of the DoP markers, so detection must treat these
    // samples as plain PCM.
    const std::vector<int> vecPlain(sizeFrames * uChannels, 0x12345600);
    const std::vector<int> vecDoP = DoPBlock(false);
    const std::vector<int> vecDoP2 = DoPBlock(true);
    const std::vector<unsigned char> vecSDM(sizeFrames * uChannels, 0x69);

    struct Case
    {
        const char* pszName;
        bool bSDMMode, bLow;
        std::function<void(clTestEngine&)> fnCall;
    };
    // The queues are never drained: the pushes run into overruns, which empty them again.
    const Case aCases[] = {
        {"PCM push", false, true, [&](clTestEngine& E) { E.PushPCMInput(vecPlain.data(), sizeFrames); }},
        {"SDM push", true, false, [&](clTestEngine& E) { E.PushSDMInput(vecSDM.data(), sizeFrames); }},
        {"plain PCM detection", false, false,
         [&](clTestEngine& E) { E.PushDetectDoP(vecPlain.data(), sizeFrames); }},
        {"DoP in PCM mode", false, false,
         [&](clTestEngine& E) { E.PushDetectDoP(vecDoP.data(), sizeFrames); }},
        {"DoP in SDM mode", true, true, [&](clTestEngine& E) { E.PushDetectDoP(vecDoP.data(), sizeFrames); }},
        {"four-phase DoP", true, false,
         [&](clTestEngine& E) { E.PushDetectDoP2(vecDoP2.data(), sizeFrames); }},
        {"no DoP in SDM mode", true, false,
         [&](clTestEngine& E) { E.PushDetectDoP2(vecPlain.data(), sizeFrames); }},
    };
    for (const Case& c : aCases)
    {
        clTestEngine Engine;
        // A queue of 2205 frames takes 34 blocks of 64, so the 2000 PCM pushes overrun it many
        // times and the repair is measured as well.
        Engine.Setup(clAudioEngine::iDirInput, uChannels, c.bSDMMode ? 2822400 : 44100, 0.05, c.bSDMMode);
        Engine.SetLowDelay(c.bLow);
        Engine.SetDeviceRate(100);
        Engine.Start();
        const Counted Result = CountCalls(Engine, [&] { c.fnCall(Engine); });
        EXPECT_EQ(Result.sizeAllocations, 0u) << c.pszName;
        // Unchanged addresses back up the count, which sees only operator new on this thread.
        EXPECT_TRUE(Result.bScratchKept) << c.pszName;
    }
}
