#include "platform/virtual/KernelObjects.h"

#include <map>
#include <mutex>

namespace
{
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
