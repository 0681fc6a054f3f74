#pragma once
// Look-alikes of the SDK's device-node types, result codes and property keys.

#include "platform/Com.h"

using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;
using DEVPROPTYPE = ULONG;
using DEVINSTID_W = WCHAR*;
using PZZWSTR = WCHAR*;
// Same layout as a property key: format identifier and property identifier.
using DEVPROPKEY = PROPERTYKEY;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
constexpr CONFIGRET CR_INVALID_DATA = 0x1F;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x07;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;

constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
constexpr ULONG CM_LOCATE_DEVNODE_PHANTOM = 0x1;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;

extern const DEVPROPKEY DEVPKEY_Device_InstanceId;            // string, nodes and interfaces
extern const DEVPROPKEY DEVPKEY_Device_BusReportedDeviceDesc; // string, nodes
extern const DEVPROPKEY DEVPKEY_Device_Address;               // 32-bit unsigned, nodes: the hub port
extern const DEVPROPKEY DEVPKEY_Device_MatchingDeviceId;      // string, read from endpoint property stores
extern const GUID GUID_DEVINTERFACE_USB_HUB;
