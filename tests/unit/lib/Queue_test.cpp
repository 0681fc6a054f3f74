#include "lib/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

std::vector<int> Seq(int iFirst, size_t sizeCount)
{
    std::vector<int> v(sizeCount);
    std::iota(v.begin(), v.end(), iFirst);
    return v;
}

template <class Q> std::vector<int> PullAll(Q& q)
{
    std::vector<int> v(q.GetCount());
    EXPECT_TRUE(q.TryPull(v.data(), v.size()));
    return v;
}

template <class F> std::string ThrownText(F&& fn)
{
    try
    {
        fn();
    }
    catch (const clXQueue& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

// A queue whose hooks count their calls and whose readiness a test can switch.
class clProbeQueue : public clSyncQueue<int>
{
public:
    using clSyncQueue<int>::clSyncQueue;
    void OnFull() override { ++iFull; }
    void OnEmpty() override { ++iEmpty; }
    bool IsReady() override { return bReady.load(); }

    std::atomic<int> iFull = 0;
    std::atomic<int> iEmpty = 0;
    std::atomic<bool> bReady = true;
};

} // namespace

TEST(QueueTest, BlockAtTheEndWrapsThePushPosition)
{
    clQueue<int> q;
    q.Resize(8);
    ASSERT_TRUE(q.TryPush(Seq(0, 6).data(), 6));
    EXPECT_FALSE(q.TryPush(Seq(6, 3).data(), 3));
    EXPECT_EQ(q.GetCount(), 6u);
    ASSERT_TRUE(q.TryPush(Seq(6, 2).data(), 2));
    EXPECT_EQ(q.GetCount(), 8u);
    EXPECT_FALSE(q.TryPush(100));
    EXPECT_EQ(PullAll(q), Seq(0, 8));
    // The push position is back at 0: the next block lands at the start and comes out whole.
    ASSERT_TRUE(q.TryPush(Seq(20, 8).data(), 8));
    EXPECT_EQ(PullAll(q), Seq(20, 8));
}

TEST(QueueTest, WrappingBlocksComeBackInOrder)
{
    clQueue<int> q;
    q.Resize(8);
    ASSERT_TRUE(q.TryPush(Seq(0, 5).data(), 5));
    std::vector<int> v(5);
    ASSERT_TRUE(q.TryPull(v.data(), 5));
    // Positions at 5: a block of 6 goes 3 to the end and 3 to the start.
    ASSERT_TRUE(q.TryPush(Seq(10, 6).data(), 6));
    std::vector<int> a(2), b(4);
    ASSERT_TRUE(q.TryPull(a.data(), 2));
    ASSERT_TRUE(q.TryPull(b.data(), 4)); // wraps on the way out
    EXPECT_EQ(a, Seq(10, 2));
    EXPECT_EQ(b, Seq(12, 4));
    EXPECT_EQ(q.GetCount(), 0u);
}

// Random block traffic against a model, on capacities that make every wrap case occur.
TEST(QueueTest, RandomBlocksMatchAModel)
{
    for (size_t sizeCap : {1u, 2u, 7u, 8u, 13u})
    {
        SCOPED_TRACE(sizeCap);
        clQueue<int> q;
        q.Resize(sizeCap);
        std::deque<int> model;
        std::mt19937 rng(static_cast<unsigned>(sizeCap));
        int iNext = 0;
        for (int iStep = 0; iStep < 5000; ++iStep)
        {
            size_t n = rng() % (sizeCap + 1);
            if (rng() % 2)
            {
                std::vector<int> v = Seq(iNext, n);
                bool bFits = model.size() + n <= sizeCap;
                ASSERT_EQ(q.TryPush(v.data(), n), bFits);
                if (bFits)
                {
                    model.insert(model.end(), v.begin(), v.end());
                    iNext += static_cast<int>(n);
                }
            }
            else
            {
                std::vector<int> v(n, -1);
                bool bEnough = model.size() >= n;
                ASSERT_EQ(q.TryPull(v.data(), n), bEnough);
                if (bEnough)
                {
                    ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + static_cast<long>(n));
                }
            }
            ASSERT_EQ(q.GetCount(), model.size());
        }
    }
}

