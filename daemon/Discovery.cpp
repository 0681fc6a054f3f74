// The discovery responder: the two multicast sockets, the choice of the multicast interface, the
// answer to a discover datagram and the trigger that releases waiting engines.

#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "lib/DateTime.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/OrvaneConnection.h"

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef ORVANE_VERSION
// Stands in when the build defines no version. The adjacent literals below join into one text,
// such as "0.0.0 linux-x86_64".
#define ORVANE_VERSION "0.0.0"
#endif

#if defined(__linux__)
#define ORVANE_OS "linux"
#elif defined(_WIN32)
#define ORVANE_OS "windows"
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

// Picks the interface that SetupDiscoverySocket binds multicast to. OpenSockets clears m_bMcastIf
// beforehand, so when nothing matches it stays false and the system's default interface is used.
void clOrvaneDaemon::ChooseMulticastInterface()
{
    // Read again on each set-up try, which brings back the "*" that a former try replaced with a
    // real name.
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
    for (const auto& [strName, Pair] : Interfaces.GetInterfaces())
    {
        // Names that begin with "lo" are passed over, even when the setting asks for one.
        if (std::strncmp(strName.c_str(), "lo", 2) == 0)
            continue;
        if (!bAny && !(strName == m_strMcastIf))
            continue;
        m_bMcastIf = true;
        // Both forms are kept because the sockets differ: IPv6 selects an interface by index, IPv4
        // by address.
        m_uMcastIfIndex = Interfaces.GetInterfaceIndex(strName);
        m_McastIfAddr4.CopyFrom(Pair.first);
        // The log line in SetupDiscoverySocket then shows the interface really chosen instead of
        // "*".
        if (bAny)
            m_strMcastIf = strName;
        break;
    }
}

