#pragma once
// The SDK's wait results.

#include <windows.h>
