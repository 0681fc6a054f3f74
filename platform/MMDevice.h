#pragma once
// Audio endpoints: the enumerator (collections by flow and state, the default endpoint, an endpoint by
// identifier), the endpoint itself (identifier, state, property store, activation of its audio client
// or device topology) and the topology's connector to the adapter.

// The SDK's own on Windows, look-alikes of the same shapes elsewhere (WinSdkMMDevice.h of platform/<os>/).

#include "platform/AudioClient.h"
#include "platform/Com.h"
#include "platform/DeviceNode.h"

#include "WinSdkMMDevice.h"
