#include "lib/SocketAddr.h"

#include "lib/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "SystemCodes.h"

namespace
{

// Runs f and gives the text of a clXSocketAddr. If f returns normally, a fixed text comes back
// that matches no expected message, so a missing exception shows up as a failed comparison.
// Exceptions of other types pass through and fail the test.
template <class F> std::string ThrownText(F&& f)
{
    try
    {
        f();
    }
    catch (const clXSocketAddr& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

sockaddr_storage Raw4(const char* pszAddr, uint16_t uPort)
{
    sockaddr_storage ss;
    // Zeroed first so that the padding and the fields not set below have a defined value.
    std::memset(&ss, 0, sizeof(ss));
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uPort);
    inet_pton(AF_INET, pszAddr, &sa->sin_addr);
    return ss;
}

// The scope is an interface index, needed for link-local addresses; 0 means none. Unlike the port
// it is stored in host order.
sockaddr_storage Raw6(const char* pszAddr, uint16_t uPort, uint32_t uScope = 0)
{
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uPort);
    sa->sin6_scope_id = uScope;
    inet_pton(AF_INET6, pszAddr, &sa->sin6_addr);
    return ss;
}

const sockaddr* SA(const sockaddr_storage& ss)
{
    return reinterpret_cast<const sockaddr*>(&ss);
}

// The length is derived from the family, and anything that is not AF_INET is taken as IPv6, so
// only addresses from Raw4 and Raw6 belong here.
clAdapterAddress Adapter(const char* pszName, const sockaddr_storage& ss)
{
    clAdapterAddress Entry;
    Entry.strName = pszName;
    Entry.Addr = ss;
    Entry.AddrLen = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return Entry;
}

} // namespace

TEST(SocketAddrTest, TextsOfBothFamilies)
{
    clSocketAddrIPv4 Any4;
    // A null host gives the wildcard address of the family, while the port is still taken over.
    Any4.Set(nullptr, 5000);
    EXPECT_STREQ(Any4.AsString().c_str(), "0.0.0.0");
    EXPECT_STREQ(Any4.AsStringWithPort().c_str(), "0.0.0.0:5000");
    EXPECT_EQ(Any4.GetPort(), 5000);

    clSocketAddrIPv6 Any6;
    Any6.Set(nullptr, 5000);
    EXPECT_STREQ(Any6.AsString().c_str(), "::");
    // IPv6 text contains colons itself, so the brackets are what separates the address from the
    // port.
    EXPECT_STREQ(Any6.AsStringWithPort().c_str(), "[::]:5000");

    // Numeric hosts are parsed without a look-up; the port is kept in network order.
    clSocketAddrIPv4 Loop4;
    Loop4.Set("127.0.0.1", 43210);
    EXPECT_STREQ(Loop4.AsStringWithPort().c_str(), "127.0.0.1:43210");
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(Loop4.GetSockAddr())->sin_port, htons(43210));
    clSocketAddrIPv6 Loop6;
    Loop6.Set("::1", 443);
    EXPECT_STREQ(Loop6.AsStringWithPort().c_str(), "[::1]:443");
    EXPECT_EQ(Loop6.GetScopeId(), 0u);

    // Only the port changes; the address set before must survive.
    Loop6.SetPort(80);
    EXPECT_STREQ(Loop6.AsStringWithPort().c_str(), "[::1]:80");

    // Reverse look-up of 127.0.0.1 is answered by the hosts file.
    EXPECT_STREQ(Loop4.AsHostNameWithPort().c_str(), (Loop4.AsHostName() + ":43210").c_str());
    EXPECT_GT(Loop4.AsHostName().Length(), 0u);

    EXPECT_STREQ(Loop4.GetFamilyName(), "ipv4");
    EXPECT_EQ(Loop4.GetFamily(), AF_INET);
    // 16 and 28 are sizeof(sockaddr_in) and sizeof(sockaddr_in6). Later tests pass these numbers
    // as literal lengths.
    EXPECT_EQ(Loop4.GetSockAddrLen(), 16u);
    EXPECT_STREQ(Loop6.GetFamilyName(), "ipv6");
    EXPECT_EQ(Loop6.GetFamily(), AF_INET6);
    EXPECT_EQ(Loop6.GetSockAddrLen(), 28u);
}

