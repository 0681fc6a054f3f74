// The device thread allocates nothing per period: every malloc of this test program made by a thread
// other than the test's own is counted while a stream runs steadily. Sanitizer builds keep their own
// allocator, so the count is only taken in the normal build.

#include "alsa/AlsaEngine.h"
#include "lib/LogFile.h"
#include "lib/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_COUNT_MALLOC 0
#else
#define ORVANE_COUNT_MALLOC 1
#endif

#if ORVANE_COUNT_MALLOC
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace
{
std::atomic<bool> g_bCounting{false};
std::atomic<size_t> g_nForeign{0};
thread_local bool tlTestThread = false;

void Count()
{
    if (g_bCounting.load(std::memory_order_relaxed) && !tlTestThread)
        g_nForeign.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void* malloc(size_t n)
{
    Count();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    Count();
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n)
{
    Count();
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** pp, size_t a, size_t n)
{
    Count();
    *pp = __libc_memalign(a, n);
    return *pp != nullptr ? 0 : ENOMEM;
}
extern "C" void* aligned_alloc(size_t a, size_t n)
{
    Count();
    return __libc_memalign(a, n);
}
#endif

namespace
{
TEST(AlsaPeriodAllocTest, TheDeviceThreadAllocatesNothingPerPeriod)
{
#if !ORVANE_COUNT_MALLOC
    GTEST_SKIP() << "sanitizer builds keep their own allocator";
#else
    tlTestThread = true;
    TempDir Dir;
    g_Log.Open(Dir.Path("engine.log").c_str());
    setenv("ORVANE_ALSA_PROC", Dir.Path("no-proc").c_str(), 1);
    setenv("ORVANE_ALSA_SYS", Dir.Path("no-sys").c_str(), 1);
    setenv("ORVANE_ALSA_RTPRIO", "0", 1);
    for (const char* pszFormat : {"S32_LE", "S24_3LE", "DSD_U32_BE"})
    {
        const std::string strConf = Dir.Path("asound.conf");
        std::ofstream(strConf) << "pcm_type.orvane_test { lib \"" ORVANE_TESTDEV_SO "\" }\n"
                               << "pcm.dac { type orvane_test rates [ 88200 ] pace 10 formats [ " << pszFormat
                               << " ] }\n";
        setenv("ALSA_CONFIG_PATH", strConf.c_str(), 1);
        snd_config_update_free_global();
        const bool bDSD = pszFormat[0] == 'D';
        clAlsaEngine Engine;
        Engine.Initialize("dac", 2, 0, clAudioEngine::iDirOutput, nullptr);
        Engine.Configure(clAudioEngine::stFormat{bDSD, bDSD ? 2822400u : 88200u, bDSD ? 1u : 32u, 2}, 0.2);
        Engine.Start();
        // Past the set-up of the stream: the thread runs its period loop (underruns give silence).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_nForeign = 0;
        g_bCounting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_bCounting = false;
        EXPECT_EQ(g_nForeign.load(), 0u) << pszFormat;
        Engine.Stop();
    }
    g_Log.Close();
#endif
}
} // namespace
