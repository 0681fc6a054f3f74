// The listener: socket set-up with the IPv4-only fall-back and bounded retries, the main loop that
// answers discovery, accepts and reaps connections, and the end of the connections at shutdown.

#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "lib/DateTime.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/OrvaneConnection.h"
#include "protocol/SessionSecurity.h"

#include <exception>
#include <thread>

// Set-up is tried this many times in all, one second apart.
static constexpr unsigned uSetupTries = 61;
// Seconds a listening socket rests after its accept failed (out of descriptors, for instance).
static constexpr double dAcceptPause = 1.0;
// Connections that have not authenticated yet; beyond it the oldest of them is dropped.
static constexpr size_t uMaxUnauthenticated = 32;

bool clOrvaneDaemon::SetupSockets()
{
    unsigned uFailures = 0;
    while (m_bRun.load())
    {
        try
        {
            OpenSockets();
            return true;
        }
        catch (const clXSocket& X)
        {
            g_Log.Write('!', X.what());
            if (m_bIPv6)
            {
                CloseIPv6Sockets();
                g_Log.Write('#', "Socket failure, falling back to IPv4-only!");
                m_bIPv6 = false;
            }
            CloseIPv4Sockets();
            if (++uFailures >= uSetupTries)
            {
                g_Log.Write('#', clString("giving up: cannot listen on port ") +
                                     clString().FromUInt(m_uPort) + ": " + X.what());
                return false;
            }
            Sleep(1000);
        }
    }
    return false;
}

void clOrvaneDaemon::OpenSockets()
{
    m_bMcastIf = false;
    m_uMcastIfIndex = 0;
    if (m_bIPv6)
    {
        if (clEnvironment::IsSet("ORVANE_MCASTIF"))
            ChooseMulticastInterface();
        SetupDiscoverySocket(m_SockDiscovery6, true);
        SetupListenSocket(m_SockListen6, true);
    }
    SetupDiscoverySocket(m_SockDiscovery4, false);
    SetupListenSocket(m_SockListen4, false);
}

