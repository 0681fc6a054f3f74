#include "lib/Sync.h"

#include <windows.h>

#include "lib/Exception.h"

static_assert(sizeof(clNativeMutex) >= sizeof(CRITICAL_SECTION) &&
              alignof(clNativeMutex) >= alignof(CRITICAL_SECTION));
static_assert(sizeof(clNativeCondition) == sizeof(CONDITION_VARIABLE));

static CRITICAL_SECTION* Section(clNativeMutex& mtx)
{
    return reinterpret_cast<CRITICAL_SECTION*>(mtx.aStorage);
}

static CONDITION_VARIABLE* Variable(clNativeCondition& cond)
{
    return reinterpret_cast<CONDITION_VARIABLE*>(&cond.pValue);
}

clMutex::clMutex()
{
    // Spins briefly before sleeping: the locks here are held for a few instructions.
    if (!InitializeCriticalSectionAndSpinCount(Section(mtx), 4096))
        throw clWinException("clMutex::clMutex(): InitializeCriticalSectionAndSpinCount()",
                             static_cast<int32_t>(GetLastError()));
}

clMutex::~clMutex()
{
    DeleteCriticalSection(Section(mtx));
}

void clMutex::Lock()
{
    EnterCriticalSection(Section(mtx));
}

void clMutex::Unlock()
{
    LeaveCriticalSection(Section(mtx));
}

bool clMutex::TryLock()
{
    return TryEnterCriticalSection(Section(mtx)) != 0;
}

clCondition::clCondition()
{
    InitializeConditionVariable(Variable(cond));
}

clCondition::~clCondition() = default;

bool clCondition::Wait(clMutex& mutex, uint32_t uMilliseconds)
{
    // INFINITE is the one value that never times out; a finite wait stays finite.
    const DWORD dwWait = uMilliseconds == INFINITE ? INFINITE - 1 : uMilliseconds;
    if (SleepConditionVariableCS(Variable(cond), Section(mutex.mtx), dwWait))
        return true;
    const DWORD dwErr = GetLastError();
    if (dwErr == ERROR_TIMEOUT)
        return false;
    throw clWinException("clCondition::Wait()", static_cast<int32_t>(dwErr));
}

bool clCondition::Wait(clMutex& mutex)
{
    if (!SleepConditionVariableCS(Variable(cond), Section(mutex.mtx), INFINITE))
        throw clWinException("clCondition::Wait()", static_cast<int32_t>(GetLastError()));
    return true;
}

void clCondition::Signal()
{
    WakeConditionVariable(Variable(cond));
}

void clCondition::Broadcast()
{
    WakeAllConditionVariable(Variable(cond));
}
