#include "protocol/HostSlot.h"

clHostSlot::enTake clHostSlot::TryTake(const void* pOwner)
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (pHolder == nullptr || pHolder == pOwner)
    {
        pHolder = pOwner;
        bEnding = false;
        return enTake::Taken;
    }
    return bEnding ? enTake::Ending : enTake::Busy;
}

void clHostSlot::MarkEnding(const void* pOwner)
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (pHolder == pOwner)
        bEnding = true;
}

void clHostSlot::Release(const void* pOwner)
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (pHolder == pOwner)
    {
        pHolder = nullptr;
        bEnding = false;
    }
}

bool clHostSlot::IsBusy()
{
    std::lock_guard<std::mutex> Guard(Lock);
    return pHolder != nullptr && !bEnding;
}
