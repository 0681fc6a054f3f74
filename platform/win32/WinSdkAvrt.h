#pragma once
// The SDK's multimedia class priorities.

#include <windows.h>

#include <avrt.h>
