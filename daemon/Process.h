#pragma once
// Preparation of the process before the daemon starts: the Linux meaning of each step.

// The major number of a kernel release text ("6.1.0-18-amd64" -> 6); -1 when it has none.
int Process_KernelMajor(const char* cpRelease);

// False when the running kernel is older than 3.0 or its release cannot be read.
bool Process_CheckVersion();

// Lets the process lock as much memory as its hard limit allows (soft RLIMIT_MEMLOCK := hard);
// false when the limit cannot be set.
bool Process_EnableLockMemory();

// Asks for a raised scheduling priority for the calling thread; refusals are tolerated.
void Process_RaisePriority();

// The last component of a path ("/usr/sbin/orvane" -> "orvane").
const char* Process_BaseName(const char* cpPath);

// True when standard error is the journal stream that JOURNAL_STREAM ("device:inode") names, as
// systemd sets it for a service; a redirected standard error does not match.
bool Process_StdErrIsJournal(const char* cpJournalStream);