TEST(QueueTest, BlockLimits)
{
    clQueue<int> q;
    std::vector<int> v(9);
    // Nothing to move is always done, also without a buffer.
    EXPECT_TRUE(q.TryPush(v.data(), 0));
    EXPECT_TRUE(q.TryPull(v.data(), 0));
    EXPECT_EQ(ThrownText([&] { q.TryPush(1); }), "clQueue<>::TryPush(): sizeQueue == 0");
    int i = 0;
    EXPECT_EQ(ThrownText([&] { q.TryPull(i); }), "clQueue<>::TryPull(): sizeQueue == 0");

    q.Resize(8);
    EXPECT_EQ(ThrownText([&] { q.TryPush(v.data(), 9); }), "clQueue<>::TryPush(): sizeCount > sizeQueue");
    EXPECT_EQ(ThrownText([&] { q.TryPull(v.data(), 9); }), "clQueue<>::TryPull(): sizeCount > sizeQueue");
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_FALSE(q.TryPull(i));
    ASSERT_TRUE(q.TryPush(Seq(0, 3).data(), 3));
    // A refused pull changes nothing.
    EXPECT_FALSE(q.TryPull(v.data(), 4));
    EXPECT_TRUE(q.TryPull(i));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(q.GetCount(), 2u);
}

TEST(QueueTest, ResizeReleaseAndExternalBuffers)
{
    clQueue<int> q;
    q.ReserveFor(3, 5);
    EXPECT_EQ(q.GetSize(), 10u);
    ASSERT_TRUE(q.TryPush(Seq(0, 4).data(), 4));
    q.Resize(10, 4096); // same capacity: emptied, buffer kept
    EXPECT_EQ(q.GetCount(), 0u);
    q.Resize(12, 4096);
    EXPECT_EQ(q.GetSize(), 12u);
    ASSERT_TRUE(q.TryPush(Seq(0, 12).data(), 12));
    EXPECT_EQ(PullAll(q), Seq(0, 12));

    EXPECT_EQ(ThrownText([&] { q.Resize(SIZE_MAX / 2); }),
              "clQueue<>::Resize(): clAlignedAlloc::SetSize(): lAllocSize < 0");
    EXPECT_EQ(q.GetSize(), 0u);

    int aiExternal[4] = {7, 7, 7, 7};
    q.SetBuffer(aiExternal, 4);
    EXPECT_EQ(q.GetSize(), 4u);
    ASSERT_TRUE(q.TryPush(Seq(1, 2).data(), 2));
    EXPECT_EQ(aiExternal[0], 1);
    q.Fill(9); // a buffer the queue does not own is not filled
    EXPECT_EQ(q.GetCount(), 2u);
    q.Release(); // nor released
    EXPECT_EQ(q.GetSize(), 4u);
    EXPECT_FALSE(q.UseLargePages(true));

    q.Resize(6);
    ASSERT_TRUE(q.TryPush(Seq(0, 2).data(), 2));
    q.Release();
    EXPECT_EQ(q.GetSize(), 0u);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(aiExternal[0], 1);
}

TEST(QueueTest, LargePagesKeepTheQueueConsistent)
{
    clQueue<int> q;
    EXPECT_TRUE(q.UseLargePages(true)); // nothing to move
    q.Resize(16);
    q.LockMemory();
    ASSERT_TRUE(q.TryPush(Seq(0, 5).data(), 5));
    // Moving out of large pages always reallocates: the contents are gone and the queue says so.
    EXPECT_TRUE(q.UseLargePages(false));
    EXPECT_EQ(q.GetCount(), 0u);
    ASSERT_TRUE(q.TryPush(Seq(0, 16).data(), 16));
    if (q.UseLargePages(true))
        EXPECT_EQ(q.GetCount(), 0u);
    else
        EXPECT_EQ(q.GetCount(), 16u); // no large pages here: nothing moved
    q.Clear();
    ASSERT_TRUE(q.TryPush(Seq(3, 16).data(), 16));
    EXPECT_EQ(PullAll(q), Seq(3, 16));
}

TEST(SyncQueueTest, FillMakesTheQueueFullOfTheValue)
{
    clSyncQueue<unsigned char> q(true);
    q.Resize(1000);
    unsigned char ac[3] = {1, 2, 3};
    ASSERT_TRUE(q.TryPush(ac, 3));
    q.Fill(0xAA);
    EXPECT_EQ(q.GetCount(), 1000u);
    EXPECT_FALSE(q.TryPush(ac, 1));
    std::vector<unsigned char> v(1000);
    ASSERT_TRUE(q.TryPull(v.data(), 1000));
    EXPECT_EQ(v, std::vector<unsigned char>(1000, 0xAA));
}

