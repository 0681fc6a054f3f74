/*
 * Lists the IPv4 and IPv6 addresses of the machine's network interfaces, one entry per address, so
 * an interface with several appears several times under the same name.
 */
#include "lib/SocketAddr.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>

int SocketAddr_ListAdapters(int iFamily, std::vector<clAdapterAddress>& List)
{
    List.clear();
    ifaddrs* pAddrs = nullptr;
    if (getifaddrs(&pAddrs) != 0)
        return errno;
    // Frees the system's list even when push_back throws.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> Guard(pAddrs, freeifaddrs);
    for (const ifaddrs* p = pAddrs; p; p = p->ifa_next)
    {
        // An interface without an address is listed with a null ifa_addr.
        if (!p->ifa_addr || !p->ifa_name)
            continue;
        const int iAddrFamily = p->ifa_addr->sa_family;
        socklen_t iLen;
        if (iAddrFamily == AF_INET)
            iLen = sizeof(sockaddr_in);
        else if (iAddrFamily == AF_INET6)
            iLen = sizeof(sockaddr_in6);
        else
            continue;
        if (iFamily != AF_UNSPEC && iAddrFamily != iFamily)
            continue;
        clAdapterAddress Entry;
        Entry.strName = p->ifa_name;
        // Clears what the shorter copy below leaves untouched.
        std::memset(&Entry.Addr, 0, sizeof(Entry.Addr));
        std::memcpy(&Entry.Addr, p->ifa_addr, iLen);
        Entry.AddrLen = iLen;
        Entry.uIndex = if_nametoindex(p->ifa_name);
        List.push_back(Entry);
    }
    return 0;
}
