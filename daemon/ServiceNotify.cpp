#include "daemon/ServiceNotify.h"

#ifdef ORVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>

void Service_NotifyReady(uint16_t uPort)
{
    sd_notifyf(0, "READY=1\nSTATUS=Listening on port %u", static_cast<unsigned>(uPort));
}

void Service_NotifyStopping()
{
    sd_notify(0, "STOPPING=1");
}
#else
void Service_NotifyReady(uint16_t) {}

void Service_NotifyStopping() {}
#endif
