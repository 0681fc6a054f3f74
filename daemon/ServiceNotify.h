#pragma once
// Readiness and stop notices to the service manager (systemd's Type=notify). Without libsystemd
// in the build, or when not started by a service manager, they do nothing.

#include <cstdint>

// Once the listening and discovery sockets are up.
void Service_NotifyReady(uint16_t uPort);
// When the stop begins.
void Service_NotifyStopping();
