// The discovery responder: the two multicast sockets, the choice of the multicast interface, the
// answer to a discover datagram and the trigger that releases waiting engines.

#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/OrvaneConnection.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <vector>

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.0.0"
#endif

#if defined(__linux__)
#define ORVANE_OS "linux"
#else
#define ORVANE_OS "unknown"
#endif
#if defined(__x86_64__)
#define ORVANE_ARCH "x86_64"
#elif defined(__aarch64__)
#define ORVANE_ARCH "aarch64"
#elif defined(__i386__)
#define ORVANE_ARCH "x86"
#else
#define ORVANE_ARCH "unknown"
#endif

// The release version and the platform the daemon was built for.
static constexpr const char* cpDiscoveryVersion = ORVANE_VERSION " " ORVANE_OS "-" ORVANE_ARCH;
// Bit 0: sealed sessions are offered.
static constexpr const char* cpDiscoveryFeatures = "1";

// OpenSockets() calls this only when IPv6 is on and ORVANE_MCASTIF is set, and clears m_bMcastIf
// and m_uMcastIfIndex just before. If no interface matches, m_bMcastIf stays false and
// SetupDiscoverySocket() sets no multicast interface on either socket.
void clOrvaneDaemon::ChooseMulticastInterface()
{
    m_strMcastIf = clEnvironment::GetValue("ORVANE_MCASTIF");
    // Link-local IPv6 addresses are enough to choose an interface for multicast.
    clSocketAddrDualStack Interfaces;
    Interfaces.InitInterfaces(true);

    g_Log.Write(' ', "Network interfaces:");
    for (const auto& [strName, Pair] : Interfaces.GetInterfaces())
    {
        clString strIdx;
        strIdx.FromUInt(Interfaces.GetInterfaceIndex(strName));
        g_Log.Write(' ', clString("\tif[") + strName + "] ipv4=" + Pair.first.AsString() +
                             " ipv6=" + Pair.second.AsString() + " idx=" + strIdx);
    }

    const bool bAny = m_strMcastIf == "*";
    // Names beginning with "lo" are passed over before the setting is compared, so naming such an
    // interface selects nothing. With "*" the first remaining interface wins, and its name
    // replaces the star so that the later log line shows the real interface.
    for (const auto& [strName, Pair] : Interfaces.GetInterfaces())
    {
        if (std::strncmp(strName.c_str(), "lo", 2) == 0)
            continue;
        if (!bAny && !(strName == m_strMcastIf))
            continue;
        m_bMcastIf = true;
        m_uMcastIfIndex = Interfaces.GetInterfaceIndex(strName);
        m_McastIfAddr4.CopyFrom(Pair.first);
        if (bAny)
            m_strMcastIf = strName;
        break;
    }
}

