#include "lib/SocketAddr.h"

#include "lib/Exception.h"
#include "lib/SocketError.h"

#include "lib/SystemSocket.h"

#include <cstring>

namespace
{

// Numeric or reverse-resolved host text of a raw address; iBufSize is the text buffer the family uses.
clString NameInfo(const sockaddr* spAddr, socklen_t iLen, size_t uBufSize, int iFlags, const char* pszWhat)
{
    char szHost[NI_MAXHOST];
    if (uBufSize > sizeof(szHost))
        uBufSize = sizeof(szHost);
    const int iResult =
        getnameinfo(spAddr, iLen, szHost, static_cast<socklen_t>(uBufSize), nullptr, 0, iFlags);
    if (iResult != 0)
        SocketError_ThrowResolver<clXSocketAddr>(pszWhat, iResult, clSystem::SocketError());
    return clString(szHost);
}

// The first address getaddrinfo gives for pszHost in iFamily, copied into pDest (iLen bytes).
void Resolve(const char* pszHost, int iFamily, void* pDest, size_t uLen, const char* pszWhat)
{
    addrinfo Hints;
    std::memset(&Hints, 0, sizeof(Hints));
    Hints.ai_family = iFamily;
    addrinfo* pResult = nullptr;
    const int iResult = getaddrinfo(pszHost, nullptr, &Hints, &pResult);
    if (iResult != 0)
        SocketError_ThrowResolver<clXSocketAddr>(pszWhat, iResult, clSystem::SocketError());
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(pResult, freeaddrinfo);
    if (!pResult || !pResult->ai_addr || pResult->ai_addrlen < uLen)
        throw clXSocketAddr(std::string(pszWhat) + ": no address");
    std::memcpy(pDest, pResult->ai_addr, uLen);
}

clString WithPort(const clString& strHost, uint16_t uPort)
{
    clString strPort;
    strPort.FromUInt(uPort);
    return strHost + ":" + strPort;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// clSocketAddr

clSocketAddr::~clSocketAddr() = default;

clString clSocketAddr::AsHostNameWithPort() const
{
    return WithPort(AsHostName(), GetPort());
}

// Works only within one family: Set is the target's own and demands its exact size, so copying an
// IPv6 address (28 bytes) into an IPv4 one (16 bytes) throws and leaves the target unchanged.
void clSocketAddr::CopyFrom(const clSocketAddr& Other)
{
    Set(Other.GetSockAddr(), Other.GetSockAddrLen());
}

// ---------------------------------------------------------------------------------------------------
// clSocketAddrIPv4

clSocketAddrIPv4::clSocketAddrIPv4() noexcept
{
    std::memset(&saAddr, 0, sizeof(saAddr));
    saAddr.sin_family = AF_INET;
}

clSocketAddrIPv4::~clSocketAddrIPv4() = default;

// The bytes are taken over as they are, family field included, so the caller must pass an address
// that really is IPv4. Both checks come before the copy, so a throw leaves the old address in
// place.
void clSocketAddrIPv4::Set(const sockaddr* spNewAddr, socklen_t iLen)
{
    if (!spNewAddr)
        throw clXSocketAddr("clSocketAddrIPv4::Set(): spNewAddr == NULL");
    if (iLen != sizeof(saAddr))
        throw clXSocketAddr("clSocketAddrIPv4::Set(): size mismatch");
    std::memcpy(&saAddr, spNewAddr, sizeof(saAddr));
}

// The new address is built in a local and assigned last, so a failed look-up leaves the object as
// it was.
void clSocketAddrIPv4::Set(const char* pszHost, uint16_t uPort)
{
    sockaddr_in saNew;
    std::memset(&saNew, 0, sizeof(saNew));
    if (pszHost)
        Resolve(pszHost, AF_INET, &saNew, sizeof(saNew), "clSocketAddrIPv4::Set(): getaddrinfo()");
    else
        saNew.sin_addr.s_addr = htonl(INADDR_ANY);
    saNew.sin_family = AF_INET;
    // Must follow Resolve, which overwrites the whole structure including the port. No service is
    // passed to the look-up, so the port comes from here alone.
    saNew.sin_port = htons(uPort);
    saAddr = saNew;
}

clString clSocketAddrIPv4::AsString() const
{
    return NameInfo(GetSockAddr(), GetSockAddrLen(), 22, NI_NUMERICHOST,
                    "clSocketAddrIPv4::AsString(): getnameinfo()");
}

clString clSocketAddrIPv4::AsStringWithPort() const
{
    return WithPort(AsString(), GetPort());
}

clString clSocketAddrIPv4::AsHostName() const
{
    return NameInfo(GetSockAddr(), GetSockAddrLen(), 1025, 0,
                    "clSocketAddrIPv4::AsHostName(): getnameinfo()");
}

uint16_t clSocketAddrIPv4::GetPort() const
{
    return ntohs(saAddr.sin_port);
}

void clSocketAddrIPv4::SetPort(uint16_t uPort)
{
    // Stored in network order: port 8080 (0x1F90) lies in memory as the bytes 1F 90 on every
    // machine.
    saAddr.sin_port = htons(uPort);
}

void clSocketAddrIPv4::InitInterfaces()
{
    // Emptied before the enumeration, so a failure leaves no entries from an earlier call.
    Interfaces.clear();
    std::vector<clAdapterAddress> Adapters;
    const int iError = SocketAddr_ListAdapters(AF_INET, Adapters);
    if (iError != 0)
        throw clWinException("clSocketAddrIPv4::InitInterfaces(): GetAdaptersAddresses()", iError);
    InitInterfacesFrom(Adapters);
}

void clSocketAddrIPv4::InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters)
{
    Interfaces.clear();
    for (const clAdapterAddress& Entry : Adapters)
    {
        if (Entry.Addr.ss_family != AF_INET || Interfaces.count(Entry.strName))
            continue;
        Interfaces.emplace(Entry.strName,
                           clSocketAddrIPv4(reinterpret_cast<const sockaddr*>(&Entry.Addr), Entry.AddrLen));
    }
}

// ---------------------------------------------------------------------------------------------------
// clSocketAddrIPv6

clSocketAddrIPv6::clSocketAddrIPv6() noexcept
{
    std::memset(&saAddr, 0, sizeof(saAddr));
    saAddr.sin6_family = AF_INET6;
}

clSocketAddrIPv6::~clSocketAddrIPv6() = default;

void clSocketAddrIPv6::Set(const sockaddr* spNewAddr, socklen_t iLen)
{
    if (!spNewAddr)
        throw clXSocketAddr("clSocketAddrIPv6::Set(): spNewAddr == NULL");
    if (iLen != sizeof(saAddr))
        throw clXSocketAddr("clSocketAddrIPv6::Set(): size mismatch");
    std::memcpy(&saAddr, spNewAddr, sizeof(saAddr));
}

void clSocketAddrIPv6::Set(const char* pszHost, uint16_t uPort)
{
    sockaddr_in6 saNew;
    std::memset(&saNew, 0, sizeof(saNew));
    if (pszHost)
    {
        sockaddr_in6 saResolved;
        Resolve(pszHost, AF_INET6, &saResolved, sizeof(saResolved), "clSocketAddrIPv6::Set(): getaddrinfo()");
        // Copying just this field leaves the scope id and flow information at zero, even if the
        // host text carried a scope such as %eth0.
        saNew.sin6_addr = saResolved.sin6_addr;
    }
    else
        saNew.sin6_addr = in6addr_any;
    saNew.sin6_family = AF_INET6;
    saNew.sin6_port = htons(uPort);
    saAddr = saNew;
}

clString clSocketAddrIPv6::AsString() const
{
    return NameInfo(GetSockAddr(), GetSockAddrLen(), 65, NI_NUMERICHOST,
                    "clSocketAddrIPv6::AsString(): getnameinfo()");
}

clString clSocketAddrIPv6::AsStringWithPort() const
{
    // The brackets keep the port apart from the colons of the address: ::1 with port 80 becomes
    // [::1]:80.
    return WithPort("[" + AsString() + "]", GetPort());
}

clString clSocketAddrIPv6::AsHostName() const
{
    return NameInfo(GetSockAddr(), GetSockAddrLen(), 1025, 0,
                    "clSocketAddrIPv6::AsHostName(): getnameinfo()");
}

uint16_t clSocketAddrIPv6::GetPort() const
{
    return ntohs(saAddr.sin6_port);
}

void clSocketAddrIPv6::SetPort(uint16_t uPort)
{
    saAddr.sin6_port = htons(uPort);
}

void clSocketAddrIPv6::InitInterfaces()
{
    Interfaces.clear();
    Indexes.clear();
    std::vector<clAdapterAddress> Adapters;
    const int iError = SocketAddr_ListAdapters(AF_INET6, Adapters);
    if (iError != 0)
        throw clWinException("clSocketAddrIPv6::InitInterfaces(): GetAdaptersAddresses()", iError);
    InitInterfacesFrom(Adapters);
}

void clSocketAddrIPv6::InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters)
{
    Interfaces.clear();
    Indexes.clear();
    for (const clAdapterAddress& Entry : Adapters)
    {
        if (Entry.Addr.ss_family != AF_INET6 || Interfaces.count(Entry.strName))
            continue;
        Interfaces.emplace(Entry.strName,
                           clSocketAddrIPv6(reinterpret_cast<const sockaddr*>(&Entry.Addr), Entry.AddrLen));
    }
    // Interface indexes need not be contiguous; the first IPv6 entry of a name gives its index.
    for (const clAdapterAddress& Entry : Adapters)
    {
        if (Entry.Addr.ss_family == AF_INET6 && Entry.uIndex != 0)
            Indexes.emplace(Entry.strName, Entry.uIndex);
    }
}

