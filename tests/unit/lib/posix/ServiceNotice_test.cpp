#include "lib/System.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../TempDir.h"

namespace
{
// A datagram socket bound where a service manager would listen; '@' names an abstract socket.
class clListener
{
public:
    explicit clListener(const std::string& strName)
    {
        hSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un Addr{};
        Addr.sun_family = AF_UNIX;
        std::memcpy(Addr.sun_path, strName.data(), strName.size());
        socklen_t sizeAddr = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strName.size());
        if (strName[0] == '@')
            Addr.sun_path[0] = '\0';
        else
            ++sizeAddr;
        EXPECT_EQ(bind(hSocket, reinterpret_cast<sockaddr*>(&Addr), sizeAddr), 0) << std::strerror(errno);
    }
    ~clListener() { close(hSocket); }
    // What arrived, or "" when nothing is waiting.
    std::string Take()
    {
        char szBuffer[256];
        const ssize_t n = recv(hSocket, szBuffer, sizeof(szBuffer), MSG_DONTWAIT);
        return n > 0 ? std::string(szBuffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int hSocket = -1;
};
} // namespace

TEST(ServiceNoticeTest, ReachesTheManagersSocketOrSaysWhyNot)
{
    TempDir Dir;
    const std::string strPath = Dir.Path("notify");
    const std::string strNobody = Dir.Path("nobody");
    const std::string strAbstract = "@orvane-notice-test-" + std::to_string(getpid());
    // sun_path holds 108 bytes: an abstract name may fill them, a path needs one for its zero.
    std::string strLongest = strAbstract + "-";
    strLongest.resize(sizeof(sockaddr_un::sun_path), 'x');
    const std::string strTooLong = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x');
    clListener Path(strPath), Abstract(strAbstract), Longest(strLongest);
    const char* pszKept = std::getenv("NOTIFY_SOCKET");
    const std::string strKept = pszKept != nullptr ? pszKept : "";

    const struct
    {
        const char* pszSocket;
        int32_t iResult;
        clListener* pGets;
    } Cases[] = {
        {strPath.c_str(), 0, &Path},
        {strAbstract.c_str(), 0, &Abstract},
        {strLongest.c_str(), 0, &Longest},
        {strTooLong.c_str(), EAFNOSUPPORT, nullptr},
        {nullptr, 0, nullptr},
        {"", 0, nullptr},
        // Relative names and other address families are not ours to guess at.
        {"notify", EAFNOSUPPORT, nullptr},
        {"vsock:2:1234", EAFNOSUPPORT, nullptr},
        {strNobody.c_str(), ENOENT, nullptr},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.pszSocket != nullptr ? Case.pszSocket : "(unset)");
        if (Case.pszSocket != nullptr)
            setenv("NOTIFY_SOCKET", Case.pszSocket, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        EXPECT_EQ(clSystem::NotifyServiceManager("READY=1\nSTATUS=Listening on port 43210"), Case.iResult);
        EXPECT_EQ(Path.Take(), Case.pGets == &Path ? "READY=1\nSTATUS=Listening on port 43210" : "");
        EXPECT_EQ(Abstract.Take(), Case.pGets == &Abstract ? "READY=1\nSTATUS=Listening on port 43210" : "");
        EXPECT_EQ(Longest.Take(), Case.pGets == &Longest ? "READY=1\nSTATUS=Listening on port 43210" : "");
    }
    if (pszKept != nullptr)
        setenv("NOTIFY_SOCKET", strKept.c_str(), 1);
    else
        unsetenv("NOTIFY_SOCKET");
}
