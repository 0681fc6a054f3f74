// A thread object: subclasses supply the body (ThreadInit, Execute, ThreadClean).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/System.h"

class clThread
{
public:
    clThread() = default;
    clThread(const clThread&) = delete;
    clThread& operator=(const clThread&) = delete;
    // Cancels a running thread and waits for a held one; never throws. A subclass whose body uses
    // its own members stops and waits for the thread in its own destructor.
    virtual ~clThread();
    // Runs on the new thread before Execute; when it throws, neither Execute nor ThreadClean runs.
    virtual void ThreadInit() {}
    // Runs on the new thread after Execute.
    virtual void ThreadClean() {}
    // The thread body; the result is the thread's exit code.
    virtual uint32_t Execute(void* pArg) = 0;

    // Starts the thread with pArg for Execute. With bDetach nothing waits for the thread.
    void Create(void* pArg = nullptr, bool bDetach = false);
    // Joins a held thread and returns its exit code; 0 without one.
    uint32_t Wait();
    // Clears the running flag, which the body is expected to watch, and joins a held thread. A
    // thread is never killed.
    void Cancel();
    bool IsRunning() const { return bRunning.load(); }

private:
    static uint32_t ThreadRoutine(void* pThis);

    bool bHandle = false;
    std::atomic<bool> bRunning = false;
    clNativeThread hThread{};
    void* pThreadArg = nullptr;
};
