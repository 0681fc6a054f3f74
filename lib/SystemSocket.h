#pragma once
// The socket part of the operating-system seam (lib/System.h): the calls whose names, flags or
// error reporting differ between the platforms. Results are 0 or the system's error code.

#include <cstddef>
#include <cstdint>

#include "NativeSocket.h"

namespace clSystem
{

int32_t SocketError() noexcept;
// A call that ended early because of a signal, to be made again.
bool SocketInterrupted(int32_t iError) noexcept;
// Accept found nothing after all: non-blocking, or the connection was reset while it waited.
bool AcceptFoundNothing(int32_t iError) noexcept;
// Shutdown of a socket without a connected peer.
bool NotConnected(int32_t iError) noexcept;
extern const int32_t kErrBadSocket;

// Sockets are not inherited by child processes.
int32_t OpenSocket(int iFamily, int iType, int iProtocol, clNativeSocket& hSocket) noexcept;
int32_t CloseSocket(clNativeSocket hSocket) noexcept;
int32_t DuplicateSocket(clNativeSocket hSocket, clNativeSocket& hCopy) noexcept;
int32_t AcceptSocket(clNativeSocket hSocket, sockaddr* spAddr, socklen_t* ipLen,
                     clNativeSocket& hNew) noexcept;
// The address family of a socket, bound or not.
int32_t SocketFamily(clNativeSocket hSocket, int& iFamily) noexcept;
// Sends never raise a signal for a peer that has gone away.
int SendFlags(int iFlags) noexcept;

// One socket of a wait: what is asked for, what came.
struct clPollEntry
{
    clNativeSocket hSocket;
    bool bWrite;     // else readable
    bool bReady;     // readable/writable, or hung up (the next call reports it)
    bool bException; // select's exception set
    bool bInvalid;   // not a socket
};
// Number of ready entries, 0 on time-out, -1 with iError set on failure.
int WaitSockets(clPollEntry* pEntries, size_t sizeCount, uint32_t uMs, int32_t& iError) noexcept;

// The peer has closed its side or the connection failed; no wait, nothing is taken from the socket.
bool PeerHasClosed(clNativeSocket hSocket) noexcept;

// Quality of service: a handle (0 when the system refuses one), and the socket's traffic marked as
// audio/video through it, in the flow uFlowId (made on first use); false when the system refuses.
uintptr_t OpenQoS() noexcept;
void CloseQoS(uintptr_t uQoS) noexcept;
bool MarkAudioVideo(clNativeSocket hSocket, bool bIPv6, uintptr_t uQoS, uint32_t& uFlowId) noexcept;

// Resolver failures: the text and the code to report for a getaddrinfo/getnameinfo result.
const char* ResolverText(int iResult, int32_t iSystemError, char* pszBuffer, size_t sizeBuffer,
                         int32_t& iCode) noexcept;

} // namespace clSystem
