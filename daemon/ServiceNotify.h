#pragma once
// Readiness and stop notices to the service manager (systemd's Type=notify). When not started by a
// service manager, or on Windows, they do nothing.

#include <cstdint>

// Sends one notice (lines of NAME=value) to the socket NOTIFY_SOCKET names; false when there is none
// or it was not sent.
bool Service_Notify(const char* pszMessage);
// Once the listening and discovery sockets are up.
void Service_NotifyReady(uint16_t uPort);
// When the stop begins.
void Service_NotifyStopping();