// Random traffic against a model, with underrun fills, device pulls and direct writes (reserve,
// write outside the lock, commit) among the pushes and pulls. A fill between a reserve and its commit leaves
// the written room untouched: the commit waits for room and the block follows the silence.
TEST(SyncQueueTest, FillsAndDirectWritesMatchAModel)
{
    constexpr int iSilence = -7;
    for (size_t sizeCap : {1u, 7u, 8u, 13u})
    {
        SCOPED_TRACE(sizeCap);
        clSyncQueue<int> q(true);
        q.Resize(sizeCap);
        std::deque<int> model;
        std::mt19937 rng(static_cast<unsigned>(sizeCap));
        int iNext = 0;
        auto PullChecked = [&](size_t n)
        {
            std::vector<int> v(n, -1);
            const bool bEnough = model.size() >= n;
            ASSERT_EQ(q.TryPull(v.data(), n), bEnough);
            if (!bEnough)
                return;
            ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin()));
            model.erase(model.begin(), model.begin() + static_cast<long>(n));
        };
        for (int iStep = 0; iStep < 4000; ++iStep)
        {
            const size_t n = rng() % (sizeCap + 1);
            switch (rng() % 5)
            {
            case 0:
            {
                std::vector<int> v = Seq(iNext, n);
                const bool bFits = model.size() + n <= sizeCap;
                ASSERT_EQ(q.TryPush(v.data(), n), bFits);
                if (bFits)
                {
                    model.insert(model.end(), v.begin(), v.end());
                    iNext += static_cast<int>(n);
                }
                break;
            }
            case 1:
                PullChecked(n);
                break;
            case 2:
            {
                int i = -1;
                ASSERT_EQ(q.TryPull(i), !model.empty());
                if (!model.empty())
                {
                    ASSERT_EQ(i, model.front());
                    model.pop_front();
                }
                break;
            }
            case 3:
                if (rng() % 4 == 0)
                {
                    q.Fill(iSilence);
                    model.assign(sizeCap, iSilence);
                }
                else if (rng() % 3 == 0)
                {
                    // A device pull: an underrun takes what is held and refills in the same step.
                    std::vector<int> v(n, -1);
                    size_t sizeTaken = 0, sizeSilent = 0;
                    const bool bEnough = model.size() >= n;
                    ASSERT_EQ(q.DevicePullSome(v.data(), n, false, sizeTaken, sizeSilent, &iSilence),
                              bEnough ? QUEUE_DONE : QUEUE_UNDERRUN);
                    ASSERT_EQ(sizeTaken, std::min(n, model.size()));
                    ASSERT_TRUE(
                        std::equal(v.begin(), v.begin() + static_cast<long>(sizeTaken), model.begin()));
                    model.erase(model.begin(), model.begin() + static_cast<long>(sizeTaken));
                    if (!bEnough)
                        model.assign(sizeCap, iSilence);
                }
                break;
            default:
            {
                clSyncQueue<int>::stPieces Room;
                const bool bFits = model.size() + n <= sizeCap;
                ASSERT_EQ(q.TryReserveWrite(n, Room), bFits);
                if (!bFits)
                    break;
                ASSERT_EQ(Room.sizeFirst + Room.sizeRest, n);
                const std::vector<int> v = Seq(iNext, n);
                std::copy_n(v.begin(), Room.sizeFirst, Room.pFirst);
                std::copy_n(v.begin() + static_cast<long>(Room.sizeFirst), Room.sizeRest, Room.pRest);
                if (rng() % 2)
                {
                    q.Fill(iSilence);
                    model.assign(sizeCap, iSilence);
                }
                for (size_t sizeTry = 0; sizeTry <= sizeCap; sizeTry++)
                {
                    const bool bRoom = model.size() + n <= sizeCap;
                    ASSERT_EQ(q.CommitWrite(Room, n, 0, false), bRoom);
                    if (bRoom)
                        break;
                    PullChecked(1 + rng() % model.size());
                }
                model.insert(model.end(), v.begin(), v.end());
                iNext += static_cast<int>(n);
            }
            }
            ASSERT_EQ(q.GetCount(), model.size());
        }
    }
}

