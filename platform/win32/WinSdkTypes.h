#pragma once
// The SDK's basic types, result codes and the audio clients' codes.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

// Codes the engines and the simulator name that these SDK headers leave out (values as documented).
#ifndef E_NOTFOUND
constexpr HRESULT E_NOTFOUND = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
#endif
#ifndef ERROR_INVALID_TASK_NAME
constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;
#endif
