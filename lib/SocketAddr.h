#pragma once
// Socket addresses of both families, the machine's interface lists (one address per adapter), the
// dual-stack list that pairs an adapter's two addresses, and the factory for raw system addresses.

#include "NativeSocket.h"
#include "lib/String.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// One unicast address of one adapter, as the system lists them.
struct clAdapterAddress
{
    clString strName;
    sockaddr_storage Addr;
    socklen_t AddrLen;
    // The system's index of the adapter; 0 when it has none.
    uint32_t uIndex = 0;
};

// The adapter addresses of iFamily (AF_INET, AF_INET6, or AF_UNSPEC for both) in the system's order.
// Returns 0, or the error number of the failed enumeration.
int SocketAddr_ListAdapters(int iFamily, std::vector<clAdapterAddress>& List);

class clSocketAddr
{
public:
    virtual ~clSocketAddr();
    // "ipv4" or "ipv6"
    virtual const char* GetFamilyName() const = 0;
    virtual int GetFamily() const = 0;
    virtual const sockaddr* GetSockAddr() const = 0;
    virtual socklen_t GetSockAddrLen() const = 0;
    // Copies a raw address of exactly GetSockAddrLen() bytes.
    virtual void Set(const sockaddr* spNewAddr, socklen_t iLen) = 0;
    // Numeric host text.
    virtual clString AsString() const = 0;
    virtual clString AsStringWithPort() const = 0;
    // Reverse look-up; the numeric text when the name is unknown.
    virtual clString AsHostName() const = 0;
    virtual clString AsHostNameWithPort() const;
    // Host order.
    virtual uint16_t GetPort() const = 0;
    virtual void SetPort(uint16_t uPort) = 0;
    virtual void InitInterfaces() = 0;
    // The raw address only, not the interface lists.
    virtual void CopyFrom(const clSocketAddr& Other);
};

class clSocketAddrIPv4 : public clSocketAddr
{
public:
    // The any-address, port 0.
    clSocketAddrIPv4() noexcept;
    clSocketAddrIPv4(const sockaddr* spNewAddr, socklen_t iLen) : clSocketAddrIPv4() { Set(spNewAddr, iLen); }

    virtual ~clSocketAddrIPv4() override;
    virtual const char* GetFamilyName() const override { return "ipv4"; }
    virtual int GetFamily() const override { return AF_INET; }
    virtual const sockaddr* GetSockAddr() const override
    {
        return reinterpret_cast<const sockaddr*>(&saAddr);
    }
    virtual socklen_t GetSockAddrLen() const override { return sizeof(saAddr); }
    virtual void Set(const sockaddr* spNewAddr, socklen_t iLen) override;
    virtual clString AsString() const override;
    virtual clString AsStringWithPort() const override;
    virtual clString AsHostName() const override;
    virtual uint16_t GetPort() const override;
    virtual void SetPort(uint16_t uPort) override;
    // Every adapter with an IPv4 address, with its first one.
    virtual void InitInterfaces() override;

    // pszHost is resolved for IPv4 and the first result taken; null gives the any-address.
    void Set(const char* pszHost, uint16_t uPort);
    // Exact for a literal port, so that it never competes with the raw-address form.
    void Set(std::nullptr_t, int iPort)
    {
        Set(static_cast<const char*>(nullptr), static_cast<uint16_t>(iPort));
    }

    // InitInterfaces over a given adapter list instead of the system's.
    void InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters);
    const std::map<clString, clSocketAddrIPv4>& GetInterfaces() const noexcept { return Interfaces; }

private:
    sockaddr_in saAddr;
    std::map<clString, clSocketAddrIPv4> Interfaces;
};

class clSocketAddrIPv6 : public clSocketAddr
{
public:
    // The any-address, port 0.
    clSocketAddrIPv6() noexcept;
    clSocketAddrIPv6(const sockaddr* spNewAddr, socklen_t iLen) : clSocketAddrIPv6() { Set(spNewAddr, iLen); }

    virtual ~clSocketAddrIPv6() override;
    virtual const char* GetFamilyName() const override { return "ipv6"; }
    virtual int GetFamily() const override { return AF_INET6; }
    virtual const sockaddr* GetSockAddr() const override
    {
        return reinterpret_cast<const sockaddr*>(&saAddr);
    }
    virtual socklen_t GetSockAddrLen() const override { return sizeof(saAddr); }
    virtual void Set(const sockaddr* spNewAddr, socklen_t iLen) override;
    virtual clString AsString() const override;
    virtual clString AsStringWithPort() const override;
    virtual clString AsHostName() const override;
    virtual uint16_t GetPort() const override;
    virtual void SetPort(uint16_t uPort) override;
    // Every adapter with an IPv6 address, with its first one, and the adapters' interface indexes.
    virtual void InitInterfaces() override;

    // pszHost is resolved for IPv6; only the 16 address bytes of the first result are taken.
    void Set(const char* pszHost, uint16_t uPort);
    // Exact for a literal port, so that it never competes with the raw-address form.
    void Set(std::nullptr_t, int iPort)
    {
        Set(static_cast<const char*>(nullptr), static_cast<uint16_t>(iPort));
    }

    void InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters);
    const std::map<clString, clSocketAddrIPv6>& GetInterfaces() const noexcept { return Interfaces; }
    const std::map<clString, uint32_t>& GetInterfaceIndexes() const noexcept { return Indexes; }
    // 0 when the adapter has no known index.
    uint32_t GetInterfaceIndex(const clString& strName) const;
    uint32_t GetScopeId() const noexcept { return saAddr.sin6_scope_id; }

private:
    sockaddr_in6 saAddr;
    std::map<clString, clSocketAddrIPv6> Interfaces;
    std::map<clString, uint32_t> Indexes;
};

// The adapters that have an address of each family, with one address of each.
class clSocketAddrDualStack
{
public:
    using Pair = std::pair<clSocketAddrIPv4, clSocketAddrIPv6>;

    // Without bAcceptLinkLocal an adapter whose IPv6 addresses are all link-local (fe80) is left out.
    void InitInterfaces(bool bAcceptLinkLocal);
    void InitInterfacesFrom(const std::vector<clAdapterAddress>& Adapters, bool bAcceptLinkLocal);

    // Ordered by adapter name.
    const std::map<clString, Pair>& GetInterfaces() const noexcept { return Interfaces; }
    uint32_t GetInterfaceIndex(const clString& strName) const;

private:
    std::map<clString, Pair> Interfaces;
    std::map<clString, uint32_t> Indexes;
};

class clSocketAddrDetect
{
public:
    // A new address of the raw address's family: IPv4 with length 16, IPv6 with length 28.
    static std::unique_ptr<clSocketAddr> Get(const sockaddr* spAddr, socklen_t iLen);
    // Decides by the family alone.
    static std::unique_ptr<clSocketAddr> Get(const sockaddr* spAddr);
};
