#include "lib/SystemSocket.h"

#include <windows.h>

// mingw-w64's qos2.h uses the flow id type without declaring it (the SDK's qos2.h has it).
typedef UINT32 QOS_FLOWID, *PQOS_FLOWID;
#include <qos2.h>
#ifndef QOS_NON_ADAPTIVE_FLOW
#define QOS_NON_ADAPTIVE_FLOW 0x00000002
#endif

#include "lib/System.h"

namespace clSystem
{

const int32_t kErrBadSocket = WSAENOTSOCK;

int32_t SocketError() noexcept
{
    return WSAGetLastError();
}

bool SocketInterrupted(int32_t iError) noexcept
{
    return iError == WSAEINTR;
}

bool AcceptFoundNothing(int32_t iError) noexcept
{
    return iError == WSAEWOULDBLOCK || iError == WSAECONNRESET || iError == WSAECONNABORTED;
}

bool NotConnected(int32_t iError) noexcept
{
    return iError == WSAENOTCONN;
}

int32_t OpenSocket(int iFamily, int iType, int iProtocol, clNativeSocket& hSocket) noexcept
{
    hSocket =
        WSASocketW(iFamily, iType, iProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return hSocket == INVALID_SOCKET ? WSAGetLastError() : 0;
}

int32_t CloseSocket(clNativeSocket hSocket) noexcept
{
    return closesocket(hSocket) != 0 ? WSAGetLastError() : 0;
}

int32_t DuplicateSocket(clNativeSocket hSocket, clNativeSocket& hCopy) noexcept
{
    WSAPROTOCOL_INFOW Info;
    if (WSADuplicateSocketW(hSocket, GetCurrentProcessId(), &Info) != 0)
    {
        hCopy = INVALID_SOCKET;
        return WSAGetLastError();
    }
    hCopy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &Info, 0,
                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return hCopy == INVALID_SOCKET ? WSAGetLastError() : 0;
}

int32_t AcceptSocket(clNativeSocket hSocket, sockaddr* spAddr, socklen_t* ipLen,
                     clNativeSocket& hNew) noexcept
{
    hNew = accept(hSocket, spAddr, ipLen);
    return hNew == INVALID_SOCKET ? WSAGetLastError() : 0;
}

int32_t SocketFamily(clNativeSocket hSocket, int& iFamily) noexcept
{
    sockaddr_storage Local;
    int iLen = sizeof(Local);
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&Local), &iLen) == 0)
    {
        iFamily = Local.ss_family;
        return 0;
    }
    const int32_t iError = WSAGetLastError();
    // A socket that is not bound yet has no local address here; its protocol record knows the family.
    if (iError != WSAEINVAL)
        return iError;
    WSAPROTOCOL_INFOW Info;
    int iInfoLen = sizeof(Info);
    if (getsockopt(hSocket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&Info), &iInfoLen) != 0)
        return iError;
    iFamily = Info.iAddressFamily;
    return 0;
}

int SendFlags(int iFlags) noexcept
{
    // Winsock raises no signal for a peer that has gone away.
    return iFlags;
}

int WaitSockets(clPollEntry* pEntries, size_t sizeCount, uint32_t uMs, int32_t& iError) noexcept
{
    if (sizeCount > FD_SETSIZE)
        sizeCount = FD_SETSIZE;
    if (sizeCount == 0)
    {
        // select refuses empty sets; the wait still lasts its time.
        Sleep(uMs);
        return 0;
    }
    fd_set Read, Write, Except;
    FD_ZERO(&Read);
    FD_ZERO(&Write);
    FD_ZERO(&Except);
    for (size_t i = 0; i < sizeCount; i++)
    {
        FD_SET(pEntries[i].hSocket, pEntries[i].bWrite ? &Write : &Read);
        FD_SET(pEntries[i].hSocket, &Except);
    }
    timeval Timeout;
    Timeout.tv_sec = static_cast<long>(uMs / 1000);
    Timeout.tv_usec = static_cast<long>(uMs % 1000) * 1000;
    const int iResult = select(0, &Read, &Write, &Except, &Timeout);
    if (iResult == SOCKET_ERROR)
    {
        iError = WSAGetLastError();
        return -1;
    }
    for (size_t i = 0; i < sizeCount; i++)
    {
        pEntries[i].bException = FD_ISSET(pEntries[i].hSocket, &Except) != 0;
        pEntries[i].bReady =
            pEntries[i].bException || FD_ISSET(pEntries[i].hSocket, pEntries[i].bWrite ? &Write : &Read) != 0;
        pEntries[i].bInvalid = false;
    }
    return iResult;
}

bool PeerHasClosed(clNativeSocket hSocket) noexcept
{
    // A poll, never a peek: the session's thread may take the pending bytes between a readiness check
    // and a blocking peek, which would then wait for the host's next bytes, holding up the caller.
    WSAPOLLFD Entry = {};
    Entry.fd = hSocket;
    Entry.events = POLLRDNORM;
    if (WSAPoll(&Entry, 1, 0) <= 0)
        return false;
    return (Entry.revents & (POLLHUP | POLLERR)) != 0;
}

uintptr_t OpenQoS() noexcept
{
    QOS_VERSION Version = {1, 0};
    HANDLE hQoS = nullptr;
    return QOSCreateHandle(&Version, &hQoS) ? reinterpret_cast<uintptr_t>(hQoS) : 0;
}

void CloseQoS(uintptr_t uQoS) noexcept
{
    QOSCloseHandle(reinterpret_cast<HANDLE>(uQoS));
}

bool MarkAudioVideo(clNativeSocket hSocket, bool bIPv6, uintptr_t uQoS, uint32_t& uFlowId) noexcept
{
    if (uQoS != 0)
    {
        HANDLE hQoS = reinterpret_cast<HANDLE>(uQoS);
        if (uFlowId != 0)
        {
            QOS_TRAFFIC_TYPE eType = QOSTrafficTypeAudioVideo;
            if (QOSSetFlow(hQoS, uFlowId, static_cast<QOS_SET_FLOW>(QOSSetTrafficType), sizeof(eType), &eType,
                           0, nullptr))
                return true;
        }
        else
        {
            QOS_FLOWID uNew = 0;
            if (QOSAddSocketToFlow(hQoS, hSocket, nullptr, QOSTrafficTypeAudioVideo, QOS_NON_ADAPTIVE_FLOW,
                                   &uNew))
            {
                uFlowId = uNew;
                return true;
            }
        }
    }
    // Without the QoS subsystem: DSCP CS5 on the socket, as the subsystem marks audio/video.
    const int iTrafficClass = 0xA0;
    const char* pValue = reinterpret_cast<const char*>(&iTrafficClass);
    return bIPv6 ? setsockopt(hSocket, IPPROTO_IPV6, IPV6_TCLASS, pValue, sizeof(int)) == 0
                 : setsockopt(hSocket, IPPROTO_IP, IP_TOS, pValue, sizeof(int)) == 0;
}

const char* ResolverText(int iResult, int32_t, char*, size_t, int32_t& iCode) noexcept
{
    // The resolver reports Winsock codes, which the system has texts for.
    iCode = iResult;
    const char* pszText = SystemText(iResult);
    return pszText ? pszText : "Unknown error";
}

} // namespace clSystem
