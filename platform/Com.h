#pragma once
// The component-object basics the audio facilities are built on: the SDK's own on Windows, look-alikes
// of the same shapes elsewhere (WinSdkCom.h of platform/<os>/).

#include "platform/WinTypes.h"

#include "WinSdkCom.h"