// Runs once per address family, and again on every set-up attempt. A clXSocket thrown from any
// step here ends in SetupSockets(), which closes the sockets and either tries again or gives up.
void clOrvaneDaemon::SetupDiscoverySocket(clSocket& Sock, bool bIPv6)
{
    Sock.Create(bIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // A separate IPv4 socket is bound to the same port, so this one must leave IPv4 traffic alone.
    if (bIPv6)
        Sock.SetIPv6Only(true);
    Sock.SetMulticastLoop(true);
    if (m_bMcastIf)
    {
        if (bIPv6)
            Sock.SetMulticastInterface(m_uMcastIfIndex);
        else
            Sock.SetMulticastInterface(m_McastIfAddr4);
    }
    // Address reuse has to be set before the bind, since the bind is what checks for a conflict.
    Sock.SetReUse(true);
    Sock.Bind(*MakeAddress(bIPv6, nullptr, m_uPort));
    // m_strGroups keeps the IPv4 groups at 0 and 1 and the IPv6 groups at 2 and 3, so an IPv6
    // socket joins entries 2 and 3.
    const int iFirst = bIPv6 ? 2 : 0;
    for (int i = iFirst; i < iFirst + 2; i++)
        Sock.JoinGroup(*MakeAddress(bIPv6, m_strGroups[i].c_str(), m_uPort));

    // A chosen interface is logged once, by the IPv6 socket, while the IPv4 socket stays silent.
    // Without one, each socket logs the address it is bound to.
    if (bIPv6 && m_bMcastIf)
        g_Log.Write(' ', clString("listen discovery on ") + m_strMcastIf);
    else if (!m_bMcastIf)
        g_Log.Write(' ', clString("listen discovery on ") + Sock.GetSockName()->AsString());
}

// The format must hold exactly one %s. The flush makes the line appear at once even when stdout is
// a pipe or a file, which would otherwise be buffered.
static void TraceLine(const char* cpFormat, const char* cpText)
{
    std::printf(cpFormat, cpText);
    std::fflush(stdout);
}

// Takes one datagram per call; MainLoop() calls again while the socket stays readable. A
// clException raised by a malformed datagram or a failed send is logged here, so it costs only
// that datagram and does not leave the main loop.
void clOrvaneDaemon::HandleDiscovery(clSocket& Sock)
{
    try
    {
        // Zero-filled and one byte longer than the largest datagram: the text always ends in NUL.
        std::vector<char> Buffer(65536, 0);
        sockaddr_storage From = {};
        // Goes in as the room in From and is then used as the length of the sender's address.
        socklen_t FromLen = 128;
        const int64_t iReceived =
            Sock.RecvFrom(Buffer.data(), 65535, reinterpret_cast<sockaddr*>(&From), &FromLen);
        if (iReceived <= 0)
            return;
        std::unique_ptr<clSocketAddr> pSender =
            clSocketAddrDetect::Get(reinterpret_cast<const sockaddr*>(&From), FromLen);
        if (m_bTrace)
            TraceLine("m-in: %s\n", Buffer.data());

        clXmlElement Root;
        const char* cpCursor = Buffer.data();
        Root.Parse(cpCursor);

        clXmlElement* pDiscover = nullptr;
        clXmlElement* pTrigger = nullptr;
        // The reply is the request's own tree with attributes added, so whatever else the sender
        // put in it goes back too. A discover element has precedence: a trigger in the same
        // datagram is then ignored.
        if (Root.FindChild("discover", pDiscover))
        {
            g_Log.Write('*', clString("discovery from ") + pSender->AsStringWithPort());
            // A request for some other service is still answered, with the result "NA".
            pDiscover->SetAttribute("result", pDiscover->GetText() == "network audio" ? "OK" : "NA");
            pDiscover->SetAttribute("name", m_strName);
            pDiscover->SetAttribute("version", cpDiscoveryVersion);
            pDiscover->SetAttribute("protocol", "6");
            pDiscover->SetAttribute("trigger", "0");
            pDiscover->SetAttribute("os", "windows");
            pDiscover->SetAttribute("features", cpDiscoveryFeatures);
            clString strReply(clXmlElement::cpDeclaration);
            Root.WriteTo(strReply);
            // The terminating NUL travels with the text.
            Sock.SendTo(strReply.c_str(), strReply.Length() + 1, *pSender);
            if (m_bTrace)
                TraceLine("m-out: %s\n", strReply.c_str());
        }
        else if (Root.FindChild("trigger", pTrigger))
        {
            g_Log.Write('*', clString("trigger from ") + pSender->AsStringWithPort());
            // A trigger gets no reply and is logged even when it is ignored. The order of the
            // tests matters: pScope is null until GetAttribute() has found the attribute, so it
            // may only be dereferenced after that call succeeded.
            const clString* pScope = nullptr;
            if (pTrigger->GetText() == "network audio" && pTrigger->GetAttribute("scope", pScope) &&
                *pScope == "all")
                TriggerEngines();
        }
    }
    catch (const clException& X)
    {
        g_Log.Write('!', clString("discovery handling error: ") + X.what());
    }
}

// HandleDiscovery(), Accept() and Reap() run one after the other in MainLoop(), so the list does
// not change during this walk. A connection that has ended but is not yet reaped is still in it
// and is called as well.
void clOrvaneDaemon::TriggerEngines()
{
    // Each connection holds its engine lock while it forwards the trigger.
    for (auto& pConnection : m_Connections)
        pConnection->TriggerEngine();
}
