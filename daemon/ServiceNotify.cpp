#include "daemon/ServiceNotify.h"

#include "lib/LogFile.h"
#include "lib/System.h"

#include <string>

namespace
{
void Notify(const char* pszState)
{
    // The manager then waits out its own time-out: worth a line, not worth stopping for.
    const int32_t iErr = clSystem::NotifyServiceManager(pszState);
    if (iErr != 0)
        g_Log.WriteErrno('?', "service manager notice not sent", iErr);
}
} // namespace

void Service_NotifyReady(uint16_t uPort)
{
    const std::string strState = "READY=1\nSTATUS=Listening on port " + std::to_string(uPort);
    Notify(strState.c_str());
}

void Service_NotifyStopping()
{
    Notify("STOPPING=1");
}
