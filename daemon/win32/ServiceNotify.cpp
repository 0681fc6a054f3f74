#include "daemon/ServiceNotify.h"

// No service manager takes these notices on Windows.
bool Service_Notify(const char*)
{
    return false;
}

void Service_NotifyReady(uint16_t) {}

void Service_NotifyStopping() {}
