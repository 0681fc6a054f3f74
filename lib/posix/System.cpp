/*
 * Thin layer over the C library and Linux calls for errors, environment, logging, memory, threads
 * and notices to the service manager. Failures come back as an errno value, a null pointer, false
 * or zero rather than as exceptions. Some calls must be paired: AllocAligned with FreeAligned,
 * AllocLargePages with FreeLargePages, and StartThread with either JoinThread or DetachThread.
 */
#include "lib/System.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace clSystem
{

const int32_t kErrInvalidArgument = EINVAL;
const int32_t kErrAccessDenied = EACCES;
const int32_t kErrOverflow = EOVERFLOW;
const int32_t kErrIsDirectory = EISDIR;

int32_t LastError() noexcept
{
    return errno;
}

// Callers must use the returned pointer and not assume that pszBuffer was filled.
const char* ErrorText(int32_t iCode, char* pszBuffer, size_t sizeBuffer) noexcept
{
    // GNU strerror_r: may return a static text instead of filling the buffer.
    return strerror_r(iCode, pszBuffer, sizeBuffer);
}

const char* SystemText(int32_t iCode) noexcept
{
    // Unlike strerror, this knows when a code has no text at all.
    return strerrordesc_np(iCode);
}

int32_t ReadEnvironment(const char* pszName, std::string& strValue) noexcept
{
    // getenv itself cannot fail.
    const char* pszValue = std::getenv(pszName);
    try
    {
        // An unset variable and an empty one both end as an empty string. The copy can run out of
        // memory, and an exception leaving a noexcept function would end the process.
        strValue = pszValue != nullptr ? pszValue : "";
    }
    catch (...)
    {
        return ENOMEM;
    }
    return 0;
}

int32_t WriteEnvironment(const char* pszName, const char* pszValue) noexcept
{
    // A null value removes the variable; otherwise an existing one is overwritten.
    const int iResult = pszValue != nullptr ? setenv(pszName, pszValue, 1) : unsetenv(pszName);
    return iResult == 0 ? 0 : errno;
}

int32_t ProcessId() noexcept
{
    return static_cast<int32_t>(getpid());
}

FILE* OpenLogStream(const char* pszPath, const char* pszMode, int32_t& iError) noexcept
{
    FILE* pStream = fopen(pszPath, pszMode);
    iError = pStream ? 0 : errno;
    return pStream;
}

int32_t SwapStreamFile(FILE* pStream, const char* pszPath) noexcept
{
    const int iFd = open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (iFd < 0)
        return errno;
    // dup2 puts the new file under the stream's own descriptor number, so pStream stays valid and
    // later writes land in the new file. Text still waiting in the stream's buffer goes there as
    // well.
    const int32_t iError = dup2(iFd, fileno(pStream)) >= 0 ? 0 : errno;
    close(iFd);
    return iError;
}

void OpenSystemLog(const char* pszIdent) noexcept
{
    // openlog keeps the pointer: the caller keeps the ident alive while the log is open.
    openlog(pszIdent, LOG_PID, LOG_DAEMON);
}

void WriteSystemLog(int iPriority, const char* pszMessage, const char* pszTail) noexcept
{
    // The fixed format keeps percent signs in the message from being read as conversions.
    syslog(iPriority, "%s%s", pszMessage, pszTail);
}

void CloseSystemLog() noexcept
{
    closelog();
}

void LocalTime(time_t tWhen, tm& tmLocal) noexcept
{
    localtime_r(&tWhen, &tmLocal);
}

bool StdErrOpen() noexcept
{
    return stderr && fcntl(fileno(stderr), F_GETFD) != -1;
}

void ReleaseFreeHeap() noexcept
{
    malloc_trim(0);
}

bool LockPages(void* pAddress, size_t sizeBytes) noexcept
{
    return mlock(pAddress, sizeBytes) == 0;
}

void UnlockPages(void* pAddress, size_t sizeBytes) noexcept
{
    munlock(pAddress, sizeBytes);
}

void* AllocAligned(size_t sizeBytes, size_t sizeAlign) noexcept
{
    void* pNew = nullptr;
    // sizeAlign must be a power of two and a multiple of sizeof(void*), or the result is null.
    return posix_memalign(&pNew, sizeAlign, sizeBytes) == 0 ? pNew : nullptr;
}

void FreeAligned(void* pBlock) noexcept
{
    std::free(pBlock);
}

size_t LargePageMinimum() noexcept
{
    FILE* pFile = std::fopen("/proc/meminfo", "re");
    if (pFile == nullptr)
        return 0;
    size_t sizeKiB = 0;
    char caLine[256];
    while (std::fgets(caLine, sizeof(caLine), pFile) != nullptr)
    {
        unsigned long ulValue = 0;
        // The blank in the format matches any run of spaces. A value of 2048 kB is kept as 2048
        // and returned as 2097152 bytes; without such a line the result is 0.
        if (std::sscanf(caLine, "Hugepagesize: %lu kB", &ulValue) == 1)
        {
            sizeKiB = ulValue;
            break;
        }
    }
    std::fclose(pFile);
    return sizeKiB * 1024;
}

void* AllocLargePages(size_t sizeBytes) noexcept
{
    void* pMap =
        mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    return pMap == MAP_FAILED ? nullptr : pMap;
}

void FreeLargePages(void* pBlock, size_t sizeBytes) noexcept
{
    // For huge pages the length has to be a multiple of their size, or munmap refuses it.
    munmap(pBlock, sizeBytes);
}

namespace
{
struct clStart
{
    ThreadRoutine fnRoutine;
    void* pArg;
};

void* Trampoline(void* pStart)
{
    // Copied out and freed before the routine runs, since the routine may last as long as the
    // process or end its thread without returning.
    clStart Start = *static_cast<clStart*>(pStart);
    delete static_cast<clStart*>(pStart);
    // The exit code travels inside the pointer value itself, so nothing is allocated for it;
    // JoinThread casts it back.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(Start.fnRoutine(Start.pArg)));
}
} // namespace

int32_t StartThread(clNativeThread& hThread, ThreadRoutine fnRoutine, void* pArg) noexcept
{
    clStart* pStart = new (std::nothrow) clStart{fnRoutine, pArg};
    if (pStart == nullptr)
        return ENOMEM;
    const int iErr = pthread_create(&hThread, nullptr, &Trampoline, pStart);
    // No thread took over pStart, so it is still ours to free.
    if (iErr != 0)
        delete pStart;
    return iErr;
}

int32_t JoinThread(clNativeThread& hThread, uint32_t& uExitCode) noexcept
{
    void* pResult = nullptr;
    const int iErr = pthread_join(hThread, &pResult);
    if (iErr == 0)
        uExitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pResult));
    return iErr;
}

