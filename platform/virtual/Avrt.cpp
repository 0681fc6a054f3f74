#include "platform/Avrt.h"

#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualHardware.h"

#include <atomic>
#include <string>

namespace
{
class clTaskObject : public clKernelObject
{
public:
    explicit clTaskObject(DWORD dwIndex) : dwTaskIndex(dwIndex) {}
    const DWORD dwTaskIndex;
    std::atomic<int> iPriority{AVRT_PRIORITY_NORMAL};
};

std::atomic<DWORD> g_dwNextTask{1};

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}
} // namespace

HANDLE clVirtualAudioSystem::AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept
{
    try
    {
        if (TaskName == nullptr || TaskIndex == nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (const int32_t iFault = clVirtualHardware::Current()->GlobalFault("AvSetMmThreadCharacteristics"))
        {
            SetLastError(static_cast<DWORD>(iFault));
            return nullptr;
        }
        static const char* const Known[] = {"Audio",    "Capture",   "Distribution",  "Games",
                                            "Playback", "Pro Audio", "Window Manager"};
        const std::string strName = VirtualToUtf8(TaskName);
        bool bKnown = false;
        for (const char* k : Known)
            bKnown = bKnown || VirtualEqualNoCase(strName, k);
        if (!bKnown)
        {
            SetLastError(ERROR_INVALID_TASK_NAME);
            return nullptr;
        }
        if (*TaskIndex == 0)
            *TaskIndex = g_dwNextTask++;
        HANDLE h = clHandleTable::Insert(std::make_shared<clTaskObject>(*TaskIndex));
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL clVirtualAudioSystem::AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) noexcept
{
    try
    {
        auto p = clHandleTable::LookupAs<clTaskObject>(AvrtHandle);
        if (!p)
            return Fail(ERROR_INVALID_HANDLE);
        if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL)
            return Fail(ERROR_INVALID_PARAMETER);
        if (const int32_t iFault = clVirtualHardware::Current()->GlobalFault("AvSetMmThreadPriority"))
            return Fail(static_cast<DWORD>(iFault));
        p->iPriority = Priority;
        return TRUE;
    }
    catch (...)
    {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL clVirtualAudioSystem::AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept
{
    try
    {
        if (!clHandleTable::LookupAs<clTaskObject>(AvrtHandle))
            return Fail(ERROR_INVALID_HANDLE);
        clHandleTable::Remove(AvrtHandle);
        return TRUE;
    }
    catch (...)
    {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
