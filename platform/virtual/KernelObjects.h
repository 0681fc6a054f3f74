#pragma once
// The simulator's kernel objects. A handle names an object of the layer (an event, an opened hub, a
// multimedia class registration); closing it drops the name, and the object lives on while something
// inside the layer still uses it (an audio client keeps the event it signals).

#include "platform/Event.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The layer's side of a handle.
class clKernelObject
{
public:
    virtual ~clKernelObject();
};

class clHandleTable
{
public:
    // Never returns null or INVALID_HANDLE_VALUE.
    static HANDLE Insert(std::shared_ptr<clKernelObject> pObject);
    static std::shared_ptr<clKernelObject> Lookup(HANDLE hObject);
    template <class T> static std::shared_ptr<T> LookupAs(HANDLE hObject)
    {
        return std::dynamic_pointer_cast<T>(Lookup(hObject));
    }
    static bool Remove(HANDLE hObject);
};

class clEventObject : public clKernelObject
{
public:
    explicit clEventObject(bool bManual, bool bInitial)
        : bManualReset(bManual), bSignalled(bInitial), uSets(bInitial ? 1 : 0)
    {
    }
    void Set();
    void Reset();
    // Every Set so far (the initial state counts as one).
    uint64_t Sets();
    // True while signalled, or while fewer Sets have arrived than a sender outside the lock has sent.
    bool Pending(uint64_t uSetsSent);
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
    uint64_t uSets;
    double dScale = 1.0;
};