int32_t DetachThread(clNativeThread& hThread) noexcept
{
    return pthread_detach(hThread);
}

void NameThread(const char* pszName) noexcept
{
    // The kernel keeps 15 characters.
    char szShort[16] = {};
    std::strncpy(szShort, pszName, sizeof(szShort) - 1);
    pthread_setname_np(pthread_self(), szShort);
}

// BSD sockets are ready without either.
const char* StartSockets() noexcept
{
    return nullptr;
}

void StopSockets() noexcept {}

// The notice protocol is a datagram on a local socket; linking libsystemd for it would map that library
// and the compression and crypto libraries it pulls in (about 0.9 MB resident) for two messages.
int32_t NotifyServiceManager(const char* pszState) noexcept
{
    const char* pszSocket = std::getenv("NOTIFY_SOCKET");
    if (pszSocket == nullptr || pszSocket[0] == '\0')
        return 0;
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    const size_t sizeName = std::strlen(pszSocket);
    // A path needs its terminating zero; an abstract name has none.
    const bool bPath = pszSocket[0] == '/';
    // With 108 bytes in sun_path, a path may have 107 characters plus its zero, while an abstract
    // name may use all 108.
    if ((!bPath && pszSocket[0] != '@') || sizeName + (bPath ? 1 : 0) > sizeof(Addr.sun_path))
        return EAFNOSUPPORT;
    std::memcpy(Addr.sun_path, pszSocket, sizeName);
    if (Addr.sun_path[0] == '@')
        Addr.sun_path[0] = '\0';
    const int hSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hSocket < 0)
        return errno;
    // The length tells the kernel where an abstract name ends: @abc gives 2 + 4 = 6 bytes, while
    // /run/x gives 2 + 6 + 1 = 9.
    const socklen_t sizeAddr =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeName + (bPath ? 1 : 0));
    int32_t iErr = 0;
    if (sendto(hSocket, pszState, std::strlen(pszState), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Addr),
               sizeAddr) < 0)
        iErr = errno;
    close(hSocket);
    return iErr;
}

} // namespace clSystem
