#pragma once
// Readiness and stop notices to the service manager (systemd's Type=notify). When the daemon was not
// started by a manager that asks for them, they do nothing.

#include <cstdint>

// Once the listening and discovery sockets are up.
void Service_NotifyReady(uint16_t uPort);
// When the stop begins.
void Service_NotifyStopping();
