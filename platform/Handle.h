#pragma once
// Kernel handles and the calling thread's last error: the SDK's own on Windows, look-alikes of the same
// shapes elsewhere (WinSdkHandle.h of platform/<os>/).

#include "platform/WinTypes.h"

#include "WinSdkHandle.h"
