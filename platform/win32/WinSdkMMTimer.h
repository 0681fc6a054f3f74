#pragma once
// The multimedia timer calls used around ASIO streams, from the SDK.

#include <windows.h>

#include <mmsystem.h>
