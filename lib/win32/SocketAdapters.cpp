#include "lib/SocketAddr.h"

#include <iphlpapi.h>

#include <cstring>
#include <vector>

int SocketAddr_ListAdapters(int iFamily, std::vector<clAdapterAddress>& List)
{
    List.clear();
    const ULONG ulFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> Buffer(448);
    ULONG ulResult = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the size query and the next call: a few tries, then give up.
    for (int iTry = 0; iTry < 3 && ulResult == ERROR_BUFFER_OVERFLOW; ++iTry)
    {
        ULONG ulSize = static_cast<ULONG>(Buffer.size());
        ulResult = GetAdaptersAddresses(static_cast<ULONG>(iFamily), ulFlags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(Buffer.data()), &ulSize);
        if (ulResult == ERROR_BUFFER_OVERFLOW)
            Buffer.resize(ulSize);
    }
    if (ulResult == ERROR_NO_DATA)
        return 0;
    if (ulResult != NO_ERROR)
        return static_cast<int>(ulResult);
    for (const IP_ADAPTER_ADDRESSES* p = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(Buffer.data()); p;
         p = p->Next)
    {
        for (const IP_ADAPTER_UNICAST_ADDRESS* pUni = p->FirstUnicastAddress; pUni; pUni = pUni->Next)
        {
            const sockaddr* spAddr = pUni->Address.lpSockaddr;
            if (!spAddr || pUni->Address.iSockaddrLength <= 0 ||
                static_cast<size_t>(pUni->Address.iSockaddrLength) > sizeof(sockaddr_storage))
                continue;
            if (spAddr->sa_family != AF_INET && spAddr->sa_family != AF_INET6)
                continue;
            if (iFamily != AF_UNSPEC && spAddr->sa_family != iFamily)
                continue;
            clAdapterAddress Entry;
            Entry.strName = p->AdapterName;
            std::memset(&Entry.Addr, 0, sizeof(Entry.Addr));
            std::memcpy(&Entry.Addr, spAddr, static_cast<size_t>(pUni->Address.iSockaddrLength));
            Entry.AddrLen = pUni->Address.iSockaddrLength;
            // The index comes with the adapter: Windows' interface names are not its adapter names.
            // Both indexes are the same interface's since Vista; some systems leave the IPv6 one 0.
            Entry.uIndex = spAddr->sa_family == AF_INET6 && p->Ipv6IfIndex != 0 ? p->Ipv6IfIndex : p->IfIndex;
            List.push_back(Entry);
        }
    }
    return 0;
}
