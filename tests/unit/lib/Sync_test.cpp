/*
 * Drives clMutex, clSafeMutex, clCondition and clSemaphore through their locking, timeout and
 * wake-up behaviour. Helper threads take part wherever the result depends on a different thread
 * owning or releasing something. They report through atomics, which the test thread reads after a
 * join or while polling. Timed cases measure with steady_clock, so a wait must last at least its
 * timeout, and a wake-up must come well before it.
 */
#include "lib/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/Exception.h"

using namespace std::chrono_literals;

namespace
{

// Turns the outcome of a call into text that one comparison can check. A call that throws nothing
// yields the marker "no exception", which matches none of the expected messages.
template <class F> std::string ThrownText(F&& fn)
{
    try
    {
        fn();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(SyncTest, SafeMutexRefusesDoubleLockAndStrayUnlock)
{
    clMutex m;
    {
        clSafeMutex g(m);
        EXPECT_EQ(ThrownText([&] { g.Unlock(); }), "Trying to unlock non-locked mutex!");
        g.Lock();
        EXPECT_EQ(ThrownText([&] { g.Lock(); }), "DEADLOCK DETECTED! Attempt to recursively lock mutex!");
        EXPECT_TRUE(g.IsLocked());
        g.Unlock();
        EXPECT_FALSE(g.IsLocked());
        g.Lock();
    } // releases the lock it holds
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}

TEST(SyncThreadTest, ConditionWaitTimesOutHoldingTheLock)
{
    clMutex m;
    clCondition c;
    m.Lock();
    EXPECT_FALSE(c.Wait(m, 0));
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Wait(m, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, 30ms);
    // The mutex is held again after the wait.
    std::atomic<bool> bGot = true;
    // TryLock runs on a second thread because the question is whether others are shut out. bGot
    // starts as true, so a false can come just from TryLock, and join() makes the result ready to
    // read.
    std::thread([&] { bGot = m.TryLock(); }).join();
    EXPECT_FALSE(bGot);
    m.Unlock();
}

TEST(SyncTest, SemaphoreCountsAndLimits)
{
    // Starts with count 1 and limit 2: the first Wait takes the count to 0, so the second has
    // nothing to take.
    clSemaphore s(1, 2);
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, 30ms);
    s.Release(2);
    EXPECT_EQ(s.GetCount(), 2);
    // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with". The count
    // is already at its limit of 2, and the refused Release must leave it there.
    EXPECT_EQ(ThrownText([&] { s.Release(); }).rfind("clSemaphore::Release(): ReleaseSemaphore(): ", 0), 0u);
    EXPECT_EQ(s.GetCount(), 2);
    EXPECT_TRUE(s.Wait(0));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    EXPECT_EQ(
        ThrownText([] { clSemaphore bad(3, 2); }).rfind("clSemaphore::clSemaphore(): CreateSemaphore(): ", 0),
        0u);
}

TEST(SyncThreadTest, TryLockSeesALockHeldElsewhere)
{
    clMutex m;
    m.Lock();
    std::atomic<bool> bGot = true;
    std::thread([&] { bGot = m.TryLock(); }).join();
    EXPECT_FALSE(bGot);
    m.Unlock();
    std::thread(
        [&]
        {
            // The thread that gets the lock also gives it back, since a mutex belongs to the
            // thread that locked it.
            bGot = m.TryLock();
            if (bGot)
                m.Unlock();
        })
        .join();
    EXPECT_TRUE(bGot);
}

// Each wait is far longer than the test allows for a wake-up, so only Signal and Broadcast can end
// the waits in time.
TEST(SyncThreadTest, SignalWakesOneWaiterAndBroadcastWakesAll)
{
    clMutex m;
    clCondition c;
    int iTickets = 0; // guarded by m
    int iWaiting = 0;
    std::atomic<int> iWoken = 0;
    std::vector<std::thread> vThreads;
    for (int i = 0; i < 4; ++i)
        vThreads.emplace_back(
            [&]
            {
                m.Lock();
                ++iWaiting;
                auto tDeadline = std::chrono::steady_clock::now() + 30s;
                // Waking up is not enough to leave the loop: a thread without a ticket waits
                // again. Tickets are taken under m, so iWoken counts tickets used and not
                // wake-ups.
                while (iTickets == 0 && std::chrono::steady_clock::now() < tDeadline)
                    c.Wait(m, 10000);
                if (iTickets > 0)
                {
                    --iTickets;
                    ++iWoken;
                }
                m.Unlock();
            });
    auto AllWaiting = [&]
    {
        m.Lock();
        bool b = iWaiting == 4;
        m.Unlock();
        return b;
    };
    auto tDeadline = std::chrono::steady_clock::now() + 5s;
    while (!AllWaiting() && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(1ms);

    // A waiter counted itself under the lock it then waits with: none can miss what follows.
    m.Lock();
    iTickets = 1;
    c.Signal();
    m.Unlock();
    auto tSignal = std::chrono::steady_clock::now();
    while (iWoken < 1 && std::chrono::steady_clock::now() - tSignal < 5s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(iWoken, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - tSignal, 5s);

    m.Lock();
    // One ticket went to the signalled thread, and these three serve the remaining waiters: 1 + 3
    // = 4.
    iTickets = 3;
    c.Broadcast();
    m.Unlock();
    auto tBroadcast = std::chrono::steady_clock::now();
    for (std::thread& t : vThreads)
        t.join();
    EXPECT_EQ(iWoken, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - tBroadcast, 5s);
}

TEST(SyncThreadTest, SemaphoreReleaseWakesAWaiter)
{
    clSemaphore s;
    std::atomic<bool> bResult = false;
    auto tStart = std::chrono::steady_clock::now();
    std::thread t([&] { bResult = s.Wait(5000); });
    // Gives the thread time to block first. If it is late, the release stays counted and Wait
    // still succeeds.
    std::this_thread::sleep_for(20ms);
    s.Release();
    t.join();
    EXPECT_TRUE(bResult);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 4s);
    EXPECT_EQ(s.GetCount(), 0);
}
