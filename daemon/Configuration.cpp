// The configuration file: ORVANE_CONFIG, or "orvane.xml" in the current directory when there is
// one. Read once at start; the connections only read the tree afterwards.

#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "lib/DirEntry.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"

#include <sys/stat.h>

void clOrvaneDaemon::ReadConfiguration()
{
    try
    {
        if (clEnvironment::IsSet("ORVANE_CONFIG"))
        {
            // Read even when it does not exist: the failure is reported below.
            m_Config.ParseFile(clEnvironment::GetValue("ORVANE_CONFIG").c_str());
            return;
        }
        clString strPath = clDirEntry::TransformPath("orvane.xml");
        struct stat Stat;
        if (stat(strPath.c_str(), &Stat) != 0)
            return;
        m_Config.ParseFile("orvane.xml");
    }
    catch (const clXXml& X)
    {
        g_Log.Write('#', clString("Configuration file read failure: ") + X.what());
    }
}
