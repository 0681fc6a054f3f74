#include "daemon/ServiceNotify.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The service manager's notice protocol is one datagram of "NAME=value" lines to the socket that
// NOTIFY_SOCKET names: a path, or an abstract name written with a leading '@'. Sending it here keeps
// libsystemd and the libraries it pulls in out of the process.
bool Service_Notify(const char* pszMessage)
{
    const char* pszSocket = std::getenv("NOTIFY_SOCKET");
    if (pszSocket == nullptr || (pszSocket[0] != '/' && pszSocket[0] != '@'))
        return false;
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    size_t sizeName = std::strlen(pszSocket);
    if (sizeName < 2 || sizeName > sizeof(Address.sun_path))
        return false;
    std::memcpy(Address.sun_path, pszSocket, sizeName);
    if (Address.sun_path[0] == '@')
        Address.sun_path[0] = '\0';
    int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
        return false;
    auto lenAddress = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeName);
    ssize_t sizeSent = sendto(iSocket, pszMessage, std::strlen(pszMessage), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&Address), lenAddress);
    close(iSocket);
    return sizeSent == static_cast<ssize_t>(std::strlen(pszMessage));
}

void Service_NotifyReady(uint16_t uPort)
{
    char szMessage[64];
    std::snprintf(szMessage, sizeof(szMessage), "READY=1\nSTATUS=Listening on port %u",
                  static_cast<unsigned>(uPort));
    Service_Notify(szMessage);
}

void Service_NotifyStopping()
{
    Service_Notify("STOPPING=1");
}
