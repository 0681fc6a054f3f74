#pragma once
// The system objects the foundation classes hold, as Win32 has them. Storage only: <windows.h> stays
// out of the headers, whose users declare Windows names of their own.

#include <cstdint>

struct clNativeMutex // a CRITICAL_SECTION
{
    alignas(void*) unsigned char aStorage[40];
};
struct clNativeCondition // a CONDITION_VARIABLE
{
    void* pValue;
};
using clNativeThread = void*; // a thread HANDLE
using clNativeFile = void*;   // a file or file-mapping HANDLE
// INVALID_HANDLE_VALUE; a mapping that does not exist is held as this too.
inline void* const clNativeNoFile = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
