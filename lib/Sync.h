// Locks, conditions and semaphores.
#pragma once

#include <cstdint>

#include "lib/System.h"

// A plain, non-recursive lock: locking it twice on one thread deadlocks. Code that holds it and needs
// an operation that would take it again calls that operation's unlocked form.
class clMutex
{
public:
    clMutex();
    clMutex(const clMutex&) = delete;
    clMutex& operator=(const clMutex&) = delete;
    virtual ~clMutex();
    virtual void Lock();
    virtual void Unlock();
    virtual bool TryLock();

private:
    friend class clCondition;
    clNativeMutex mtx;
};

// A scoped holder of a clMutex on one thread that refuses to lock twice or unlock what it does not
// hold; it releases a lock it still holds when it goes out of scope.
class clSafeMutex
{
public:
    explicit clSafeMutex(clMutex& mutex) : bLocked(false), Mutex(mutex) {}
    clSafeMutex(const clSafeMutex&) = delete;
    clSafeMutex& operator=(const clSafeMutex&) = delete;
    virtual ~clSafeMutex();
    void Lock();
    void Unlock();
    bool IsLocked() const { return bLocked; }

private:
    bool bLocked;
    clMutex& Mutex;
};

// A condition variable; every wait holds the clMutex it passes.
class clCondition
{
public:
    clCondition();
    clCondition(const clCondition&) = delete;
    clCondition& operator=(const clCondition&) = delete;
    virtual ~clCondition();
    // True when woken, false when uMilliseconds passed first.
    bool Wait(clMutex& mutex, uint32_t uMilliseconds);
    // Without time limit; true when woken.
    bool Wait(clMutex& mutex);
    void Signal();
    void Broadcast();

private:
    clNativeCondition cond;
};

// A counting semaphore waited on with a time-out.
class clSemaphore
{
public:
    explicit clSemaphore(int32_t iInitial = 0, int32_t iMax = INT32_MAX);
    clSemaphore(const clSemaphore&) = delete;
    clSemaphore& operator=(const clSemaphore&) = delete;
    virtual ~clSemaphore();
    // True when the semaphore was signalled (its count is then taken by one), false on time-out.
    bool Wait(uint32_t uMilliseconds);
    // Raises the count by iCount; refused when that would pass the maximum.
    void Release(int32_t iCount = 1);
    int32_t GetCount();

private:
    clMutex Mutex;
    clCondition Cond;
    int32_t iCount;
    int32_t iMaximum;
};
