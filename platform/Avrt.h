#pragma once
// The multimedia class scheduler: a thread joins a task class ("Pro Audio", "Playback", ...) and may
// raise its priority within it. The SDK's own priorities on Windows, a look-alike elsewhere
// (WinSdkAvrt.h of platform/<os>/); the calls are AudioSystem()'s (AudioSystem.h).

#include "platform/Handle.h"

#include "WinSdkAvrt.h"
