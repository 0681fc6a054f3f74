#include "lib/Sync.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "lib/Exception.h"

static uint64_t MonotonicMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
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

clSemaphore::clSemaphore(int32_t iInitial, int32_t iMax) : iCount(iInitial), iMaximum(iMax)
{
    if (iMax <= 0 || iInitial < 0 || iInitial > iMax)
        throw clWinException("clSemaphore::clSemaphore(): CreateSemaphore()", clSystem::kErrInvalidArgument);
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
        throw clWinException("clSemaphore::Release(): ReleaseSemaphore()", clSystem::kErrInvalidArgument);
    if (iReleaseCount > iMaximum - iCount)
        throw clWinException("clSemaphore::Release(): ReleaseSemaphore()", clSystem::kErrOverflow);
    iCount += iReleaseCount;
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
