#pragma once
// The operating-system seam of lib/: every call into the system that the foundation classes make
// goes through these functions. lib/posix/ and lib/win32/ implement them; the build picks one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "NativeTypes.h"

namespace clSystem
{

// Error codes as the platform's own calls report them.
int32_t LastError() noexcept;
extern const int32_t kErrInvalidArgument;
extern const int32_t kErrAccessDenied;
extern const int32_t kErrOverflow;
extern const int32_t kErrIsDirectory;

// The run-time library's text for an errno-style code (never null).
const char* ErrorText(int32_t iCode, char* pszBuffer, size_t sizeBuffer) noexcept;
// The system's text for one of its codes, or null when it has none. Valid until the calling
// thread asks again.
const char* SystemText(int32_t iCode) noexcept;

// The value of an environment variable, empty when it is not set; 0 or the system's error.
int32_t ReadEnvironment(const char* pszName, std::string& strValue) noexcept;
// Sets a variable for this process and the programs it starts (pszValue null: removes it); 0 or the
// system's error.
int32_t WriteEnvironment(const char* pszName, const char* pszValue) noexcept;
// The process's identifier, as logs show it.
int32_t ProcessId() noexcept;

// A log stream on pszPath in the C library's mode pszMode ("a", "w"); where the system has share
// modes, other processes may read the file but not write it. Null with iError set (errno) on failure.
FILE* OpenLogStream(const char* pszPath, const char* pszMode, int32_t& iError) noexcept;
// Opens pszPath for appending and puts it in place of the file beneath pStream; 0 or errno.
int32_t SwapStreamFile(FILE* pStream, const char* pszPath) noexcept;

// The system's log (syslog; the Windows event log); priorities are syslog's numbers.
void OpenSystemLog(const char* pszIdent) noexcept;
void WriteSystemLog(int iPriority, const char* pszMessage, const char* pszTail) noexcept;
void CloseSystemLog() noexcept;

// Wall-clock time broken down in the local zone.
void LocalTime(time_t tWhen, tm& tmLocal) noexcept;
// True while the process's standard error names something that can be written.
bool StdErrOpen() noexcept;

// Gives the free pages of the heap back to the system (what start-up used and let go of).
void ReleaseFreeHeap() noexcept;
// Pages of a block kept in memory; a refusal leaves the block usable.
bool LockPages(void* pAddress, size_t sizeBytes) noexcept;
void UnlockPages(void* pAddress, size_t sizeBytes) noexcept;
// sizeAlign is a power of two at least as large as a pointer.
void* AllocAligned(size_t sizeBytes, size_t sizeAlign) noexcept;
void FreeAligned(void* pBlock) noexcept;
// 0 when the system has no large pages to give.
size_t LargePageMinimum() noexcept;
// A block of large pages (sizeBytes a multiple of LargePageMinimum), or null.
void* AllocLargePages(size_t sizeBytes) noexcept;
void FreeLargePages(void* pBlock, size_t sizeBytes) noexcept;

// Threads: the routine's result is the thread's exit code.
using ThreadRoutine = uint32_t (*)(void* pArg);
// 0 or the error of the start.
int32_t StartThread(clNativeThread& hThread, ThreadRoutine fnRoutine, void* pArg) noexcept;
int32_t JoinThread(clNativeThread& hThread, uint32_t& uExitCode) noexcept;
int32_t DetachThread(clNativeThread& hThread) noexcept;
// Names the calling thread for debuggers and profilers; failures do not matter.
void NameThread(const char* pszName) noexcept;

// The process's socket layer: null when started, else the failure's text.
const char* StartSockets() noexcept;
void StopSockets() noexcept;

// Sends a state text ("READY=1", ...) to the service manager that started the process and asked for
// notices (systemd's NOTIFY_SOCKET: a socket path, or '@' for an abstract name). 0 when it was sent
// or nobody asked; else the system's error.
int32_t NotifyServiceManager(const char* pszState) noexcept;

} // namespace clSystem
