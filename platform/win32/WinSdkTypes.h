#pragma once
// The SDK's basic types, result codes and the audio clients' codes.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
