#include "platform/Handle.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

namespace
{
thread_local DWORD tl_dwLastError = ERROR_SUCCESS;

struct stTable
{
    std::mutex Mutex;
    std::map<uintptr_t, std::shared_ptr<clKernelObject>> Objects;
    uintptr_t uNext = 0x100;
};

stTable& Table()
{
    static stTable s_Table;
    return s_Table;
}
} // namespace

DWORD GetLastError() noexcept
{
    return tl_dwLastError;
}

void SetLastError(DWORD dwError) noexcept
{
    tl_dwLastError = dwError;
}

void Sleep(DWORD dwMilliseconds) noexcept
{
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

clKernelObject::~clKernelObject() = default;

HANDLE clHandleTable::Insert(std::shared_ptr<clKernelObject> pObject)
{
    stTable& t = Table();
    std::lock_guard<std::mutex> Lock(t.Mutex);
    // Handle values are never reused, so a stale handle cannot name a newer object.
    const uintptr_t uValue = t.uNext;
    t.uNext += 4;
    t.Objects.emplace(uValue, std::move(pObject));
    return reinterpret_cast<HANDLE>(uValue);
}

std::shared_ptr<clKernelObject> clHandleTable::Lookup(HANDLE hObject)
{
    stTable& t = Table();
    std::lock_guard<std::mutex> Lock(t.Mutex);
    auto it = t.Objects.find(reinterpret_cast<uintptr_t>(hObject));
    return it == t.Objects.end() ? nullptr : it->second;
}

bool clHandleTable::Remove(HANDLE hObject)
{
    std::shared_ptr<clKernelObject> pLast;
    {
        stTable& t = Table();
        std::lock_guard<std::mutex> Lock(t.Mutex);
        auto it = t.Objects.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == t.Objects.end())
            return false;
        pLast = std::move(it->second);
        t.Objects.erase(it);
    }
    // The object may be destroyed here, outside the table's lock.
    return true;
}

BOOL CloseHandle(HANDLE hObject) noexcept
{
    try
    {
        if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE || !clHandleTable::Remove(hObject))
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
