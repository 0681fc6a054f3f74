#pragma once
// Preparation of the process before the daemon starts, and its stop request. daemon/posix/ and
// daemon/win32/ implement it: on Windows as the system has each step, on Linux its nearest meaning.

// False when the system is too old (Windows before 6.0, Linux before 3.0) or its version cannot be read.
bool Process_CheckVersion();

// COM for the main thread (a single-threaded apartment); false when refused. Nothing on Linux.
bool Process_InitCom();
void Process_ReleaseCom();

// The right to lock memory: the lock-memory privilege on Windows, the soft RLIMIT_MEMLOCK raised to
// the hard limit on Linux; false when a step fails.
bool Process_EnableLockMemory();

// The multimedia class "Playback" at high priority for the calling thread (on Linux a raised
// scheduling priority); refusals are tolerated.
void Process_RaisePriority();

// fnStop runs when the user asks the process to stop (Ctrl-C, Ctrl-Break or closing the console on
// Windows; SIGINT or SIGTERM on Linux), fnReopen when a reload is asked for (SIGHUP; Windows has no
// such request for a console program); null restores the system's defaults.
void Process_SetStopHandler(void (*fnStop)(), void (*fnReopen)());

// The last component of a path ("/usr/sbin/orvane" -> "orvane"; on Windows "\\" separates too).
const char* Process_BaseName(const char* cpPath);

// True when standard error is the journal stream that JOURNAL_STREAM ("device:inode") names, as
// systemd sets it for a service; a redirected standard error does not match. Never on Windows.
bool Process_StdErrIsJournal(const char* cpJournalStream);
