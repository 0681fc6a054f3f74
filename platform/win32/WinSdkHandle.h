#pragma once
// Kernel handles and the calling thread's last error, from the SDK.

#include <windows.h>
