/*
 * One mutex guards holder and ending flag together, so taking, ending, releasing and querying the
 * slot each see a consistent pair.
 */
#include "protocol/HostSlot.h"

bool clHostSlot::TryTake(const void* pOwner)
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (pHolder != nullptr && pHolder != pOwner)
        return false;
    pHolder = pOwner;
    // A repeated take by the holder also cancels its earlier MarkEnding.
    bEnding = false;
    return true;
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
    // An ending holder no longer counts as busy, yet TryTake refuses others until Release.
    return pHolder != nullptr && !bEnding;
}

bool clHostSlot::IsHeldBy(const void* pOwner)
{
    std::lock_guard<std::mutex> Guard(Lock);
    return pHolder == pOwner;
}
