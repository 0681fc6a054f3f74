#pragma once
// The device-node tree: locating a node by instance identifier, its parent, node and device-interface
// properties, and the interface lists of a class.
//
// Every property query follows the size protocol: with too small a buffer (a null buffer and size 0
// included) the call answers CR_BUFFER_SMALL and stores the size needed in bytes and the property type;
// with room it copies the value and answers CR_SUCCESS. Strings are wide text with their terminating NUL.
// An absent property is CR_NO_SUCH_VALUE. The SDK's own types on Windows, look-alikes elsewhere
// (WinSdkDeviceNode.h of platform/<os>/); the calls are AudioSystem()'s (AudioSystem.h).

#include "platform/Com.h"

#include "WinSdkDeviceNode.h"

// A device property read from a property store (an endpoint's): both keys have one layout.
inline const PROPERTYKEY& StoreKey(const DEVPROPKEY& Key) noexcept
{
    static_assert(sizeof(DEVPROPKEY) == sizeof(PROPERTYKEY));
    return reinterpret_cast<const PROPERTYKEY&>(Key);
}
