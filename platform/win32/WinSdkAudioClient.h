#pragma once
// Audio clients and their render and capture services, from the SDK.

#include <windows.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmreg.h>
