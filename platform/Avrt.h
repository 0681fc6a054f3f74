#pragma once
// The multimedia class scheduler: a thread joins a task class ("Pro Audio", "Playback", ...) and may
// raise its priority within it. The virtual layer only keeps the registration; it does not change the
// thread's scheduling (priorities are the business of lib/).

#include "platform/Handle.h"

enum AVRT_PRIORITY
{
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2
};

// Null on failure with GetLastError: ERROR_INVALID_TASK_NAME for a class the system does not know,
// or the error a root <fault call="AvSetMmThreadCharacteristics"> sets.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex);
// FALSE with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (or a root fault's error).
BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