TEST(SocketAddrTest, RawSetAndCopy)
{
    const sockaddr_storage ss4 = Raw4("10.1.2.3", 7);
    const sockaddr_storage ss6 = Raw6("fd00::5", 9);
    clSocketAddrIPv4 A4;
    clSocketAddrIPv6 A6;

    // The calls are stored as closures and run in the loop below. They capture by reference, so
    // the addresses and sockets' targets above must outlive the table. The length has to match
    // exactly: 15 is one byte short for IPv4, and 16 is the IPv4 size handed to the IPv6 class.
    struct
    {
        std::function<void()> Call;
        const char* pszText;
    } const Cases[] = {
        {[&] { A4.Set(static_cast<const sockaddr*>(nullptr), 16); },
         "clSocketAddrIPv4::Set(): spNewAddr == NULL"},
        {[&] { A4.Set(SA(ss4), 15); }, "clSocketAddrIPv4::Set(): size mismatch"},
        {[&] { A6.Set(static_cast<const sockaddr*>(nullptr), 28); },
         "clSocketAddrIPv6::Set(): spNewAddr == NULL"},
        {[&] { A6.Set(SA(ss6), 16); }, "clSocketAddrIPv6::Set(): size mismatch"},
        // Copying takes the raw address, so the other family's size does not fit.
        {[&] { A4.CopyFrom(clSocketAddrIPv6(SA(ss6), 28)); }, "clSocketAddrIPv4::Set(): size mismatch"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(ThrownText(Case.Call), Case.pszText);

    // The object that just refused several inputs still accepts a proper one.
    A4.Set(SA(ss4), 16);
    EXPECT_STREQ(A4.AsStringWithPort().c_str(), "10.1.2.3:7");
    clSocketAddrIPv6 Copy;
    // The source is a temporary that is gone before the text is read, so the copy must hold the
    // address itself.
    Copy.CopyFrom(clSocketAddrIPv6(SA(ss6), 28));
    EXPECT_STREQ(Copy.AsStringWithPort().c_str(), "[fd00::5]:9");
}

TEST(SocketAddrTest, ResolutionFailureNamesTheCall)
{
    // A numeric address of the other family fails inside the resolver, without any look-up.
    clSocketAddrIPv4 A4;
    // The resolver's own wording varies by system. Therefore rfind(..., 0) == 0 tests only the
    // prefix, and the size check afterwards shows that some system text follows it.
    const std::string str4 = ThrownText([&] { A4.Set("::1", 1); });
    EXPECT_EQ(str4.rfind("clSocketAddrIPv4::Set(): getaddrinfo(): ", 0), 0u) << str4;
    EXPECT_GT(str4.size(), std::strlen("clSocketAddrIPv4::Set(): getaddrinfo(): "));

    clSocketAddrIPv6 A6;
    // Gives the object a known state, [::]:3, which the failing Set below must not disturb.
    A6.Set(nullptr, 3);
    const std::string str6 = ThrownText([&] { A6.Set("127.0.0.1", 1); });
    EXPECT_EQ(str6.rfind("clSocketAddrIPv6::Set(): getaddrinfo(): ", 0), 0u) << str6;
    // A failed Set leaves the address as it was.
    EXPECT_STREQ(A6.AsStringWithPort().c_str(), "[::]:3");
}

TEST(SocketAddrTest, FactoryByFamilyAndLength)
{
    const sockaddr_storage ss4 = Raw4("127.0.0.1", 80);
    const sockaddr_storage ss6 = Raw6("::1", 81);
    sockaddr_storage ssUnix;
    std::memset(&ssUnix, 0, sizeof(ssUnix));
    ssUnix.ss_family = AF_UNIX;

    auto p4 = clSocketAddrDetect::Get(SA(ss4), 16);
    ASSERT_TRUE(p4);
    EXPECT_STREQ(p4->GetFamilyName(), "ipv4");
    EXPECT_STREQ(p4->AsStringWithPort().c_str(), "127.0.0.1:80");
    auto p6 = clSocketAddrDetect::Get(SA(ss6), 28);
    EXPECT_STREQ(p6->GetFamilyName(), "ipv6");
    EXPECT_STREQ(p6->AsStringWithPort().c_str(), "[::1]:81");
    EXPECT_STREQ(clSocketAddrDetect::Get(SA(ss6))->AsStringWithPort().c_str(), "[::1]:81");
    EXPECT_STREQ(clSocketAddrDetect::Get(SA(ss4))->AsStringWithPort().c_str(), "127.0.0.1:80");

    struct
    {
        std::function<void()> Call;
        const char* pszText;
    } const Cases[] = {
        {[&] { clSocketAddrDetect::Get(nullptr, 16); }, "clSocketAddrDetect::Get(): argument is NULL"},
        {[&] { clSocketAddrDetect::Get(nullptr); }, "clSocketAddrDetect::Get(): argument is NULL"},
        {[&] { clSocketAddrDetect::Get(SA(ss6), 16); }, "clSocketAddrDetect::Get(): no match"},
        {[&] { clSocketAddrDetect::Get(SA(ss4), 28); }, "clSocketAddrDetect::Get(): no match"},
        {[&] { clSocketAddrDetect::Get(SA(ssUnix), SystemCodes::kUnixAddressSize); },
         "clSocketAddrDetect::Get(): no match"},
        {[&] { clSocketAddrDetect::Get(SA(ssUnix)); }, "clSocketAddrDetect::Get(): no match"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(ThrownText(Case.Call), Case.pszText);
}

TEST(SocketAddrTest, ListsTakeTheFirstAddressPerAdapter)
{
    // eth1 stands before eth0 so that the sorting by name is visible, and eth0 starts with IPv6 so
    // that the IPv4 list has to pass over two entries before it finds 10.9.9.9.
    const std::vector<clAdapterAddress> Adapters = {
        Adapter("eth1", Raw4("10.0.0.1", 0)), Adapter("eth1", Raw4("10.0.0.2", 0)),
        Adapter("eth0", Raw6("fd00::1", 0)),  Adapter("eth0", Raw6("fd00::2", 0)),
        Adapter("eth0", Raw4("10.9.9.9", 0)),
    };
    clSocketAddrIPv4 A4;
    A4.InitInterfacesFrom(Adapters);
    ASSERT_EQ(A4.GetInterfaces().size(), 2u);
    EXPECT_STREQ(A4.GetInterfaces().at("eth1").AsString().c_str(), "10.0.0.1");
    EXPECT_STREQ(A4.GetInterfaces().at("eth0").AsString().c_str(), "10.9.9.9");
    // Ordered by name.
    EXPECT_STREQ(A4.GetInterfaces().begin()->first.c_str(), "eth0");

    clSocketAddrIPv6 A6;
    A6.InitInterfacesFrom(Adapters);
    // eth1 has no IPv6 address and therefore gets no entry at all, not an empty one.
    ASSERT_EQ(A6.GetInterfaces().size(), 1u);
    EXPECT_STREQ(A6.GetInterfaces().at("eth0").AsString().c_str(), "fd00::1");
}

TEST(SocketAddrTest, DualStackPairsAndLinkLocal)
{
    const std::vector<clAdapterAddress> Adapters = {
        // only a link-local IPv6 address
        Adapter("a-ll", Raw4("10.0.0.1", 0)),
        Adapter("a-ll", Raw6("fe80::1", 0, 7)),
        // link-local first, then a global one
        Adapter("b-both", Raw6("fe80::2", 0, 8)),
        Adapter("b-both", Raw4("10.0.0.2", 0)),
        Adapter("b-both", Raw6("fd00::2", 0)),
        // one family only
        Adapter("c-v4", Raw4("10.0.0.3", 0)),
        Adapter("d-v6", Raw6("fd00::4", 0)),
    };

    // Strict needs an IPv4 and a non-link-local IPv6 address per adapter. That drops a-ll, c-v4
    // and d-v6; b-both stays and skips fe80::2 in favour of fd00::2.
    clSocketAddrDualStack Strict;
    Strict.InitInterfacesFrom(Adapters, false);
    ASSERT_EQ(Strict.GetInterfaces().size(), 1u);
    ASSERT_TRUE(Strict.GetInterfaces().count("b-both"));
    EXPECT_STREQ(Strict.GetInterfaces().at("b-both").first.AsString().c_str(), "10.0.0.2");
    EXPECT_STREQ(Strict.GetInterfaces().at("b-both").second.AsString().c_str(), "fd00::2");

    clSocketAddrDualStack Lax;
    // With link-local allowed, a-ll qualifies too. c-v4 and d-v6 still lack one family.
    Lax.InitInterfacesFrom(Adapters, true);
    ASSERT_EQ(Lax.GetInterfaces().size(), 2u);
    // With its scope: the numeric text may name the zone after "%".
    const std::string strLinkLocal = Lax.GetInterfaces().at("a-ll").second.AsString().c_str();
    EXPECT_EQ(strLinkLocal.rfind("fe80::1", 0), 0u) << strLinkLocal;
    // Scope 8 belongs to fe80::2, so here the first IPv6 address wins and the later global one is
    // not preferred.
    EXPECT_EQ(Lax.GetInterfaces().at("b-both").second.GetScopeId(), 8u);
    EXPECT_STREQ(Lax.GetInterfaces().begin()->first.c_str(), "a-ll");
}
