#include "lib/SocketAddr.h"

#include <gtest/gtest.h>

#include <net/if.h>

TEST(SocketAddrTest, SystemInterfaceListsHaveLoopback)
{
    clSocketAddrIPv4 A4;
    A4.InitInterfaces();
    ASSERT_TRUE(A4.GetInterfaces().count("lo"));
    EXPECT_STREQ(A4.GetInterfaces().at("lo").AsString().c_str(), "127.0.0.1");

    clSocketAddrIPv6 A6;
    A6.InitInterfaces();
    ASSERT_TRUE(A6.GetInterfaces().count("lo"));
    EXPECT_STREQ(A6.GetInterfaces().at("lo").AsString().c_str(), "::1");
    EXPECT_EQ(A6.GetInterfaceIndex("lo"), if_nametoindex("lo"));
    EXPECT_EQ(A6.GetInterfaceIndex("no-such-adapter"), 0u);
    // Every listed adapter with an index has it entered.
    for (const auto& Entry : A6.GetInterfaces())
        EXPECT_EQ(A6.GetInterfaceIndex(Entry.first), if_nametoindex(Entry.first.c_str()))
            << Entry.first.c_str();

    clSocketAddrDualStack Dual;
    Dual.InitInterfaces(false);
    ASSERT_TRUE(Dual.GetInterfaces().count("lo"));
    EXPECT_STREQ(Dual.GetInterfaces().at("lo").first.AsString().c_str(), "127.0.0.1");
    EXPECT_STREQ(Dual.GetInterfaces().at("lo").second.AsString().c_str(), "::1");
    EXPECT_EQ(Dual.GetInterfaceIndex("lo"), if_nametoindex("lo"));
}
