#include "lib/SocketAddr.h"
#include "lib/Win32Socket.h"

#include <gtest/gtest.h>

// Windows names adapters by GUID; the loopback adapter is the one with 127.0.0.1 and ::1.
TEST(SocketAdaptersTest, SystemInterfaceListsHaveLoopbackWithItsIndex)
{
    clWin32Socket Winsock;
    clSocketAddrIPv4 A4;
    A4.InitInterfaces();
    clSocketAddrIPv6 A6;
    A6.InitInterfaces();
    clSocketAddrDualStack Dual;
    Dual.InitInterfaces(false);
    bool bFound = false;
    for (const auto& Entry : A4.GetInterfaces())
    {
        if (std::string(Entry.second.AsString().c_str()) != "127.0.0.1")
            continue;
        bFound = true;
        const clString& strName = Entry.first;
        ASSERT_TRUE(A6.GetInterfaces().count(strName)) << strName.c_str();
        EXPECT_STREQ(A6.GetInterfaces().at(strName).AsString().c_str(), "::1");
        EXPECT_NE(A6.GetInterfaceIndex(strName), 0u);
        ASSERT_TRUE(Dual.GetInterfaces().count(strName));
        EXPECT_EQ(Dual.GetInterfaceIndex(strName), A6.GetInterfaceIndex(strName));
    }
    EXPECT_TRUE(bFound);
    // An unknown name gives 0, so the loopback index must be nonzero.
    EXPECT_EQ(A6.GetInterfaceIndex("no-such-adapter"), 0u);
}
