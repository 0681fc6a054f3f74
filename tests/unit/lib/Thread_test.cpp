#include "lib/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/Exception.h"
#include "lib/Sync.h"

using namespace std::chrono_literals;

namespace
{

template <class F> std::string ThreadErrorText(F&& fn)
{
    try
    {
        fn();
    }
    catch (const clXThread& e)
    {
        return e.what();
    }
    return "no exception";
}

// Polls until fnDone holds, for at most a few seconds.
template <class F> bool Eventually(F&& fnDone)
{
    auto tDeadline = std::chrono::steady_clock::now() + 5s;
    while (!fnDone())
    {
        if (std::chrono::steady_clock::now() > tDeadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Sets *pExited once the calling thread has ended completely: thread-local objects are destroyed
// after the thread routine has let go of its clThread. A detached thread cannot be joined, so this
// tells when its object may be destroyed.
void SignalOnThreadExit(std::shared_ptr<std::atomic<bool>> pExited)
{
    struct clExitNote
    {
        std::shared_ptr<std::atomic<bool>> p;
        ~clExitNote()
        {
            if (p)
                p->store(true);
        }
    };
    thread_local clExitNote Note;
    Note.p = std::move(pExited);
}

// Returns the argument's value as exit code, after the gate has been released.
class clGatedThread : public clThread
{
public:
    ~clGatedThread() override
    {
        Gate.Release(100);
        if (IsRunning())
            Cancel();
        Wait();
    }
    uint32_t Execute(void* pArg) override
    {
        SignalOnThreadExit(pExited);
        ++iRuns;
        if (!Gate.Wait(5000))
            return 999;
        return *static_cast<uint32_t*>(pArg);
    }

    clSemaphore Gate;
    std::atomic<int> iRuns = 0;
    const std::shared_ptr<std::atomic<bool>> pExited = std::make_shared<std::atomic<bool>>(false);
};

// Runs until its running flag is cleared.
class clLoopThread : public clThread
{
public:
    ~clLoopThread() override
    {
        if (IsRunning())
            Cancel();
        Wait();
    }
    uint32_t Execute(void*) override
    {
        SignalOnThreadExit(pExited);
        bStarted = true;
        auto tDeadline = std::chrono::steady_clock::now() + 5s;
        while (IsRunning() && std::chrono::steady_clock::now() < tDeadline)
            std::this_thread::sleep_for(1ms);
        bLeft = true;
        return 7;
    }

    std::atomic<bool> bStarted = false;
    std::atomic<bool> bLeft = false;
    const std::shared_ptr<std::atomic<bool>> pExited = std::make_shared<std::atomic<bool>>(false);
};

enum class Thrown
{
    None,
    Cl,
    Other
};

// Throws from the chosen stage and records which stages ran.
class clThrowingThread : public clThread
{
public:
    clThrowingThread(int iStage, Thrown eKind) : iThrowStage(iStage), eThrow(eKind) {}
    ~clThrowingThread() override { Wait(); }
    void ThreadInit() override { Stage(0); }
    uint32_t Execute(void*) override
    {
        Stage(1);
        return 5;
    }
    void ThreadClean() override { Stage(2); }

    std::string strRan;

private:
    void Stage(int iStage)
    {
        strRan += static_cast<char>('0' + iStage);
        if (iStage != iThrowStage)
            return;
        if (eThrow == Thrown::Cl)
            throw clException("boom");
        if (eThrow == Thrown::Other)
            throw 42;
    }

    int iThrowStage;
    Thrown eThrow;
};

} // namespace

TEST(WorkerThreadTest, CreateRunsTheBodyAndWaitReturnsItsExitCode)
{
    clGatedThread t;
    uint32_t uCode = 42;
    EXPECT_EQ(t.Wait(), 0u); // nothing started yet
    t.Create(&uCode);
    EXPECT_TRUE(t.IsRunning());
    EXPECT_EQ(ThreadErrorText([&] { t.Create(&uCode); }), "clThread::Create(): already running!");
    t.Gate.Release();
    EXPECT_EQ(t.Wait(), 42u);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.Wait(), 0u); // joined already

    // A finished thread that nobody waited for is joined by the next Create.
    uCode = 43;
    t.Create(&uCode);
    t.Gate.Release();
    ASSERT_TRUE(Eventually([&] { return !t.IsRunning(); }));
    uCode = 44;
    t.Create(&uCode);
    t.Gate.Release();
    EXPECT_EQ(t.Wait(), 44u);
    EXPECT_EQ(t.iRuns, 3);
}

TEST(WorkerThreadTest, DetachedThreadIsNotWaitedFor)
{
    clGatedThread t;
    uint32_t uCode = 9;
    t.Create(&uCode, true);
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Wait(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 1s);
    EXPECT_TRUE(t.IsRunning());
    t.Gate.Release();
    EXPECT_TRUE(Eventually([&] { return !t.IsRunning(); }));
    // The routine may still be returning: the object must outlive the detached thread.
    ASSERT_TRUE(Eventually([&] { return t.pExited->load(); }));
}

TEST(WorkerThreadTest, CancelClearsTheRunningFlagAndJoins)
{
    clLoopThread t;
    EXPECT_EQ(ThreadErrorText([&] { t.Cancel(); }), "clThread::Cancel(): not running!");
    t.Create();
    ASSERT_TRUE(Eventually([&] { return t.bStarted.load(); }));
    t.Cancel();
    EXPECT_TRUE(t.bLeft); // joined: the body has ended
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.Wait(), 0u);
    EXPECT_EQ(ThreadErrorText([&] { t.Cancel(); }), "clThread::Cancel(): not running!");

    // Detached: the flag is cleared, the body ends on its own.
    clLoopThread d;
    d.Create(nullptr, true);
    ASSERT_TRUE(Eventually([&] { return d.bStarted.load(); }));
    d.Cancel();
    EXPECT_FALSE(d.IsRunning());
    EXPECT_TRUE(Eventually([&] { return d.bLeft.load(); }));
    ASSERT_TRUE(Eventually([&] { return d.pExited->load(); }));
}

TEST(WorkerThreadTest, ExceptionsOfEachStageAreReportedOnStandardError)
{
    struct Case
    {
        int iStage;
        Thrown eKind;
        const char* pszStderr;
        const char* pszRan;
        uint32_t uExit;
    };
    const Case aCases[] = {
        {-1, Thrown::None, "", "012", 5},
        {0, Thrown::Cl, "\nclThread::ThreadInit(): boom\n", "0", 0},
        {0, Thrown::Other, "\nclThread::ThreadInit(): unknown exception\n", "0", 0},
        {1, Thrown::Cl, "\nclThread::Execute(): boom\n", "012", 0},
        {1, Thrown::Other, "\nclThread::Execute(): unknown exception\n", "012", 0},
        {2, Thrown::Cl, "\nclThread::ThreadClean(): boom\n", "012", 5},
        {2, Thrown::Other, "\nclThread::ThreadClean(): unknown exception\n", "012", 5},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszStderr);
        clThrowingThread t(c.iStage, c.eKind);
        testing::internal::CaptureStderr();
        t.Create();
        uint32_t uExit = t.Wait();
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(strErr, c.pszStderr);
        EXPECT_EQ(t.strRan, c.pszRan);
        EXPECT_EQ(uExit, c.uExit);
        EXPECT_FALSE(t.IsRunning());
    }
}
