#pragma once
// USB hub requests: opening a hub by its interface path, the connection information of one port (with
// the device descriptor of the device attached there) and string descriptors by index and language.
// The SDK's own structures on Windows, look-alikes elsewhere (WinSdkUsbHub.h of platform/<os>/); the
// calls are AudioSystem()'s (AudioSystem.h).

#include "platform/Handle.h"

#include "WinSdkUsbHub.h"