// A direct write is refused like a push on a stopped queue, and a commit into room that moved (the
// queue was emptied under the write) is an error rather than misplaced samples.
TEST(SyncQueueTest, DirectWritesRefuseAStoppedOrMovedQueue)
{
    clProbeQueue q(false);
    q.Resize(8);
    clSyncQueue<int>::stPieces Room;
    EXPECT_FALSE(q.TryReserveWrite(2, Room));
    EXPECT_FALSE(q.ReserveWrite(2, 5000, Room)); // at once, not after the time-out
    EXPECT_EQ(q.iFull, 1);
    q.SetRunning(true);
    ASSERT_TRUE(q.TryPush(Seq(0, 3).data(), 3));
    ASSERT_TRUE(q.ReserveWrite(2, 0, Room));
    q.Clear();
    EXPECT_EQ(ThrownText([&] { q.CommitWrite(Room, 2, 0, false); }),
              "clSyncQueue::CommitWrite(): the queue was emptied or moved under the write");
    EXPECT_EQ(q.GetCount(), 0u);
}

TEST(SyncQueueTest, StoppedQueueRefusesInsertsButIsDrained)
{
    clProbeQueue q(false);
    q.Resize(8);
    EXPECT_FALSE(q.TryPush(Seq(0, 2).data(), 2));
    EXPECT_FALSE(q.TryPush(1));
    EXPECT_EQ(q.iFull, 2);
    EXPECT_FALSE(q.Push(Seq(0, 2).data(), 2));
    EXPECT_FALSE(q.Push(Seq(0, 2).data(), 2, 5000)); // at once, not after the time-out
    EXPECT_FALSE(q.Push(1));
    EXPECT_EQ(q.GetCount(), 0u);

    EXPECT_FALSE(q.SetRunning(true));
    ASSERT_TRUE(q.Push(Seq(0, 5).data(), 5, 0));
    EXPECT_TRUE(q.SetRunning(false));
    std::vector<int> v(2);
    EXPECT_TRUE(q.Pull(v.data(), 2));
    EXPECT_EQ(v, Seq(0, 2));
    int i = -1;
    EXPECT_TRUE(q.Pull(i, 5000));
    EXPECT_EQ(i, 2);
    EXPECT_FALSE(q.Pull(v.data(), 3, 5000)); // two left: refused at once
    EXPECT_FALSE(q.Pull(v.data(), 3));
    EXPECT_EQ(q.GetCount(), 2u);
    EXPECT_GE(q.iEmpty, 2);
    EXPECT_TRUE(q.Pull(i));
    EXPECT_EQ(i, 3);
}

TEST(SyncQueueTest, PullSomeTakesTheRemainderOfAStoppedQueue)
{
    clSyncQueue<int> q(true);
    q.Resize(16);
    ASSERT_TRUE(q.Push(Seq(0, 3).data(), 3));
    std::vector<int> v(10, -1);
    EXPECT_EQ(q.PullSome(v.data(), 10, 0), 0u); // running: all or nothing
    q.SetRunning(false);
    EXPECT_EQ(q.PullSome(v.data(), 10, 5000), 3u);
    EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 3), Seq(0, 3));
    EXPECT_EQ(q.PullSome(v.data(), 10), 0u);
    EXPECT_EQ(q.PullSome(v.data(), 10, 5000), 0u);
}

TEST(SyncQueueTest, TimeOutsOnAFullOrEmptyRunningQueue)
{
    clProbeQueue q(true);
    q.Resize(4);
    std::vector<int> v(4);
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Pull(v.data(), 1, 20));
    EXPECT_EQ(q.PullSome(v.data(), 1, 20), 0u);
    ASSERT_TRUE(q.Push(Seq(0, 4).data(), 4, 20));
    EXPECT_FALSE(q.Push(Seq(0, 1).data(), 1, 20));
    EXPECT_FALSE(q.PushWhenHungry(Seq(0, 1).data(), 1, 20)); // not hungry: waits, then gives up
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, 80ms);
    EXPECT_GE(q.iFull, 1);
    EXPECT_EQ(PullAll(q), Seq(0, 4));
}

