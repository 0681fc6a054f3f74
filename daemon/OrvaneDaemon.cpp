#include "daemon/OrvaneDaemon.h"

#include "daemon/CommandLine.h"
#include "daemon/Environment.h"
#include "daemon/Process.h"
#include "daemon/ServiceNotify.h"
#include "lib/LogFile.h"
#include "lib/System.h"
#include "protocol/KeyMaterial.h"
#include "protocol/OrvaneConnection.h"

#include <botan/pk_keys.h>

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

// Set by a reload request (SIGHUP); the main loop reopens the log (after logrotate moved it).
static std::atomic<bool> g_bReopenLog{false};

static void ReopenHandler()
{
    g_bReopenLog.store(true);
}

// Seconds over which a line that peers can repeat at will is written once.
static constexpr double dRepeatedLineInterval = 10.0;

static void Wipe(clString& str)
{
    for (size_t i = 0; i < str.Length(); i++)
        str[i] = '\0';
    str.Clear();
}

// A refused value names its setting and keeps the conversion's message (whose code is 0).
[[noreturn]] static void ThrowSetting(const char* cpName, const clException& X)
{
    throw clXString((clString(cpName) + ": " + X.what()).c_str());
}

// Integer settings: unset gives the default, a set value must be an integer.
static bool ReadSwitch(const char* cpName, bool bDefault)
{
    if (!clEnvironment::IsSet(cpName))
        return bDefault;
    try
    {
        return clEnvironment::GetValue(cpName).ToInt() != 0;
    }
    catch (const clXString& X)
    {
        ThrowSetting(cpName, X);
    }
}

static uint16_t ReadPort(const char* cpName, uint16_t uDefault)
{
    if (!clEnvironment::IsSet(cpName))
        return uDefault;
    const clString strValue = clEnvironment::GetValue(cpName);
    uint32_t uPort;
    try
    {
        uPort = strValue.ToUInt();
    }
    catch (const clXString& X)
    {
        ThrowSetting(cpName, X);
    }
    // Cutting to 16 bits would listen on a port nobody asked for.
    if (uPort < 1 || uPort > 65535)
        throw clXString((clString(cpName) + ": port out of range 1..65535 '" + strValue + "'").c_str());
    return static_cast<uint16_t>(uPort);
}

const char* clOrvaneDaemon::BannerText()
{
    return "orvane network audio endpoint " ORVANE_VERSION;
}

void clOrvaneDaemon::ReopenLogIfAsked()
{
    if (!g_bReopenLog.exchange(false))
        return;
    if (g_Log.ReopenAppend())
        g_Log.Write(' ', "log reopened");
}

clOrvaneDaemon::clOrvaneDaemon()
    : m_bRun(true), m_bTrace(false), m_bIPv6(true), m_uPort(43210), m_bMcastIf(false),
      m_uMcastIfIndex(0), m_dAcceptResume{0.0, 0.0}, m_DiscoveryErrors(dRepeatedLineInterval),
      m_RefusedHosts(dRepeatedLineInterval), m_DroppedConnections(dRepeatedLineInterval)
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
        Process_SetStopHandler(nullptr, nullptr);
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
    Process_SetStopHandler(StopHandler, ReopenHandler);

    OpenLog();
    ReadSettings();

    g_strBanner = BannerText();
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

    const bool bListening = SetupSockets();
    if (bListening)
    {
        // Reading the keys, the configuration and the devices left free blocks that idle keeps resident.
        clSystem::ReleaseFreeHeap();
        Service_NotifyReady(m_uPort);
        MainLoop();
    }
    Service_NotifyStopping();
    EndConnections();

    Shutdown();
    // Given up after the retries (a stop signal during them is a normal end).
    return (bListening || !m_bRun.load()) ? 0 : iExitNoListen;
}

void clOrvaneDaemon::OpenLog()
{
    // A log file that cannot be opened is not reported: the log then stays silent.
    if (clEnvironment::IsSet("ORVANE_LOGFILE"))
        g_Log.Open(clEnvironment::GetValue("ORVANE_LOGFILE"));
    else if (ReadSwitch("ORVANE_SYSLOG", false))
        g_Log.OpenSyslog(Process_BaseName(g_strProgramName.c_str()));
    else if (Process_StdErrIsJournal(clEnvironment::GetValue("JOURNAL_STREAM").c_str()))
        g_Log.OpenJournal();
    else
        g_Log.OpenStdErr(g_strProgramName.c_str(), clSystem::ProcessId());
}

void clOrvaneDaemon::ReadSettings()
{
    g_bPlayPosition = ReadSwitch("ORVANE_POSITION", false);
    g_bMetadata = ReadSwitch("ORVANE_METADATA", false);
    g_bPicture = ReadSwitch("ORVANE_PICTURE", false);
    m_uPort = ReadPort("ORVANE_PORT", m_uPort);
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