uint32_t clSocketAddrIPv6::GetInterfaceIndex(const clString& strName) const
{
    const auto It = Indexes.find(strName);
    return It == Indexes.end() ? 0 : It->second;
}

// ---------------------------------------------------------------------------------------------------
// clSocketAddrDualStack

void clSocketAddrDualStack::InitInterfaces(bool bAcceptLinkLocal)
{
    try
    {
        Interfaces.clear();
        Indexes.clear();
        std::vector<clAdapterAddress> Adapters;
        const int iError = SocketAddr_ListAdapters(AF_UNSPEC, Adapters);
        if (iError != 0)
            throw clWinException("clSocketAddrIPv4::InitInterfaces(): GetAdaptersAddresses()", iError);
        InitInterfacesFrom(Adapters, bAcceptLinkLocal);
    }
    catch (const clException& e)
    {
        SocketError_ThrowPrefixed<clException>(e, "clSocketAddrDualStack::InitInterfaces(): ");
    }
}

void clSocketAddrDualStack::InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters,
                                               bool bAcceptLinkLocal)
{
    Interfaces.clear();
    Indexes.clear();
    clSocketAddrIPv4 V4;
    V4.InitInterfacesFrom(Adapters);
    // Serves only for the interface indexes. Its address table holds just the first IPv6 address
    // of each adapter, which may be a link-local one that has to be skipped here.
    clSocketAddrIPv6 V6;
    V6.InitInterfacesFrom(Adapters);
    for (const auto& Entry4 : V4.GetInterfaces())
    {
        // Every IPv6 address of the adapter in the system's order; the first acceptable one is taken.
        for (const clAdapterAddress& Entry6 : Adapters)
        {
            if (Entry6.Addr.ss_family != AF_INET6 || !(Entry6.strName == Entry4.first))
                continue;
            clSocketAddrIPv6 Addr6(reinterpret_cast<const sockaddr*>(&Entry6.Addr), Entry6.AddrLen);
            // Comparing only the first four characters also works when the numeric text ends in a
            // scope, as in fe80::1%eth0.
            if (!bAcceptLinkLocal && std::strncmp(Addr6.AsString().c_str(), "fe80", 4) == 0)
                continue;
            Interfaces.emplace(Entry4.first, Pair(Entry4.second, Addr6));
            const uint32_t uIndex = V6.GetInterfaceIndex(Entry4.first);
            if (uIndex != 0)
                Indexes.emplace(Entry4.first, uIndex);
            break;
        }
    }
}

