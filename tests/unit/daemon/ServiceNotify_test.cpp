/*
 * Plays the service manager's side of the notification protocol: the tests bind a datagram socket,
 * name it in NOTIFY_SOCKET and read back what the Service_ functions sent. Sender and receiver
 * share one thread, which works because a datagram waits in the socket's queue. NOTIFY_SOCKET is
 * process-wide, so each test unsets it at the end.
 */
#include "daemon/ServiceNotify.h"

#include "tests/unit/lib/TempDir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// A datagram socket bound where NOTIFY_SOCKET will point ('@' for an abstract name).
int BindNotifySocket(const std::string& strName)
{
    // Non-blocking, so a notice that was never sent gives an empty string in Received instead of
    // hanging the test.
    int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    strName.copy(Address.sun_path, sizeof(Address.sun_path));
    if (Address.sun_path[0] == '@')
        Address.sun_path[0] = '\0';
    // The length covers just the name, since in an abstract address trailing zeros would count as
    // part of it. "@ab" becomes a zero byte plus "ab", still 3 bytes after the offset. The name
    // must fit in sun_path.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strName.size());
    EXPECT_EQ(bind(iSocket, reinterpret_cast<const sockaddr*>(&Address), len), 0);
    return iSocket;
}

std::string Received(int iSocket)
{
    char szBuffer[256];
    ssize_t size = recv(iSocket, szBuffer, sizeof(szBuffer), 0);
    return size > 0 ? std::string(szBuffer, static_cast<size_t>(size)) : std::string();
}
} // namespace

TEST(ServiceNotifyTest, ReachesAPathOrAnAbstractSocket)
{
    TempDir Dir;
    // The process id keeps parallel test runs from binding the same abstract name.
    const std::string strAbstract = "@orvane-test-notify-" + std::to_string(getpid());
    for (const std::string& strName : {Dir.Path("notify"), strAbstract})
    {
        SCOPED_TRACE(strName);
        int iSocket = BindNotifySocket(strName);
        setenv("NOTIFY_SOCKET", strName.c_str(), 1);
        Service_NotifyReady(4711);
        EXPECT_EQ(Received(iSocket), "READY=1\nSTATUS=Listening on port 4711");
        Service_NotifyStopping();
        EXPECT_EQ(Received(iSocket), "STOPPING=1");
        close(iSocket);
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotifyTest, NoOrAnUnusableSocketIsNoNotice)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(Service_Notify("READY=1"));
    // Neither a path nor an abstract name, a lone '@', a name too long for an address, nobody bound.
    for (const std::string& strName : {std::string("notify"), std::string("@"), std::string(200, '/'),
                                       std::string("/nonexistent/orvane-notify")})
    {
        setenv("NOTIFY_SOCKET", strName.c_str(), 1);
        EXPECT_FALSE(Service_Notify("READY=1")) << strName;
    }
    unsetenv("NOTIFY_SOCKET");
}