void clOrvaneDaemon::SetupListenSocket(clSocket& Sock, bool bIPv6)
{
    Sock.Create(bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (bIPv6)
        Sock.SetIPv6Only(true);
    Sock.SetReUse(true);
    Sock.Bind(*MakeAddress(bIPv6, nullptr, m_uPort));
    Sock.Listen(3);
    g_Log.Write(' ', clString("listen TCP port ") + clString().FromUInt(m_uPort) +
                         (bIPv6 ? " on ::" : " on 0.0.0.0"));
}

std::unique_ptr<clSocketAddr> clOrvaneDaemon::MakeAddress(bool bIPv6, const char* cpHost, uint16_t uPort)
{
    if (bIPv6)
    {
        auto pAddr = std::make_unique<clSocketAddrIPv6>();
        pAddr->Set(cpHost, uPort);
        return pAddr;
    }
    auto pAddr = std::make_unique<clSocketAddrIPv4>();
    pAddr->Set(cpHost, uPort);
    return pAddr;
}

// A socket that will not close is logged; its descriptor is gone all the same.
static void CloseLogged(clSocket& Sock)
{
    try
    {
        Sock.Close();
    }
    catch (const clException& X)
    {
        g_Log.Write('!', X.what());
    }
}

void clOrvaneDaemon::CloseIPv6Sockets()
{
    CloseLogged(m_SockDiscovery6);
    CloseLogged(m_SockListen6);
}

void clOrvaneDaemon::CloseIPv4Sockets()
{
    CloseLogged(m_SockDiscovery4);
    CloseLogged(m_SockListen4);
}

bool clOrvaneDaemon::Sleep(uint32_t uMilliseconds)
{
    // In slices, so that a stop signal ends the pause.
    constexpr uint32_t uSlice = 50;
    for (uint32_t uSlept = 0; uSlept < uMilliseconds && m_bRun.load(); uSlept += uSlice)
        std::this_thread::sleep_for(std::chrono::milliseconds(uSlice));
    return m_bRun.load();
}

void clOrvaneDaemon::MainLoop()
{
    while (m_bRun.load())
    {
        ReopenLogIfAsked();
        // A listening socket whose accept failed sits out its pause: its pending connection would
        // keep it readable and the loop would spin.
        const double dNow = DateTime_HighResNow();
        const clSocket::Handle iListen4 =
            dNow < m_dAcceptResume[0] ? clSocket::kInvalidHandle : m_SockListen4.GetHandle();
        const clSocket::Handle iListen6 =
            dNow < m_dAcceptResume[1] ? clSocket::kInvalidHandle : m_SockListen6.GetHandle();
        const clSocket::Handle iHandles[4] = {m_SockDiscovery4.GetHandle(), iListen4,
                                              m_SockDiscovery6.GetHandle(), iListen6};
        const uint32_t uReady = clSocketOp::WaitRead(iHandles, m_bIPv6 ? 4 : 2, 250);
        if (uReady & 0x1)
            HandleDiscovery(m_SockDiscovery4);
        if (m_bIPv6 && (uReady & 0x4))
            HandleDiscovery(m_SockDiscovery6);
        if ((uReady & 0x2) && !Accept(m_SockListen4))
            m_dAcceptResume[0] = DateTime_HighResNow() + dAcceptPause;
        if (m_bIPv6 && (uReady & 0x8) && !Accept(m_SockListen6))
            m_dAcceptResume[1] = DateTime_HighResNow() + dAcceptPause;
        Reap();
        const double dTurnEnd = DateTime_HighResNow();
        m_DiscoveryErrors.Flush(g_Log, dTurnEnd);
        m_RefusedHosts.Flush(g_Log, dTurnEnd);
        m_DroppedConnections.Flush(g_Log, dTurnEnd);
    }
}

bool clOrvaneDaemon::Accept(clSocket& ListenSock)
{
    // No peer can end the daemon: a failure here costs only this connection.
    std::unique_ptr<clSocketAddr> pPeerAddr;
    clSocket::Handle iHandle;
    try
    {
        iHandle = ListenSock.Accept(&pPeerAddr, 0);
    }
    catch (const std::exception& X)
    {
        g_Log.Write('!', X.what());
        return false;
    }
    if (iHandle == clSocket::kInvalidHandle)
        return true;
    try
    {
        // A host that just left must not be refused for a session that is already over.
        Reap();
        // The ASIO driver serves one authenticated host at a time: only a session that proved its
        // key holds it, so a silent connection locks nobody out.
        if (m_strBackend == "asio" && m_HostSlot.IsBusy() && !HostSlotHolderLeft())
        {
            clSocket Refused(iHandle);
            Refused.Close();
            m_RefusedHosts.Write(g_Log, '#',
                                 clString("host ") + (pPeerAddr ? pPeerAddr->AsString() : clString("?")) +
                                     " refused: the asio backend serves one host at a time",
                                 DateTime_HighResNow());
            return true;
        }
        DropUnauthenticated();
        AddConnection(iHandle, std::move(pPeerAddr));
    }
    catch (const std::exception& X)
    {
        g_Log.Write('!', X.what());
    }
    return true;
}

void clOrvaneDaemon::AddConnection(clSocket::Handle iHandle, std::unique_ptr<clSocketAddr> pPeerAddr)
{
    bool bTrace;
    std::unique_ptr<clSessionKey> pSessionKey;
    try
    {
        bTrace = clEnvironment::IsSet("ORVANE_TRACE") && clEnvironment::GetValue("ORVANE_TRACE").ToInt() != 0;
        pSessionKey = std::make_unique<clSessionKey>();
    }
    catch (...)
    {
        // The connection has not taken the handle yet.
        clSocket Orphan(iHandle);
        Orphan.Close();
        throw;
    }
    auto pConnection = std::make_unique<clOrvaneConnection>(iHandle, std::move(pPeerAddr), m_strBackend,
                                                            &m_Config, bTrace, std::move(pSessionKey));
    if (m_strBackend == "asio")
        pConnection->SetHostSlot(&m_HostSlot);
    pConnection->Create();
    m_Connections.push_back(std::move(pConnection));
}

bool clOrvaneDaemon::HostSlotHolderLeft()
{
    for (const auto& pConnection : m_Connections)
        if (m_HostSlot.IsHeldBy(pConnection.get()))
            return pConnection->HostHasLeft();
    return false;
}

void clOrvaneDaemon::DropUnauthenticated()
{
    size_t uWaiting = 0;
    for (const auto& pConnection : m_Connections)
        if (pConnection->GetRunFlag() && !pConnection->IsAuthenticated())
            uWaiting++;
    // The list is in accept order: the front ones have waited longest.
    for (auto it = m_Connections.begin(); uWaiting >= uMaxUnauthenticated && it != m_Connections.end(); ++it)
    {
        clOrvaneConnection& Connection = **it;
        if (!Connection.GetRunFlag() || !Connection.DropIfUnauthenticated())
            continue;
        const clSocketAddr* pPeer = Connection.GetPeerAddr();
        m_DroppedConnections.Write(g_Log, '#',
                                   clString("too many unauthenticated connections, dropped ") +
                                       (pPeer ? pPeer->AsString() : clString("?")),
                                   DateTime_HighResNow());
        uWaiting--;
    }
}

void clOrvaneDaemon::Reap()
{
    for (auto it = m_Connections.begin(); it != m_Connections.end();)
    {
        clOrvaneConnection& Connection = **it;
        if (Connection.IsRunning())
        {
            ++it;
            continue;
        }
        if (Connection.GetRunFlag())
            Connection.ClearRunFlag();
        Connection.Wait();
        it = m_Connections.erase(it);
    }
}

void clOrvaneDaemon::EndConnections()
{
    // First ask every session to end, so that they wind down together, then wait for each.
    for (auto& pConnection : m_Connections)
        pConnection->RequestStop();
    for (auto& pConnection : m_Connections)
        pConnection->Wait();
    m_Connections.clear();
}
