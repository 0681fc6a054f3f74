#include "platform/Event.h"

#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualHardware.h"

#include <chrono>

void clEventObject::Set()
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        bSignalled = true;
        ++uSets;
    }
    if (bManualReset)
        Cond.notify_all();
    else
        Cond.notify_one();
}

void clEventObject::Reset()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    bSignalled = false;
}

uint64_t clEventObject::Sets()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return uSets;
}

bool clEventObject::Pending(uint64_t uSetsSent)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return bSignalled || uSetsSent > uSets;
}

bool clEventObject::Wait(DWORD dwMilliseconds)
{
    std::unique_lock<std::mutex> Lock(Mutex);
    auto Ready = [this] { return bSignalled; };
    if (dwMilliseconds == INFINITE)
        Cond.wait(Lock, Ready);
    else
    {
        const auto Timeout = std::chrono::duration<double, std::milli>(dwMilliseconds / dScale);
        if (!Cond.wait_for(Lock, std::chrono::duration_cast<std::chrono::nanoseconds>(Timeout), Ready))
            return false;
    }
    if (!bManualReset)
        bSignalled = false;
    return true;
}

void clEventObject::SetTimeScale(double dSpeed)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    dScale = dSpeed > 0.0 ? dSpeed : 1.0;
}

HANDLE clVirtualAudioSystem::CreateEventW(void* pSecurity, BOOL bManualReset, BOOL bInitialState,
                                          LPCWSTR pszName) noexcept
{
    (void)pSecurity;
    try
    {
        const DWORD dwFault = clVirtualHardware::Current()->GlobalFault("CreateEventW");
        if (dwFault != 0)
        {
            SetLastError(dwFault);
            return nullptr;
        }
        if (pszName != nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        HANDLE h = clHandleTable::Insert(
            std::make_shared<clEventObject>(bManualReset != FALSE, bInitialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

namespace
{
std::shared_ptr<clEventObject> FindEvent(HANDLE hEvent) noexcept
{
    try
    {
        auto p = clHandleTable::LookupAs<clEventObject>(hEvent);
        if (!p)
            SetLastError(ERROR_INVALID_HANDLE);
        return p;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
} // namespace

BOOL clVirtualAudioSystem::SetEvent(HANDLE hEvent) noexcept
{
    auto p = FindEvent(hEvent);
    if (!p)
        return FALSE;
    p->Set();
    return TRUE;
}

BOOL clVirtualAudioSystem::ResetEvent(HANDLE hEvent) noexcept
{
    auto p = FindEvent(hEvent);
    if (!p)
        return FALSE;
    p->Reset();
    return TRUE;
}

DWORD clVirtualAudioSystem::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) noexcept
{
    auto p = FindEvent(hHandle);
    if (!p)
        return WAIT_FAILED;
    try
    {
        return p->Wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    catch (...)
    {
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
}
