#pragma once
// One socket handle with a receive buffer for line reading and its quality-of-service marking, and
// the operations the listener, the discovery responder and the connections need. Failing calls throw
// clXSocket with the error number; error conditions reported by a wait throw clXSocketError.

#include "lib/Alloc.h"
#include "lib/SocketAddr.h"
#include "lib/String.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class clSocket
{
public:
    using Handle = clNativeSocket;
    static constexpr Handle kInvalidHandle = clNativeNoSocket;
    // Longest line PeekRecvLine accepts, terminator not counted.
    static constexpr uint64_t kMaxLineLength = 1048576;
    static constexpr size_t kRecvBufSize = 65536;

    clSocket() noexcept;
    // Takes the handle (Attach).
    explicit clSocket(Handle iHandle);
    // A duplicate of Other's handle, as the assignment.
    clSocket(const clSocket& Other);

    virtual ~clSocket();
    virtual bool IsValid() const noexcept { return iSockH != kInvalidHandle; }
    // Buffered bytes first (unless bSkipBuffer), then at most one receive for the rest. 0: peer closed.
    virtual int64_t Read(void* pDest, size_t sizeDest, bool bSkipBuffer = false);
    virtual int64_t Write(const void* pData, size_t sizeData);
    // As Read with the flags; with MSG_PEEK the buffered bytes are left alone.
    virtual int64_t Recv(void* pDest, size_t sizeDest, int iFlags = 0);
    virtual int64_t Send(const void* pData, size_t sizeData, int iFlags = 0);
    virtual void Close();
    // Closes the current handle when owned and takes iHandle.
    virtual void Attach(Handle iHandle);
    // Closes the current handle when owned and takes a duplicate of Other's.
    virtual clSocket& operator=(const clSocket& Other);

    // Readable (or closed by the peer) within uMs; false on time-out or interruption.
    bool WaitRead(uint32_t uMs);
    bool WaitWrite(uint32_t uMs);
    // The peer has closed its side (or the connection failed): no wait, nothing is read. Only the
    // handle is read, so another thread may ask while the owner uses the socket.
    bool PeerHasClosed() const noexcept;
    // An accepted handle, or kInvalidHandle when nothing was pending within uMs (0: no wait). The
    // caller owns the handle; pPeerAddr (may be null) receives the peer's address.
    Handle Accept(std::unique_ptr<clSocketAddr>* pPeerAddr, uint32_t uMs);
    // Takes one line out of the buffered bytes; false when they run out before a terminator
    // (what was read stays appended to str). pCounter counts the bytes consumed.
    bool GetLine(clString& str, uint64_t* pCounter = nullptr);
    // Exactly one line out of the connection: the bytes after it stay there. Returns the line's
    // length; the length read so far when the peer closes (0 at once).
    int64_t PeekRecvLine(clString& str);
    // The same, but the whole line must arrive by Deadline (or within uTimeoutMs); a line that is
    // still incomplete then throws clXSocket "clSocket::PeekRecvLine(): timed out" (the part that had
    // arrived has been taken out of the connection).
    int64_t PeekRecvLine(clString& str, std::chrono::steady_clock::time_point Deadline);
    // As above, for a line that may be no longer than uMaxLength (at most kMaxLineLength).
    int64_t PeekRecvLine(clString& str, std::chrono::steady_clock::time_point Deadline, uint64_t uMaxLength);
    int64_t PeekRecvLine(clString& str, uint32_t uTimeoutMs);
    // Appends a line feed when the text has none; one Send of the whole text.
    int64_t SendLine(const clString& str);

    // Exactly sizeDest bytes (buffered ones first), over as many receives as the peer's segments need,
    // all within uTimeoutMs. Fewer only when the peer closed; an incomplete read at the deadline throws
    // clXSocket "clSocket::RecvExact(): timed out".
    int64_t RecvExact(void* pDest, size_t sizeDest, uint32_t uTimeoutMs);
    // Sends all of the data, over as many sends as the system needs. Fewer only when a send takes
    // nothing.
    int64_t SendAll(const void* pData, size_t sizeData, int iFlags = 0);

    void SetOption(int iLevel, int iOption, const void* pValue, socklen_t iValueLen);
    void SetOption(int iLevel, int iOption, int iValue)
    {
        SetOption(iLevel, iOption, &iValue, sizeof(iValue));
    }
    // Nagle's algorithm on or off (TCP no-delay is the inverse).
    void SetNagle(bool bNagle);
    void SetReUse(bool bReUse);
    // pInterface null: the default interface. An IPv6 group joins on the interface's index.
    void JoinGroup(const clSocketAddr& Group, const clSocketAddr* pInterface = nullptr);
    // SO_KEEPALIVE, TCP_KEEPCNT, TCP_KEEPINTVL and TCP_KEEPIDLE (seconds).
    void SetKeepAlive(bool bKeepAlive);
    void SetKeepAliveCount(int iCount);
    void SetKeepAliveInterval(int iSeconds);
    void SetKeepAliveIdle(int iSeconds);
    // Marks the socket's traffic as audio/video: adds it to a flow (or sets the traffic type of the
    // flow it has). false: quality of service is not available for it.
    bool SetAudioVideoQoS() noexcept;

    // A new socket of that kind, owned, with its quality-of-service handle.
    void Create(int iFamily, int iType, int iProtocol = 0);
    void Bind(const clSocketAddr& Addr);
    void Listen(int iBacklog);
    // One datagram; spFrom receives the sender's address (*ipFromLen: its buffer size, then its length).
    int64_t RecvFrom(void* pDest, size_t sizeDest, sockaddr* spFrom, socklen_t* ipFromLen, int iFlags = 0);
    int64_t SendTo(const void* pData, size_t sizeData, const clSocketAddr& To, int iFlags = 0);
    void SetIPv6Only(bool bOnly);
    // For the socket's own family.
    void SetMulticastLoop(bool bLoop);
    void SetMulticastInterface(const clSocketAddrIPv4& Interface);
    void SetMulticastInterface(uint32_t uInterfaceIndex);
    // Both directions; a blocked receive on another thread returns. Only the handle is read, so this
    // may be called from another thread while the handle stays open.
    void Shutdown();
    std::unique_ptr<clSocketAddr> GetSockName() const;

    Handle GetHandle() const noexcept { return iSockH; }
    bool IsIPv6() const noexcept { return bIPv6; }
    bool IsOwned() const noexcept { return bOwned; }
    uintptr_t GetQoSHandle() const noexcept { return uQoSH; }
    uint32_t GetFlowId() const noexcept { return uFlowId; }
    uint64_t GetBufferedCount() const noexcept { return sizeRecvCount; }

private:
    int64_t ReadCommon(void* pDest, size_t sizeDest, int iFlags, bool bUseBuffer, const char* pszWhat);
    size_t TakeBuffered(void* pDest, size_t sizeDest);
    void Release();
    int64_t PeekRecvLineUntil(clString& str, const std::chrono::steady_clock::time_point* pDeadline,
                              uint64_t uMaxLength = kMaxLineLength);
    bool Wait(bool bWrite, uint32_t uMs, const char* pszInvalid, const char* pszError, const char* pszPoll);
    void OpenQoS() noexcept;
    void CloseQoS() noexcept;

    unsigned char* pRecvPtr;
    uint64_t sizeRecvCount;
    clAlloc RecvBuf;
    bool bIPv6;
    bool bOwned;
    Handle iSockH;
    uintptr_t uQoSH;
    uint32_t uFlowId;
};

class clSocketOp
{
public:
    // Bit k (k mod 32) is set for each readable ipSockH[k]; 0 on time-out or interruption.
    static uint32_t WaitRead(const clSocket::Handle* ipSockH, size_t sizeCount, uint32_t uMs);
};
