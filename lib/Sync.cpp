/*
 * Wraps the pthread mutex and condition variable and builds a counting semaphore from the two.
 * clSafeMutex remembers whether it holds its mutex and unlocks in its destructor, so the
 * semaphore's methods can return or throw at any point. A semaphore wait sleeps on the condition,
 * which gives up the mutex meanwhile, and Release changes the count under that same mutex before
 * waking waiters. Time-outs are measured on the monotonic clock.
 */
#include "lib/Sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "lib/Exception.h"

// Absolute CLOCK_MONOTONIC time uMilliseconds from now, for the condition's timed wait.
static timespec DeadlineAfter(uint32_t uMilliseconds)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(uMilliseconds / 1000);
    ts.tv_nsec += static_cast<long>(uMilliseconds % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the timed wait rejects the time. One carry
    // suffices: 10.7 s plus 1500 ms gives 11 s and 1.2 s of nanoseconds, which becomes 12.2 s.
    if (ts.tv_nsec >= 1000000000L)
    {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

static uint64_t MonotonicMilliseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

clMutex::clMutex()
{
    pthread_mutexattr_t attr;
    int iErr = pthread_mutexattr_init(&attr);
    if (iErr == 0)
    {
        // Spins briefly before sleeping, as a critical section with a spin count does.
        iErr = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        if (iErr == 0)
            iErr = pthread_mutex_init(&mtx, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (iErr != 0)
        throw clWinException("clMutex::clMutex(): InitializeCriticalSectionAndSpinCount()", iErr);
}

clMutex::~clMutex()
{
    pthread_mutex_destroy(&mtx);
}

void clMutex::Lock()
{
    pthread_mutex_lock(&mtx);
}

void clMutex::Unlock()
{
    pthread_mutex_unlock(&mtx);
}

bool clMutex::TryLock()
{
    return pthread_mutex_trylock(&mtx) == 0;
}

clSafeMutex::~clSafeMutex()
{
    try
    {
        if (bLocked)
            Unlock();
    }
    catch (...)
    {
        std::abort();
    }
}

// The flag belongs to this guard, not to the mutex, so only a second Lock through the same guard
// is detected. A guard is meant for one thread, as nothing protects the flag.
void clSafeMutex::Lock()
{
    if (bLocked)
        throw std::runtime_error("DEADLOCK DETECTED! Attempt to recursively lock mutex!");
    Mutex.Lock();
    bLocked = true;
}

void clSafeMutex::Unlock()
{
    if (!bLocked)
        throw std::runtime_error("Trying to unlock non-locked mutex!");
    bLocked = false;
    Mutex.Unlock();
}

clCondition::clCondition()
{
    pthread_condattr_t attr;
    int iErr = pthread_condattr_init(&attr);
    if (iErr == 0)
    {
        // Time-outs must not jump with the wall clock.
        iErr = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (iErr == 0)
            iErr = pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (iErr != 0)
        throw clWinException("clCondition::clCondition(): pthread_cond_init()", iErr);
}

clCondition::~clCondition()
{
    pthread_cond_destroy(&cond);
}

// The caller must hold the mutex, and holds it again on return, also after a time-out. True does
// not prove that the awaited state holds, since wake-ups can be spurious, so test it in a loop.
bool clCondition::Wait(clMutex& mutex, uint32_t uMilliseconds)
{
    timespec tsDeadline = DeadlineAfter(uMilliseconds);
    int iErr = pthread_cond_timedwait(&cond, &mutex.mtx, &tsDeadline);
    if (iErr == ETIMEDOUT)
        return false;
    if (iErr != 0)
        throw clWinException("clCondition::Wait()", iErr);
    return true;
}

bool clCondition::Wait(clMutex& mutex)
{
    int iErr = pthread_cond_wait(&cond, &mutex.mtx);
    if (iErr != 0)
        throw clWinException("clCondition::Wait()", iErr);
    return true;
}

void clCondition::Signal()
{
    pthread_cond_signal(&cond);
}

void clCondition::Broadcast()
{
    pthread_cond_broadcast(&cond);
}

clSemaphore::clSemaphore(int32_t iInitial, int32_t iMax) : iCount(iInitial), iMaximum(iMax)
{
    if (iMax <= 0 || iInitial < 0 || iInitial > iMax)
        throw clWinException("clSemaphore::clSemaphore(): CreateSemaphore()", EINVAL);
}

clSemaphore::~clSemaphore() = default;

bool clSemaphore::Wait(uint32_t uMilliseconds)
{
    clSafeMutex Guard(Mutex);
    Guard.Lock();
    // Fixed once so that repeated wake-ups cannot extend the wait. With zero milliseconds the
    // count is tested without sleeping.
    uint64_t uDeadline = MonotonicMilliseconds() + uMilliseconds;
    try
    {
        // A wake-up may find the count taken already; wait again for what is left of the time.
        while (iCount == 0)
        {
            uint64_t uNow = MonotonicMilliseconds();
            if (uNow >= uDeadline)
                return false;
            // The result is not needed: the loop tests the count before the time, so a release
            // arriving together with the time-out is still taken.
            Cond.Wait(Mutex, static_cast<uint32_t>(uDeadline - uNow));
        }
    }
    catch (const clWinException& e)
    {
        throw clWinException("clSemaphore::Wait(): WaitForSingleObject()", e.GetCode());
    }
    --iCount;
    return true;
}

void clSemaphore::Release(int32_t iReleaseCount)
{
    clSafeMutex Guard(Mutex);
    Guard.Lock();
    if (iReleaseCount <= 0)
        throw clWinException("clSemaphore::Release(): ReleaseSemaphore()", EINVAL);
    // The subtraction cannot overflow because the count stays between 0 and the maximum. With
    // maximum 5 and count 3, releasing 3 throws and adds nothing.
    if (iReleaseCount > iMaximum - iCount)
        throw clWinException("clSemaphore::Release(): ReleaseSemaphore()", EOVERFLOW);
    iCount += iReleaseCount;
    // A single count can satisfy just one waiter; with more, all wake and those finding none left
    // sleep again.
    if (iReleaseCount == 1)
        Cond.Signal();
    else
        Cond.Broadcast();
}

int32_t clSemaphore::GetCount()
{
    clSafeMutex Guard(Mutex);
    Guard.Lock();
    // Other threads may change the count as soon as the guard unlocks, so the value is only a
    // snapshot.
    return iCount;
}