TEST(SyncQueueTest, DeviceStatusCodes)
{
    clProbeQueue q(true);
    q.Resize(4);
    std::vector<int> v(4, -1);
    EXPECT_EQ(q.DevicePull(v.data(), 2, false), QUEUE_UNDERRUN);
    EXPECT_EQ(q.DevicePush(Seq(0, 3).data(), 3), QUEUE_DONE);
    EXPECT_EQ(q.DevicePush(Seq(3, 2).data(), 2), QUEUE_OVERRUN);
    EXPECT_EQ(q.DevicePush(3), QUEUE_DONE);
    EXPECT_EQ(q.DevicePush(4), QUEUE_OVERRUN);
    EXPECT_EQ(q.iFull, 2);
    EXPECT_EQ(q.DevicePull(v.data(), 2, false), QUEUE_DONE);
    EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 2), Seq(0, 2));

    q.bReady = false; // not ready: nothing is taken
    EXPECT_EQ(q.DevicePull(v.data(), 1, false), QUEUE_UNDERRUN);
    EXPECT_FALSE(q.Pull(v.data(), 1, 0));
    q.SetRunning(false);
    EXPECT_EQ(q.DevicePull(v.data(), 1, false), QUEUE_STOPPED);
    EXPECT_EQ(q.GetCount(), 2u);
    q.bReady = true;

    // Stopped: the device side still empties the queue and fills what has room.
    int i = -1;
    EXPECT_EQ(q.DevicePull(i, false), QUEUE_DONE);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(q.DevicePush(Seq(5, 3).data(), 3), QUEUE_DONE);
    EXPECT_EQ(q.DevicePush(8), QUEUE_STOPPED);
    ASSERT_TRUE(q.DevicePull(v.data(), 4, false) == QUEUE_DONE);
    EXPECT_EQ(v, (std::vector<int>{3, 5, 6, 7}));
    EXPECT_EQ(q.DevicePull(v.data(), 1, false), QUEUE_STOPPED);
    EXPECT_EQ(q.DevicePull(i, true), QUEUE_STOPPED);
    EXPECT_EQ(ThrownText([&] { q.DevicePush(Seq(0, 5).data(), 5); }),
              "clQueue<>::TryPush(): sizeCount > sizeQueue");

    clSyncQueue<int> qEmpty(true);
    EXPECT_EQ(ThrownText([&] { qEmpty.DevicePush(1); }), "clQueue<>::TryPush(): sizeQueue == 0");
}

TEST(SyncQueueTest, LowDelayPullsReportHunger)
{
    clSyncQueue<int> q(true);
    q.Resize(16);
    std::vector<int> v(4);
    struct Step
    {
        size_t sizeStored; // elements in the queue before the pull
        bool bLowDelay;
        int iStatus;
        bool bHungryAfter;
    };
    const Step aSteps[] = {
        {0, true, QUEUE_UNDERRUN, true},                                // nothing there
        {8, true, QUEUE_DONE, false},                                   // a block is left
        {0, false, QUEUE_UNDERRUN, false}, {6, true, QUEUE_DONE, true}, // less than a block is left
        {8, false, QUEUE_DONE, true}, // without low delay the flag is left alone
    };
    for (const Step& s : aSteps)
    {
        q.Clear();
        ASSERT_TRUE(q.TryPush(Seq(0, s.sizeStored).data(), s.sizeStored));
        EXPECT_EQ(q.DevicePull(v.data(), 4, s.bLowDelay), s.iStatus);
        EXPECT_EQ(q.IsHungry(), s.bHungryAfter) << s.sizeStored << " " << s.bLowDelay;
    }
    // Hungry: the low-delay insert goes on at once, and one that leaves a consumer block queued uses the
    // report up, so the next insert waits for the next pull instead of filling the queue.
    EXPECT_TRUE(q.PushWhenHungry(Seq(0, 4).data(), 4, 0));
    EXPECT_FALSE(q.IsHungry());
    EXPECT_FALSE(q.PushWhenHungry(Seq(0, 4).data(), 4, 0));
    EXPECT_EQ(q.GetCount(), 8u);

    // Less than one block after the insert: still hungry.
    q.Clear();
    EXPECT_EQ(q.DevicePull(v.data(), 4, true), QUEUE_UNDERRUN);
    EXPECT_TRUE(q.PushWhenHungry(Seq(0, 3).data(), 3, 0));
    EXPECT_TRUE(q.IsHungry());
    EXPECT_TRUE(q.PushWhenHungry(Seq(3, 1).data(), 1, 0));
    EXPECT_FALSE(q.IsHungry());
}

TEST(SyncQueueTest, AFailingBlockLeavesTheLockFree)
{
    clSyncQueue<int> q(true);
    q.Resize(4);
    std::vector<int> v(5);
    EXPECT_EQ(ThrownText([&] { q.Push(v.data(), 5, 10); }), "clQueue<>::TryPush(): sizeCount > sizeQueue");
    EXPECT_EQ(ThrownText([&] { q.Pull(v.data(), 5); }), "clQueue<>::TryPull(): sizeCount > sizeQueue");
    EXPECT_EQ(ThrownText([&] { q.PushWhenHungry(v.data(), 5, 0); }), "no exception"); // not hungry: time-out
    q.DevicePull(v.data(), 1, true);                                                  // now hungry
    EXPECT_EQ(ThrownText([&] { q.PushWhenHungry(v.data(), 5, 0); }),
              "clQueue<>::TryPush(): sizeCount > sizeQueue");
    EXPECT_TRUE(q.GetMutex().TryLock());
    q.GetMutex().Unlock();
}

