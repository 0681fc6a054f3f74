#pragma once
// The multimedia timer calls used around ASIO streams: the SDK's own on Windows, look-alikes of the same
// shapes elsewhere (WinSdkMMTimer.h of platform/<os>/).

#include "platform/WinTypes.h"

#include "WinSdkMMTimer.h"
