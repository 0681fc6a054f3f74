#pragma once
// Events with time-outs: the wait objects through which an audio client tells its engine that a
// period has passed. The SDK's wait results on Windows, look-alikes elsewhere (WinSdkEvent.h of
// platform/<os>/); the calls are AudioSystem()'s (AudioSystem.h).

#include "platform/Handle.h"

#include "WinSdkEvent.h"