// --- Producer and consumer on two threads -------------------------------------------------------

namespace
{

constexpr int iTotal = 60000;
constexpr size_t sizeQueueCap = 23;
constexpr auto tLimit = 30s; // for sanitizers on a loaded machine; a healthy run takes about a second

enum class Mode
{
    Blocking,     // Push / Pull without time-out
    Timed,        // Push / Pull with time-out
    DevicePull,   // Push with time-out, device-side pull polling
    DevicePush,   // device-side push polling, Pull with time-out
    LowDelay,     // PushWhenHungry, low-delay device-side pull
    PullSomeStop, // all pushed then stopped; PullSome takes the rest
};

struct TransferResult
{
    std::vector<int> vReceived;
    bool bProducerOk = true;
    bool bInTime = true;
};

// Moves 0, 1, ..., iTotal - 1 through a small queue in blocks of varying size. A watchdog stops the
// queue when the transfer takes too long, which ends every wait of both sides.
TransferResult Transfer(Mode eMode)
{
    clSyncQueue<int> q(true);
    q.Resize(sizeQueueCap);
    TransferResult r;
    r.vReceived.reserve(iTotal);
    std::atomic<bool> bProducerDone = false;
    std::atomic<bool> bFired = false;

    std::mutex mtxDone;
    std::condition_variable cvDone;
    bool bDone = false;
    std::thread Watchdog(
        [&]
        {
            std::unique_lock<std::mutex> lock(mtxDone);
            if (!cvDone.wait_for(lock, tLimit, [&] { return bDone; }))
            {
                bFired = true;
                q.SetRunning(false);
            }
        });

    std::thread Producer(
        [&]
        {
            // A push block and a pull block together never exceed capacity + 1, or both sides could wait on
            // each other for good.
            static const size_t aBlocks[] = {5, 1, 9, 12, 2, 7};
            std::vector<int> v;
            int iNext = 0;
            for (size_t k = 0; iNext < iTotal && r.bProducerOk; ++k)
            {
                size_t n = std::min<size_t>(aBlocks[k % 6], static_cast<size_t>(iTotal - iNext));
                v = Seq(iNext, n);
                bool bOk = false;
                switch (eMode)
                {
                case Mode::Blocking:
                    bOk = q.Push(v.data(), n);
                    break;
                case Mode::Timed:
                case Mode::DevicePull:
                case Mode::PullSomeStop:
                    bOk = q.Push(v.data(), n, 2000);
                    break;
                case Mode::LowDelay:
                    bOk = q.PushWhenHungry(v.data(), n, 2000);
                    break;
                case Mode::DevicePush:
                {
                    int iStatus = q.DevicePush(v.data(), n);
                    for (; iStatus == QUEUE_OVERRUN && !bFired; iStatus = q.DevicePush(v.data(), n))
                        std::this_thread::yield();
                    bOk = iStatus == QUEUE_DONE;
                    break;
                }
                }
                if (!bOk)
                    r.bProducerOk = false;
                iNext += static_cast<int>(n);
            }
            bProducerDone = true;
            if (eMode == Mode::PullSomeStop)
                q.SetRunning(false);
        });

    static const size_t aPulls[] = {3, 11, 1, 6};
    std::vector<int> v(sizeQueueCap);
    for (size_t k = 0; static_cast<int>(r.vReceived.size()) < iTotal && !bFired; ++k)
    {
        size_t n = std::min<size_t>(aPulls[k % 4], static_cast<size_t>(iTotal) - r.vReceived.size());
        size_t sizeGot = 0;
        switch (eMode)
        {
        case Mode::Blocking:
            sizeGot = q.Pull(v.data(), n) ? n : 0;
            break;
        case Mode::Timed:
        case Mode::DevicePush:
            sizeGot = q.Pull(v.data(), n, 2000) ? n : 0;
            break;
        case Mode::DevicePull:
        case Mode::LowDelay:
            if (q.DevicePull(v.data(), n, eMode == Mode::LowDelay) == QUEUE_DONE)
                sizeGot = n;
            else
                std::this_thread::yield();
            break;
        case Mode::PullSomeStop:
            // Blocks of 11 rarely fit the stopped remainder exactly: PullSome hands out the rest.
            sizeGot = q.PullSome(v.data(), n, 2000);
            break;
        }
        r.vReceived.insert(r.vReceived.end(), v.begin(), v.begin() + static_cast<long>(sizeGot));
        if (sizeGot == 0 && bProducerDone && !q.IsRunning())
            break; // stopped and drained
    }
    {
        std::lock_guard<std::mutex> lock(mtxDone);
        bDone = true;
    }
    cvDone.notify_all();
    Watchdog.join();
    Producer.join();
    r.bInTime = !bFired;
    return r;
}

} // namespace

