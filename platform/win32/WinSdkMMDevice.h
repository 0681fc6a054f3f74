#pragma once
// The SDK's endpoint interfaces, the device topology and the endpoint property keys.

#include <windows.h>

#include <devicetopology.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propsys.h>
