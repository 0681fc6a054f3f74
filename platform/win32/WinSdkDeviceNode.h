#pragma once
// The SDK's device-node types, result codes, device property keys and the hub interface class.

#include <windows.h>

#include <cfgmgr32.h>
#include <devpkey.h>
#include <usbiodef.h>

// The device-property equality the SDK leaves to macros.
inline bool operator==(const DEVPROPKEY& Left, const DEVPROPKEY& Right) noexcept
{
    return Left.pid == Right.pid && IsEqualGUID(Left.fmtid, Right.fmtid);
}