TEST(QueueThreadTest, CountedSequenceArrivesWholeAndInOrder)
{
    const std::pair<Mode, const char*> aModes[] = {
        {Mode::Blocking, "blocking"},      {Mode::Timed, "timed"},
        {Mode::DevicePull, "device pull"}, {Mode::DevicePush, "device push"},
        {Mode::LowDelay, "low delay"},     {Mode::PullSomeStop, "pull some after stop"},
    };
    for (const auto& [eMode, pszName] : aModes)
    {
        SCOPED_TRACE(pszName);
        TransferResult r = Transfer(eMode);
        EXPECT_TRUE(r.bInTime);
        EXPECT_TRUE(r.bProducerOk);
        ASSERT_EQ(r.vReceived.size(), static_cast<size_t>(iTotal));
        EXPECT_EQ(r.vReceived, Seq(0, iTotal));
    }
}

TEST(QueueThreadTest, StoppingReleasesEveryBlockedProducerAndConsumer)
{
    clProbeQueue qFull(true), qEmpty(true), qHungry(true);
    qFull.Resize(4);
    qEmpty.Resize(4);
    qHungry.Resize(4);
    ASSERT_TRUE(qFull.Push(Seq(0, 4).data(), 4));

    std::atomic<int> iReturned = 0;
    std::atomic<bool> bAnyTrue = false;
    auto Run = [&](std::function<bool()> fn)
    {
        return std::thread(
            [&, fn]
            {
                if (fn())
                    bAnyTrue = true;
                ++iReturned;
            });
    };
    std::vector<int> vIn = Seq(0, 2);
    std::vector<int> vOut1(2), vOut2(2), vOut3(2);
    std::vector<std::thread> vThreads;
    vThreads.push_back(Run([&] { return qFull.Push(vIn.data(), 2); }));
    vThreads.push_back(Run([&] { return qFull.Push(vIn.data(), 2, 60000); }));
    vThreads.push_back(Run([&] { return qHungry.PushWhenHungry(vIn.data(), 2, 60000); }));
    vThreads.push_back(Run([&] { return qEmpty.Pull(vOut1.data(), 2); }));
    vThreads.push_back(Run([&] { return qEmpty.Pull(vOut2.data(), 2, 60000); }));
    vThreads.push_back(Run([&] { return qEmpty.PullSome(vOut3.data(), 2) != 0; }));

    // The hooks run under the lock just before each wait, so once they have been seen no waiter can
    // miss the wake-up. PushWhenHungry waits without calling a hook: give it a moment.
    auto tDeadline = std::chrono::steady_clock::now() + 5s;
    while ((qFull.iFull < 2 || qEmpty.iEmpty < 3) && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(iReturned, 0);

    auto tStop = std::chrono::steady_clock::now();
    qFull.SetRunning(false);
    qEmpty.SetRunning(false);
    qHungry.SetRunning(false);
    while (iReturned < 6 && std::chrono::steady_clock::now() - tStop < 10s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(iReturned, 6);
    EXPECT_FALSE(bAnyTrue);
    EXPECT_EQ(qFull.GetCount(), 4u);

    // Should a waiter have been missed, serve it so that the test ends instead of hanging.
    tDeadline = std::chrono::steady_clock::now() + 5s;
    while (iReturned < 6 && std::chrono::steady_clock::now() < tDeadline)
    {
        std::vector<int> v(4);
        for (clProbeQueue* q : {&qFull, &qEmpty, &qHungry})
            q->SetRunning(true);
        qFull.DevicePull(v.data(), 2, false);
        qEmpty.DevicePush(v.data(), 2);
        qHungry.DevicePull(v.data(), 2, true);
        std::this_thread::sleep_for(10ms);
    }
    for (std::thread& t : vThreads)
        t.join();
}

// A producer waiting for room is woken once its block fits, not by every smaller pull; a consumer
// waiting for data once its block is there. Each futile wake-up would show as one more failed
// attempt (a hook call).
TEST(QueueThreadTest, WaitersWakeOnceTheirBlockFits)
{
    clProbeQueue q(true);
    q.Resize(100);
    ASSERT_TRUE(q.Push(Seq(0, 100).data(), 100));
    std::vector<int> vIn = Seq(100, 60), vOut(10);
    std::atomic<bool> bPushed = false;
    std::thread Producer([&] { bPushed = q.Push(vIn.data(), 60, 10000); });
    auto tDeadline = std::chrono::steady_clock::now() + 5s;
    while (q.iFull < 1 && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 6; i++)
    {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(q.DevicePull(vOut.data(), 10, false), QUEUE_DONE);
    }
    Producer.join();
    EXPECT_TRUE(bPushed);
    EXPECT_EQ(q.iFull, 1);

    clProbeQueue qData(true);
    qData.Resize(100);
    std::vector<int> vBlock(60);
    std::atomic<bool> bPulled = false;
    std::thread Consumer([&] { bPulled = qData.Pull(vBlock.data(), 60, 10000); });
    tDeadline = std::chrono::steady_clock::now() + 5s;
    while (qData.iEmpty < 1 && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 6; i++)
    {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(qData.DevicePush(Seq(10 * i, 10).data(), 10), QUEUE_DONE);
    }
    Consumer.join();
    EXPECT_TRUE(bPulled);
    EXPECT_EQ(qData.iEmpty, 1);
    EXPECT_EQ(vBlock, Seq(0, 60));
}

// A time-out bounds the whole operation: a device that drains too slowly for the block cannot keep
// a timed push waiting by freeing a little room now and then.
TEST(QueueThreadTest, ATimedPushEndsAtItsDeadline)
{
    clProbeQueue q(true);
    q.Resize(100);
    ASSERT_TRUE(q.Push(Seq(0, 100).data(), 100));
    std::vector<int> vIn = Seq(100, 60);
    std::atomic<bool> bDone = false, bPushed = false;
    const auto tStart = std::chrono::steady_clock::now();
    std::thread Producer(
        [&]
        {
            bPushed = q.Push(vIn.data(), 60, 300);
            bDone = true;
        });
    int iOut = 0;
    for (int i = 0; i < 100 && !bDone; i++)
    {
        std::this_thread::sleep_for(20ms);
        q.DevicePull(iOut, false);
    }
    Producer.join();
    const auto tTaken = std::chrono::steady_clock::now() - tStart;
    EXPECT_FALSE(bPushed);
    EXPECT_LT(tTaken, 1000ms);
}

// Every operation of the synchronised queue, the storage ones inherited from clQueue included, waits
// for the mutex that the other side may hold.
TEST(QueueThreadTest, StorageOperationsWaitForTheQueueLock)
{
    static int aiExternal[8];
    const std::pair<const char*, std::function<void(clSyncQueue<int>&)>> aOps[] = {
        {"SetBuffer", [](clSyncQueue<int>& q) { q.SetBuffer(aiExternal, 8); }},
        {"Resize", [](clSyncQueue<int>& q) { q.Resize(16); }},
        {"Resize aligned", [](clSyncQueue<int>& q) { q.Resize(16, 4096); }},
        {"ReserveFor", [](clSyncQueue<int>& q) { q.ReserveFor(3, 5); }},
        {"UseLargePages", [](clSyncQueue<int>& q) { q.UseLargePages(true); }},
        {"Release", [](clSyncQueue<int>& q) { q.Release(); }},
        {"LockMemory", [](clSyncQueue<int>& q) { q.LockMemory(); }},
        {"TryPull block",
         [](clSyncQueue<int>& q)
         {
             int a[2];
             q.TryPull(a, 2);
         }},
        {"TryPull one",
         [](clSyncQueue<int>& q)
         {
             int i;
             q.TryPull(i);
         }},
    };
    for (const auto& [pszName, fnOp] : aOps)
    {
        SCOPED_TRACE(pszName);
        clSyncQueue<int> q(true);
        q.Resize(4);
        ASSERT_TRUE(q.TryPush(Seq(0, 4).data(), 4));
        clSafeMutex Guard(q.GetMutex());
        Guard.Lock();
        std::atomic<bool> bDone = false;
        std::thread Other(
            [&]
            {
                fnOp(q);
                bDone.store(true);
            });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(bDone.load());
        Guard.Unlock();
        Other.join();
        EXPECT_TRUE(bDone.load());
    }
}
