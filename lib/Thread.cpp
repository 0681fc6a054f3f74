#include "lib/Thread.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "lib/Exception.h"

// Reports an exception that escaped a stage of the thread body on standard error.
template <class F> static bool RunStage(const char* pszStage, F&& fnStage)
{
    try
    {
        fnStage();
        return true;
    }
    catch (const clException& e)
    {
        std::fprintf(stderr, "\nclThread::%s(): %s\n", pszStage, e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "\nclThread::%s(): unknown exception\n", pszStage);
    }
    return false;
}

// Names the thread after its class (without the length prefix of the mangled name and the "cl"
// prefix), so that per-thread figures in the system's tools and in profilers say whose work they are.
static void NameThread(const clThread& Thread)
{
    const char* pszName = typeid(Thread).name();
    while (*pszName >= '0' && *pszName <= '9')
        pszName++;
    if (std::strncmp(pszName, "cl", 2) == 0)
        pszName += 2;
    clSystem::NameThread(pszName);
}

uint32_t clThread::ThreadRoutine(void* pThis)
{
    clThread* pThread = static_cast<clThread*>(pThis);
    uint32_t uExitCode = 0;
    NameThread(*pThread);
    if (!RunStage("ThreadInit", [&] { pThread->ThreadInit(); }))
    {
        pThread->bRunning.exchange(false);
        return 0;
    }
    if (!RunStage("Execute", [&] { uExitCode = pThread->Execute(pThread->pThreadArg); }))
        uExitCode = 0;
    RunStage("ThreadClean", [&] { pThread->ThreadClean(); });
    pThread->bRunning.exchange(false);
    return uExitCode;
}

clThread::~clThread()
{
    try
    {
        if (bRunning.load())
            Cancel();
    }
    catch (...)
    {
    }
    try
    {
        if (bHandle)
            Wait();
    }
    catch (...)
    {
    }
    // A thread that cannot be joined (the object dies on its own thread) must not leak.
    if (bHandle)
    {
        clSystem::DetachThread(hThread);
        bHandle = false;
    }
}

void clThread::Create(void* pArg, bool bDetach)
{
    if (bRunning.load())
        throw clXThread("clThread::Create(): already running!");
    // The previous thread has finished; it still has to be joined.
    if (bHandle)
        Wait();
    pThreadArg = pArg;
    // Set before the start: the new thread may finish and clear it before the start call returns.
    bRunning.exchange(true);
    int32_t iErr = clSystem::StartThread(hThread, &clThread::ThreadRoutine, this);
    if (iErr != 0)
    {
        bRunning.exchange(false);
        throw clXThread("clThread::Create(): CreateThread()", iErr);
    }
    bHandle = true;
    if (bDetach)
    {
        iErr = clSystem::DetachThread(hThread);
        if (iErr != 0)
            throw clXThread("clThread::Create(): CloseHandle()", iErr);
        bHandle = false;
    }
}

uint32_t clThread::Wait()
{
    if (!bHandle)
        return 0;
    uint32_t uExitCode = 0;
    const int32_t iErr = clSystem::JoinThread(hThread, uExitCode);
    if (iErr != 0)
        throw clXThread("clThread::Wait(): GetExitCodeThread()", iErr);
    bHandle = false;
    return uExitCode;
}

void clThread::Cancel()
{
    if (!bRunning.load())
        throw clXThread("clThread::Cancel(): not running!");
    bRunning.exchange(false);
    if (!bHandle)
        return;
    uint32_t uExitCode = 0;
    const int32_t iErr = clSystem::JoinThread(hThread, uExitCode);
    if (iErr != 0)
        throw clXThread("clThread::Cancel(): GetExitCodeThread()", iErr);
    bHandle = false;
}
