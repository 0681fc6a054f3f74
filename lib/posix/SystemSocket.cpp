/*
 * Wraps the Linux socket calls for opening, accepting, waiting and traffic marking. New
 * descriptors are made close-on-exec, so a program started later does not inherit them.
 * SocketError reads errno and has to be called straight after the failing call; the small
 * predicates then sort such a code into interrupted, nothing to accept or not connected.
 */
#include "lib/SystemSocket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace clSystem
{

const int32_t kErrBadSocket = EBADF;

int32_t SocketError() noexcept
{
    return errno;
}

bool SocketInterrupted(int32_t iError) noexcept
{
    return iError == EINTR;
}

// ECONNABORTED belongs here because that peer left before it was accepted; the listening socket
// can go on accepting.
bool AcceptFoundNothing(int32_t iError) noexcept
{
    return iError == EAGAIN || iError == EWOULDBLOCK || iError == ECONNABORTED;
}

bool NotConnected(int32_t iError) noexcept
{
    return iError == ENOTCONN;
}

int32_t OpenSocket(int iFamily, int iType, int iProtocol, clNativeSocket& hSocket) noexcept
{
    hSocket = socket(iFamily, iType | SOCK_CLOEXEC, iProtocol);
    return hSocket < 0 ? errno : 0;
}

int32_t CloseSocket(clNativeSocket hSocket) noexcept
{
    // After EINTR the descriptor is gone all the same.
    return close(hSocket) != 0 && errno != EINTR ? errno : 0;
}

int32_t DuplicateSocket(clNativeSocket hSocket, clNativeSocket& hCopy) noexcept
{
    hCopy = fcntl(hSocket, F_DUPFD_CLOEXEC, 0);
    return hCopy < 0 ? errno : 0;
}

int32_t AcceptSocket(clNativeSocket hSocket, sockaddr* spAddr, socklen_t* ipLen,
                     clNativeSocket& hNew) noexcept
{
    hNew = accept4(hSocket, spAddr, ipLen, SOCK_CLOEXEC);
    return hNew < 0 ? errno : 0;
}

int32_t SocketFamily(clNativeSocket hSocket, int& iFamily) noexcept
{
    sockaddr_storage Local;
    socklen_t iLen = sizeof(Local);
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&Local), &iLen) != 0)
        return errno;
    iFamily = Local.ss_family;
    return 0;
}

int SendFlags(int iFlags) noexcept
{
    // A peer that has gone away gives EPIPE instead of a signal.
    return iFlags | MSG_NOSIGNAL;
}

int WaitSockets(clPollEntry* pEntries, size_t sizeCount, uint32_t uMs, int32_t& iError) noexcept
{
    constexpr size_t kMax = 64;
    pollfd Pfds[kMax];
    if (sizeCount > kMax)
        sizeCount = kMax;
    for (size_t i = 0; i < sizeCount; i++)
    {
        // POLLPRI stands for select's exception set; errors and hang-ups count as ready, as select
        // reports them.
        Pfds[i] = {pEntries[i].hSocket, static_cast<short>((pEntries[i].bWrite ? POLLOUT : POLLIN) | POLLPRI),
                   0};
    }
    // poll takes a negative time as endless, so a large uMs is capped: 4294967295 becomes
    // 2147483647 ms, about 24.8 days.
    const int iTimeout = uMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(uMs);
    const int iResult = poll(Pfds, sizeCount, iTimeout);
    if (iResult < 0)
    {
        iError = errno;
        return -1;
    }
    for (size_t i = 0; i < sizeCount; i++)
    {
        pEntries[i].bReady = Pfds[i].revents != 0;
        pEntries[i].bException = (Pfds[i].revents & POLLPRI) != 0;
        pEntries[i].bInvalid = (Pfds[i].revents & POLLNVAL) != 0;
    }
    return iResult;
}

bool PeerHasClosed(clNativeSocket hSocket) noexcept
{
    // The zero time-out makes this a look without waiting. POLLRDHUP also catches a peer that shut
    // down only its sending side; hang-ups and errors are reported unasked.
    pollfd Pfd = {hSocket, POLLRDHUP, 0};
    if (poll(&Pfd, 1, 0) <= 0)
        return false;
    return (Pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Quality-of-service handles and flows are only tokens here: the marking lives on the socket itself.
std::atomic<uintptr_t> QoSHandleCounter{0};
std::atomic<uint32_t> FlowIdCounter{0};

uintptr_t OpenQoS() noexcept
{
    // Counts up before returning, so the first handle is 1 and not 0, which MarkAudioVideo
    // refuses.
    return ++QoSHandleCounter;
}

void CloseQoS(uintptr_t) noexcept {}

bool MarkAudioVideo(clNativeSocket hSocket, bool bIPv6, uintptr_t uQoS, uint32_t& uFlowId) noexcept
{
    if (uQoS == 0)
        return false;
    // Audio/video traffic: DSCP CS5 and the matching queueing priority.
    const int iTrafficClass = 0xA0;
    const int iPriority = 5;
    // DSCP sits in the upper six bits of the byte: CS5 is 40, and 40 shifted left by two is 160,
    // or 0xA0.
    const bool bClass = bIPv6
                            ? setsockopt(hSocket, IPPROTO_IPV6, IPV6_TCLASS, &iTrafficClass, sizeof(int)) == 0
                            : setsockopt(hSocket, IPPROTO_IP, IP_TOS, &iTrafficClass, sizeof(int)) == 0;
    // The priority is set after the traffic class, because setting IP_TOS makes Linux derive a
    // priority of its own, which would replace this one.
    if (!bClass || setsockopt(hSocket, SOL_SOCKET, SO_PRIORITY, &iPriority, sizeof(int)) != 0)
        return false;
    // A socket added to an existing flow keeps the caller's id; only 0 draws a new one.
    if (uFlowId == 0)
        uFlowId = ++FlowIdCounter;
    return true;
}

const char* ResolverText(int iResult, int32_t iSystemError, char* pszBuffer, size_t sizeBuffer,
                         int32_t& iCode) noexcept
{
    // EAI_SYSTEM only says that the reason is a system error, so code and text both come from
    // iSystemError.
    if (iResult == EAI_SYSTEM)
    {
        iCode = iSystemError;
        return strerror_r(iSystemError, pszBuffer, sizeBuffer);
    }
    iCode = iResult;
    return gai_strerror(iResult);
}

} // namespace clSystem
