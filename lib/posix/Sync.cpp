/*
 * Builds a mutex and a condition variable on pthreads, with time-outs measured on the monotonic
 * clock. A caller locks the clMutex, tests its own state and hands the locked mutex to
 * clCondition::Wait, which releases it while sleeping and holds it again on return, after a
 * time-out too.
 */
#include "lib/Sync.h"

#include <cerrno>
#include <ctime>

#include "lib/Exception.h"

// Absolute CLOCK_MONOTONIC time uMilliseconds from now, for the condition's timed wait.
static timespec DeadlineAfter(uint32_t uMilliseconds)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(uMilliseconds / 1000);
    ts.tv_nsec += static_cast<long>(uMilliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 10.9 s plus 1250 ms gives 11 s and
    // 1150000000 ns, which becomes 12.15 s.
    if (ts.tv_nsec >= 1000000000L)
    {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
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

// Not recursive: a thread that locks again while holding the mutex blocks forever.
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

bool clCondition::Wait(clMutex& mutex, uint32_t uMilliseconds)
{
    // The deadline must come from the same clock the constructor gave the condition.
    timespec tsDeadline = DeadlineAfter(uMilliseconds);
    int iErr = pthread_cond_timedwait(&cond, &mutex.mtx, &tsDeadline);
    if (iErr == ETIMEDOUT)
        return false;
    if (iErr != 0)
        throw clWinException("clCondition::Wait()", iErr);
    // Also reached on a spurious wake-up, so the caller has to test its state again.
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
