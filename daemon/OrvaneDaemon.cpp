#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "daemon/Process.h"
#include "lib/LogFile.h"
#include "protocol/KeyMaterial.h"
#include "protocol/OrvaneConnection.h"

#include <botan/pk_keys.h>

#include <unistd.h>

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.0.0"
#endif

clString g_strProgramName;

// For the stop handler; set while Run serves.
static std::atomic<clOrvaneDaemon*> g_pDaemon{nullptr};
static clString g_strBanner;

static void StopHandler()
{
    clOrvaneDaemon* pDaemon = g_pDaemon.load();
    if (pDaemon != nullptr)
        pDaemon->Stop();
}

static void Wipe(clString& str)
{
    for (size_t i = 0; i < str.Length(); i++)
        str[i] = '\0';
    str.Clear();
}

// Integer settings: unset gives the default, a set value must be an integer.
static bool ReadSwitch(const char* cpName, bool bDefault)
{
    if (!clEnvironment::IsSet(cpName))
        return bDefault;
    return clEnvironment::GetValue(cpName).ToInt() != 0;
}

clOrvaneDaemon::clOrvaneDaemon()
    : m_bRun(true), m_bTrace(false), m_bIPv6(true), m_uPort(43210), m_bMcastIf(false),
      m_uMcastIfIndex(0), m_dAcceptResume{0.0, 0.0}
{
    m_bTrace = ReadSwitch("ORVANE_TRACE", false);
    char cpHost[256] = {};
    if (gethostname(cpHost, 255) == 0)
        m_strName = cpHost;
    if (m_strName.Length() == 0)
        m_strName = "default";
}

clOrvaneDaemon::~clOrvaneDaemon()
{
    if (g_pDaemon.load() == this)
    {
        Process_SetStopHandler(nullptr);
        g_pDaemon.store(nullptr);
    }
    // Only when Run was left by an exception: the connections must not outlive their daemon.
    try
    {
        EndConnections();
    }
    catch (...)
    {
    }
}

int clOrvaneDaemon::Run(int iArgC, char* cpArgV[])
{
    m_strGroups[0] = "224.0.0.199";
    m_strGroups[1] = "239.192.0.199";
    m_strGroups[2] = "ff02::c7";
    m_strGroups[3] = "ff05::c7";

    g_strProgramName = (iArgC > 0 && cpArgV != nullptr && cpArgV[0] != nullptr) ? cpArgV[0] : "";
    g_pDaemon.store(this);
    Process_SetStopHandler(StopHandler);

    OpenLog();
    ReadSettings();

    g_strBanner = "orvane network audio endpoint " ORVANE_VERSION;
    g_Log.Write(' ', g_strBanner);

    if (!LoadKeys())
    {
        Wipe(g_strBanner);
        g_pEndpointKey.reset();
        g_pHostKey.reset();
        return -1;
    }

    ReadConfiguration();
    ChooseBackend();

    if (SetupSockets())
        MainLoop();
    EndConnections();

    Shutdown();
    return 0;
}

void clOrvaneDaemon::OpenLog()
{
    // A log file that cannot be opened is not reported: the log then stays silent.
    if (clEnvironment::IsSet("ORVANE_LOGFILE"))
        g_Log.Open(clEnvironment::GetValue("ORVANE_LOGFILE"));
    else
        g_Log.OpenStdErr(g_strProgramName.c_str(), static_cast<int32_t>(getpid()));
}

void clOrvaneDaemon::ReadSettings()
{
    g_bPlayPosition = ReadSwitch("ORVANE_POSITION", false);
    g_bMetadata = ReadSwitch("ORVANE_METADATA", false);
    g_bPicture = ReadSwitch("ORVANE_PICTURE", false);
    if (clEnvironment::IsSet("ORVANE_PORT"))
        m_uPort = static_cast<uint16_t>(clEnvironment::GetValue("ORVANE_PORT").ToUInt() & 0xFFFF);
    m_bIPv6 = ReadSwitch("ORVANE_IPV6", true);
    if (clEnvironment::IsSet("ORVANE_NAME"))
        m_strName = clEnvironment::GetValue("ORVANE_NAME");
}

void clOrvaneDaemon::ChooseBackend()
{
    m_strBackend = clEnvironment::GetValue("ORVANE_BACKEND");
    if (m_strBackend.Length() == 0)
        m_strBackend = "asio";
    if (m_strBackend == "asio")
        g_Log.Write(' ', "ASIO Technology by Steinberg Media Technologies GmbH.");
}

void clOrvaneDaemon::Shutdown()
{
    if (m_bIPv6)
        CloseIPv6Sockets();
    CloseIPv4Sockets();
    // The key password was wiped as soon as the key was decrypted (KeyFiles.cpp).
    Wipe(g_strBanner);
    g_pEndpointKey.reset();
    g_pHostKey.reset();
}
