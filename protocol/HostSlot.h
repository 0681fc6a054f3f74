#pragma once
// The one host slot of a backend whose driver serves a single host: held from a session's
// successful authentication until its engine is released.

#include <mutex>

class clHostSlot
{
public:
    // Owners are only compared, never followed: a holder may be gone while another looks.
    bool TryTake(const void* pOwner);
    // The holder's session is over; its engine is still being released.
    void MarkEnding(const void* pOwner);
    // Nothing happens unless pOwner holds the slot.
    void Release(const void* pOwner);
    // Held by a session that has not begun to end.
    bool IsBusy();
    bool IsHeldBy(const void* pOwner);

private:
    std::mutex Lock;
    const void* pHolder = nullptr;
    bool bEnding = false;
};
