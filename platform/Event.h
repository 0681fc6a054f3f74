#pragma once
// Events with time-outs: the wait objects through which an audio client tells its engine that a
// period has passed.

#include "platform/Handle.h"

#include <condition_variable>
#include <mutex>

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Null on failure, GetLastError tells why. Names are not supported (a name fails with
// ERROR_INVALID_PARAMETER); the security attributes are ignored.
HANDLE CreateEventW(void* pSecurity, BOOL bManualReset, BOOL bInitialState, LPCWSTR pszName);
BOOL SetEvent(HANDLE hEvent) noexcept;
BOOL ResetEvent(HANDLE hEvent) noexcept;
// WAIT_OBJECT_0 when signalled (an auto-reset event is then cleared), WAIT_TIMEOUT, or WAIT_FAILED
// with GetLastError for a handle that is no event.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) noexcept;

class clEventObject : public clKernelObject
{
public:
    explicit clEventObject(bool bManual, bool bInitial) : bManualReset(bManual), bSignalled(bInitial) {}
    void Set();
    void Reset();
    bool Signalled();
    // True when signalled within the time-out.
    bool Wait(DWORD dwMilliseconds);
    // An event that a device signals runs on that device's clock: its time-outs pass faster by the
    // device's speed factor.
    void SetTimeScale(double dSpeed);

private:
    std::mutex Mutex;
    std::condition_variable Cond;
    const bool bManualReset;
    bool bSignalled;
    double dScale = 1.0;
};
