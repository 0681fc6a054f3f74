// What one wake of a sleeping thread costs the woken thread: a "device" thread signals on a fixed
// interval, as a period event does, and a "player" thread waits for each signal and does nothing else.
// Run with both on one CPU and on two; on a virtual machine the difference is the price of a wake that
// crosses CPUs, which no code in the woken thread can lower.
//
//   orvane_bench_wake DEVICE_CPU PLAYER_CPU INTERVAL_US COUNT

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
void Pin(int iCpu)
{
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(iCpu, &Set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(Set), &Set) != 0)
    {
        std::fprintf(stderr, "cannot run on CPU %d\n", iCpu);
        std::exit(1);
    }
}

double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: %s DEVICE_CPU PLAYER_CPU INTERVAL_US COUNT\n", argv[0]);
        return 64;
    }
    const int iDeviceCpu = std::atoi(argv[1]);
    const int iPlayerCpu = std::atoi(argv[2]);
    const long lIntervalUs = std::atol(argv[3]);
    const int iCount = std::atoi(argv[4]);
    if (lIntervalUs <= 0 || iCount <= 0)
        return 64;

    // The emulated period event: a flag under a mutex and a condition variable.
    std::mutex Mutex;
    std::condition_variable Cond;
    bool bSignalled = false;
    bool bDone = false;
    double dPlayer = 0.0, dDevice = 0.0;
    int iSignals = 0;

    std::thread Player(
        [&]
        {
            Pin(iPlayerCpu);
            const double d0 = ThreadSeconds();
            for (int i = 0; i < iCount; ++i)
            {
                std::unique_lock<std::mutex> Lock(Mutex);
                // Timed, as the engine's wait is.
                Cond.wait_for(Lock, std::chrono::seconds(2), [&] { return bSignalled; });
                bSignalled = false;
            }
            dPlayer = ThreadSeconds() - d0;
            std::lock_guard<std::mutex> Lock(Mutex);
            bDone = true;
        });
    std::thread Device(
        [&]
        {
            Pin(iDeviceCpu);
            const double d0 = ThreadSeconds();
            timespec Next{};
            clock_gettime(CLOCK_MONOTONIC, &Next);
            // Bounded: the player needs iCount signals; a few more cover a signal that found it awake.
            for (int i = 0; i < 2 * iCount + 100; ++i)
            {
                Next.tv_nsec += lIntervalUs * 1000;
                while (Next.tv_nsec >= 1000000000)
                {
                    Next.tv_nsec -= 1000000000;
                    ++Next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr);
                {
                    std::lock_guard<std::mutex> Lock(Mutex);
                    if (bDone)
                        break;
                    bSignalled = true;
                }
                Cond.notify_one();
                ++iSignals;
            }
            dDevice = ThreadSeconds() - d0;
        });
    Player.join();
    Device.join();
    std::printf("CPUs %d -> %d, every %ld us: player %.2f us per wake, device %.2f us per signal\n",
                iDeviceCpu, iPlayerCpu, lIntervalUs, dPlayer / iCount * 1e6,
                dDevice / (iSignals > 0 ? iSignals : 1) * 1e6);
    return 0;
}
