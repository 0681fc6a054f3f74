#include "lib/Socket.h"

#include "lib/Exception.h"
#include "lib/SocketAddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// The joins run in a child process with a network namespace of its own: membership reports stay on
// that namespace's loopback. Exit codes tell the parent which step failed.
TEST(SocketMulticastTest, JoinGroupOnAnInterface)
{
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0)
    {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        const int iCtl = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq Req;
        std::memset(&Req, 0, sizeof(Req));
        std::strcpy(Req.ifr_name, "lo");
        if (ioctl(iCtl, SIOCGIFFLAGS, &Req) != 0)
            _exit(10);
        Req.ifr_flags |= IFF_UP | IFF_MULTICAST;
        if (ioctl(iCtl, SIOCSIFFLAGS, &Req) != 0)
            _exit(11);
        close(iCtl);
        try
        {
            clSocketAddrIPv4 Group4, If4;
            Group4.Set("224.0.0.199", 0);
            If4.Set("127.0.0.1", 0);
            clSocket Sock4;
            Sock4.Create(AF_INET, SOCK_DGRAM);
            Sock4.SetMulticastInterface(If4);
            Sock4.JoinGroup(Group4, &If4);

            clSocketAddrIPv6 Group6, If6;
            Group6.Set("ff02::c7", 0);
            If6.Set("::1", 0);
            clSocket Sock6;
            Sock6.Create(AF_INET6, SOCK_DGRAM);
            Sock6.SetMulticastInterface(if_nametoindex("lo"));
            Sock6.JoinGroup(Group6, &If6);

            std::ifstream Igmp("/proc/self/net/igmp"), Igmp6("/proc/self/net/igmp6");
            const std::string str4((std::istreambuf_iterator<char>(Igmp)), {});
            const std::string str6((std::istreambuf_iterator<char>(Igmp6)), {});
            // 224.0.0.199 in host order; the IPv6 group on lo's index.
            if (str4.find("C70000E0") == std::string::npos)
                _exit(20);
            if (str6.find("lo") == std::string::npos ||
                str6.find("ff0200000000000000000000000000c7") == std::string::npos)
                _exit(21);
            // An address that no adapter has names no interface.
            clSocketAddrIPv6 Nowhere;
            Nowhere.Set("fd00::99", 0);
            try
            {
                Sock6.JoinGroup(Group6, &Nowhere);
                _exit(30);
            }
            catch (const clXSocket& e)
            {
                if (std::strcmp(e.what(),
                                "clSocket::JoinGroup(): no interface with the address 'fd00::99'") != 0)
                    _exit(31);
            }
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(40);
        }
        _exit(0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(Pid, &iStatus, 0), Pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == 77)
        GTEST_SKIP() << "no private network namespace available";
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}
