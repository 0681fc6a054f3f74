#pragma once
// The device list of --list-devices: every backend built in (or the one ORVANE_BACKEND names),
// each engine's device table by direction.

#include <cstdio>

// Returns the process exit code: 0, or 64 for a backend that is not built in.
int DeviceList_Print(FILE* fpOut, FILE* fpErr);