// Makes one socket ready to receive discovery datagrams. Options come before Bind and the groups
// after it; a clXSocket thrown on the way reaches SetupSockets, which closes the sockets and tries
// again.
void clOrvaneDaemon::SetupDiscoverySocket(clSocket& Sock, bool bIPv6)
{
    Sock.Create(bIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Keeps the IPv6 socket off IPv4 traffic, so that the IPv4 socket can bind the same port
    // beside it.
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
    // Has to precede Bind, where address reuse is decided.
    Sock.SetReUse(true);
    Sock.Bind(*MakeAddress(bIPv6, nullptr, m_uPort));
    // m_strGroups holds the IPv4 groups at 0 and 1 and the IPv6 groups at 2 and 3.
    const int iFirst = bIPv6 ? 2 : 0;
    for (int i = iFirst; i < iFirst + 2; i++)
        Sock.JoinGroup(*MakeAddress(bIPv6, m_strGroups[i].c_str(), m_uPort));

    // With a chosen interface only the IPv6 socket logs, so the name appears once; otherwise each
    // socket logs its own address.
    if (bIPv6 && m_bMcastIf)
        g_Log.Write(' ', clString("listen discovery on ") + m_strMcastIf);
    else if (!m_bMcastIf)
        g_Log.Write(' ', clString("listen discovery on ") + Sock.GetSockName()->AsString());
}

// cpFormat must hold exactly one %s. The flush makes a line appear at once even when standard
// output is a pipe or a file.
static void TraceLine(const char* cpFormat, const char* cpText)
{
    std::printf(cpFormat, cpText);
    std::fflush(stdout);
}

// The attributes of a reply; a request's own ones of these names give way.
static void SetReplyAttributes(clXmlElement& Discover, const char* cpResult, const clString& strName)
{
    Discover.SetAttribute("result", cpResult);
    Discover.SetAttribute("name", strName);
    Discover.SetAttribute("version", cpDiscoveryVersion);
    Discover.SetAttribute("protocol", "6");
    Discover.SetAttribute("trigger", "0");
    Discover.SetAttribute("os", "windows");
    Discover.SetAttribute("features", cpDiscoveryFeatures);
}

// Compares addresses without their ports. A family other than AF_INET is read as IPv6, so callers
// must pass one of these two.
static bool SameHost(const sockaddr* pA, const sockaddr* pB)
{
    if (pA->sa_family != pB->sa_family)
        return false;
    if (pA->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(pA)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(pB)->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(pA)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(pB)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Loopback, or one of this machine's interface addresses.
static bool IsLocalAddress(const sockaddr* pAddr)
{
    if (pAddr->sa_family == AF_INET &&
        (ntohl(reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr.s_addr) >> 24) == 127)
        return true;
    if (pAddr->sa_family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_addr))
        return true;
    // Listed anew on each call, so an address gained or lost while the daemon runs is noticed.
    std::vector<clAdapterAddress> Adapters;
    // Without a list the sender counts as foreign.
    if (SocketAddr_ListAdapters(pAddr->sa_family, Adapters) != 0)
        return false;
    for (const clAdapterAddress& Adapter : Adapters)
        if (SameHost(pAddr, reinterpret_cast<const sockaddr*>(&Adapter.Addr)))
            return true;
    return false;
}

bool clOrvaneDaemon::IsReplyOrOwn(const clXmlElement& Discover, const clSocketAddr& Sender) const
{
    // Answering answers lets two endpoints (or one, through a forged sender) bounce replies forever.
    const clString* pResult = nullptr;
    // The attribute's presence is enough; its value does not matter.
    if (Discover.GetAttribute("result", pResult))
        return true;
    // Both conditions are needed: a player on this machine uses another port and gets its answer,
    // and so does another machine that sends from the same port. Testing the port first also
    // spares most senders the adapter listing.
    return Sender.GetPort() == m_uPort && IsLocalAddress(Sender.GetSockAddr());
}

// Goes through m_DiscoveryErrors rather than straight to the log; MainLoop flushes that object
// every turn, with times from the same clock as the one passed here.
void clOrvaneDaemon::LogDiscoveryError(const clString& strMessage)
{
    m_DiscoveryErrors.Write(g_Log, '!',
                            clString("discovery handling error: ") + clLogFile::Excerpt(strMessage),
                            DateTime_HighResNow());
}

// Takes one datagram per call, from MainLoop when the socket is readable. A discover element is
// answered with its own text plus our attributes; a trigger is passed to the engines and gets no
// reply. A clException, as from malformed input, is logged and the loop goes on.
void clOrvaneDaemon::HandleDiscovery(clSocket& Sock)
{
    try
    {
        // Zero-filled and one byte longer than the largest datagram: the text always ends in NUL.
        std::vector<char> Buffer(65536, 0);
        sockaddr_storage From = {};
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

        // Both point into Root's tree, so attributes set through pDiscover come out when Root is
        // written.
        clXmlElement* pDiscover = nullptr;
        clXmlElement* pTrigger = nullptr;
        if (Root.FindChild("discover", pDiscover))
        {
            if (IsReplyOrOwn(*pDiscover, *pSender))
            {
                // Logged only while tracing; otherwise every answer from another endpoint would
                // add a line.
                if (m_bTrace)
                    g_Log.Write('*', clString("discovery reply from ") + pSender->AsStringWithPort() +
                                         " not answered");
                return;
            }
            g_Log.Write('*', clString("discovery from ") + pSender->AsStringWithPort());
            // A request for something else is still answered, with "NA".
            const char* cpResult = pDiscover->GetText() == "network audio" ? "OK" : "NA";
            SetReplyAttributes(*pDiscover, cpResult, m_strName);
            clString strReply(clXmlElement::cpDeclaration);
            Root.WriteTo(strReply);

            // No reply may be worth more to a forged sender than it sent: the request, our
            // attributes and the declaration, nothing that escaping the echo made bigger.
            clXmlElement Bare("d"), Attributes("d");
            // Both elements carry the same tag, so the difference of their lengths is exactly what
            // our attributes add.
            SetReplyAttributes(Attributes, cpResult, m_strName);
            clString strBare, strAttributes;
            Bare.WriteTo(strBare);
            Attributes.WriteTo(strAttributes);
            // For a request of 100 bytes, attributes adding 120 and a declaration of 40, the limit
            // is 100 + 120 + 40 + 1 = 261, the last 1 being the NUL.
            const uint64_t uAllowed = static_cast<uint64_t>(iReceived) + strAttributes.Length() -
                                      strBare.Length() + std::strlen(clXmlElement::cpDeclaration) + 1;
            // A reply of exactly the limit is still sent; one byte more is dropped and logged.
            if (strReply.Length() + 1 > uAllowed)
            {
                LogDiscoveryError(clString("reply to ") + pSender->AsStringWithPort() + " not sent: " +
                                  clString().FromUInt(strReply.Length() + 1) + " bytes for a request of " +
                                  clString().FromUInt(static_cast<uint64_t>(iReceived)));
                return;
            }
            // The terminating NUL travels with the text.
            Sock.SendTo(strReply.c_str(), strReply.Length() + 1, *pSender);
            if (m_bTrace)
                TraceLine("m-out: %s\n", strReply.c_str());
        }
        else if (Root.FindChild("trigger", pTrigger))
        {
            g_Log.Write('*', clString("trigger from ") + pSender->AsStringWithPort());
            const clString* pScope = nullptr;
            // Text and scope must both match; any other trigger is logged above and then ignored.
            if (pTrigger->GetText() == "network audio" && pTrigger->GetAttribute("scope", pScope) &&
                *pScope == "all")
                TriggerEngines();
        }
    }
    catch (const clException& X)
    {
        LogDiscoveryError(X.what());
    }
}

// Runs within MainLoop, which also adds and reaps the connections, so the list cannot change
// during this walk.
void clOrvaneDaemon::TriggerEngines()
{
    // Each connection holds its engine lock while it forwards the trigger.
    for (auto& pConnection : m_Connections)
        pConnection->TriggerEngine();
}
