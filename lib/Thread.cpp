#include "lib/Thread.h"

#include <cerrno>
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
// prefix), so that per-thread figures in /proc and in profilers say whose work they are.
static void NameThread(const clThread& Thread)
{
    const char* pszName = typeid(Thread).name();
    while (*pszName >= '0' && *pszName <= '9')
        pszName++;
    if (std::strncmp(pszName, "cl", 2) == 0)
        pszName += 2;
    char szShort[16] = {};
    std::strncpy(szShort, pszName, sizeof(szShort) - 1);
    pthread_setname_np(pthread_self(), szShort);
}

void* clThread::ThreadRoutine(void* pThis)
{
    clThread* pThread = static_cast<clThread*>(pThis);
    uint32_t uExitCode = 0;
    NameThread(*pThread);
    if (!RunStage("ThreadInit", [&] { pThread->ThreadInit(); }))
    {
        pThread->bRunning.exchange(false);
        return nullptr;
    }
    if (!RunStage("Execute", [&] { uExitCode = pThread->Execute(pThread->pThreadArg); }))
        uExitCode = 0;
    RunStage("ThreadClean", [&] { pThread->ThreadClean(); });
    pThread->bRunning.exchange(false);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(uExitCode));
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
        pthread_detach(hThread);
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
    // Set before the start: the new thread may finish and clear it before pthread_create returns.
    bRunning.exchange(true);
    int iErr = pthread_create(&hThread, nullptr, &clThread::ThreadRoutine, this);
    if (iErr != 0)
    {
        bRunning.exchange(false);
        throw clXThread("clThread::Create(): CreateThread()", iErr);
    }
    bHandle = true;
    if (bDetach)
    {
        iErr = pthread_detach(hThread);
        if (iErr != 0)
            throw clXThread("clThread::Create(): CloseHandle()", iErr);
        bHandle = false;
    }
}

uint32_t clThread::Wait()
{
    if (!bHandle)
        return 0;
    void* pResult = nullptr;
    int iErr = pthread_join(hThread, &pResult);
    if (iErr != 0)
        throw clXThread("clThread::Wait(): GetExitCodeThread()", iErr);
    bHandle = false;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pResult));
}

void clThread::Cancel()
{
    if (!bRunning.load())
        throw clXThread("clThread::Cancel(): not running!");
    bRunning.exchange(false);
    if (!bHandle)
        return;
    int iErr = pthread_join(hThread, nullptr);
    if (iErr != 0)
        throw clXThread("clThread::Cancel(): GetExitCodeThread()", iErr);
    bHandle = false;
}
