#pragma once
// Audio clients and their render and capture services: the SDK's own on Windows, look-alikes of the same
// shapes elsewhere (WinSdkAudioClient.h of platform/<os>/).

#include "platform/WinTypes.h"

#include "WinSdkAudioClient.h"