uint32_t clSocketAddrDualStack::GetInterfaceIndex(const clString& strName) const
{
    const auto It = Indexes.find(strName);
    return It == Indexes.end() ? 0 : It->second;
}

// ---------------------------------------------------------------------------------------------------
// clSocketAddrDetect

std::unique_ptr<clSocketAddr> clSocketAddrDetect::Get(const sockaddr* spAddr, socklen_t iLen)
{
    if (!spAddr)
        throw clXSocketAddr("clSocketAddrDetect::Get(): argument is NULL");
    if (spAddr->sa_family == AF_INET && iLen == sizeof(sockaddr_in))
        return std::make_unique<clSocketAddrIPv4>(spAddr, iLen);
    if (spAddr->sa_family == AF_INET6 && iLen == sizeof(sockaddr_in6))
        return std::make_unique<clSocketAddrIPv6>(spAddr, iLen);
    // Reached for other families and also for a known family with the wrong length, such as
    // AF_INET with 28 bytes.
    throw clXSocketAddr("clSocketAddrDetect::Get(): no match");
}

// The length is inferred from the family, so the caller must guarantee that the whole structure is
// readable behind the pointer: 16 bytes for IPv4, 28 for IPv6.
std::unique_ptr<clSocketAddr> clSocketAddrDetect::Get(const sockaddr* spAddr)
{
    if (!spAddr)
        throw clXSocketAddr("clSocketAddrDetect::Get(): argument is NULL");
    if (spAddr->sa_family == AF_INET)
        return Get(spAddr, sizeof(sockaddr_in));
    if (spAddr->sa_family == AF_INET6)
        return Get(spAddr, sizeof(sockaddr_in6));
    throw clXSocketAddr("clSocketAddrDetect::Get(): no match");
}
