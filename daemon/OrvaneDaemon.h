#pragma once
// The daemon process: settings, log, key material, configuration, the listener with its main loop
// and the discovery responder. One object, owned by the entry point, on the main thread.

#include "lib/LogFile.h"
#include "lib/Socket.h"
#include "lib/SocketAddr.h"
#include "lib/String.h"
#include "lib/XmlElement.h"
#include "protocol/HostSlot.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

class clOrvaneConnection;

// The program's name (first command-line argument), the log ident.
extern clString g_strProgramName;

class clOrvaneDaemon
{
public:
    clOrvaneDaemon();
    virtual ~clOrvaneDaemon();

    clOrvaneDaemon(const clOrvaneDaemon&) = delete;
    clOrvaneDaemon& operator=(const clOrvaneDaemon&) = delete;

    // Serves until a stop signal; returns the process exit code.
    int Run(int iArgC, char* cpArgV[]);

    // "orvane network audio endpoint " and the version.
    static const char* BannerText();

    // Async-signal-safe: only clears the run flag, the main loop does the rest.
    void Stop() noexcept { m_bRun.store(false); }

private:
    // Start-up and shutdown (OrvaneDaemon.cpp)
    void OpenLog();
    void ReadSettings();
    void ChooseBackend();
    // After a SIGHUP: the log file is opened again under its name.
    void ReopenLogIfAsked();
    void Shutdown();

    // Key material (KeyFiles.cpp); false after the failure line was logged.
    bool LoadKeys();

    // Configuration file (Configuration.cpp)
    void ReadConfiguration();

    // Listener and connection dispatch (Listener.cpp)
    bool SetupSockets();
    void OpenSockets();
    void SetupListenSocket(clSocket& Sock, bool bIPv6);
    void CloseIPv6Sockets();
    void CloseIPv4Sockets();
    void MainLoop();
    // False when the accept call itself failed.
    bool Accept(clSocket& ListenSock);
    void AddConnection(clSocket::Handle iHandle, std::unique_ptr<clSocketAddr> pPeerAddr);
    void Reap();
    // Ends the oldest connections that have not authenticated, so that a new one fits the cap.
    void DropUnauthenticated();
    // The host of the session that holds the host slot has closed its side.
    bool HostSlotHolderLeft();
    void EndConnections();
    bool Sleep(uint32_t uMilliseconds);
    // The any-address of the family when cpHost is null.
    static std::unique_ptr<clSocketAddr> MakeAddress(bool bIPv6, const char* cpHost, uint16_t uPort);

    // Discovery responder (Discovery.cpp)
    void ChooseMulticastInterface();
    void SetupDiscoverySocket(clSocket& Sock, bool bIPv6);
    void HandleDiscovery(clSocket& Sock);
    void TriggerEngines();
    // Not for us: a reply (ours or another endpoint's), or a datagram from our own socket.
    bool IsReplyOrOwn(const clXmlElement& Discover, const clSocketAddr& Sender) const;
    // The "discovery handling error: " line, rate-limited.
    void LogDiscoveryError(const clString& strMessage);

    std::atomic<bool> m_bRun;
    bool m_bTrace;
    bool m_bIPv6;
    clString m_strName;
    clString m_strBackend;
    clXmlElement m_Config;

    clSocket m_SockDiscovery4;
    clSocket m_SockDiscovery6;
    clSocket m_SockListen4;
    clSocket m_SockListen6;
    // Owned; changed only on the main thread (the stop handler does not touch it).
    std::list<std::unique_ptr<clOrvaneConnection>> m_Connections;

    uint16_t m_uPort;
    // "224.0.0.199", "239.192.0.199", "ff02::c7", "ff05::c7"
    clString m_strGroups[4];
    // The multicast interface: chosen only with IPv6 on and ORVANE_MCASTIF set.
    bool m_bMcastIf;
    clString m_strMcastIf;
    uint32_t m_uMcastIfIndex;
    clSocketAddrIPv4 m_McastIfAddr4;
    // When the IPv4 and IPv6 listening sockets are waited on again after a failed accept.
    double m_dAcceptResume[2];
    // The "asio" backend's driver serves one authenticated host at a time.
    clHostSlot m_HostSlot;
    // Lines that anyone on the network can make us write again and again.
    clLogRepeatLimit m_DiscoveryErrors;
    clLogRepeatLimit m_RefusedHosts;
    clLogRepeatLimit m_DroppedConnections;
};
