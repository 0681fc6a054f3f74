/*
 * Wraps one system socket handle together with a receive buffer and a QoS handle, and turns failed
 * socket calls into clXSocket exceptions. A handle arrives through Create(), Attach() or a copy
 * and leaves through Release() or Close(), which also empty the buffer. Stream reads funnel into
 * ReadCommon(), which can drain RecvBuf before calling recv(), and stream sends into SendOnce().
 * pRecvPtr and sizeRecvCount describe the unread part of RecvBuf and are shared by TakeBuffered(),
 * GetLine() and PeekRecvLineUntil(), so they must change together. Timed reads fix one deadline at
 * the start and wait only for the time still left.
 */
#include "lib/Socket.h"

#include "lib/Exception.h"
#include "lib/SocketError.h"

#include "lib/SystemSocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace
{

// Windows' select sets hold at most 64 sockets.
constexpr size_t kMaxWaitHandles = 64;

// Milliseconds left until Deadline, rounded up so that a wait never ends before it; 0 when past.
uint32_t RemainingMs(std::chrono::steady_clock::time_point Deadline)
{
    const auto Left = Deadline - std::chrono::steady_clock::now();
    if (Left <= std::chrono::steady_clock::duration::zero())
        return 0;
    // With 0.2 ms left this gives 1, not 0, because callers take 0 to mean that the deadline has
    // passed.
    const int64_t Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
    // A deadline more than about 49.7 days away is clamped, since a plain cast would wrap to a
    // much shorter wait.
    return Ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(Ms);
}

// The steady clock keeps deadlines unaffected by changes to the system time.
std::chrono::steady_clock::time_point DeadlineIn(uint32_t uMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(uMs);
}

// The interface index of the adapter that has this address.
uint32_t InterfaceIndexOf(const clSocketAddr& Interface)
{
    if (Interface.GetFamily() == AF_INET6)
    {
        // A scope id already is the interface index, so the adapter list isn't needed. Link-local
        // addresses usually carry one.
        const auto* spAddr6 = reinterpret_cast<const sockaddr_in6*>(Interface.GetSockAddr());
        if (spAddr6->sin6_scope_id != 0)
            return spAddr6->sin6_scope_id;
    }
    std::vector<clAdapterAddress> Adapters;
    const int iError = SocketAddr_ListAdapters(Interface.GetFamily(), Adapters);
    if (iError != 0)
        throw clXSocket("clSocket::JoinGroup(): getifaddrs()", iError);
    for (const clAdapterAddress& Entry : Adapters)
    {
        // Only the address bytes are compared. Port and scope id may differ between the caller's
        // address and the adapter list.
        bool bSame;
        if (Interface.GetFamily() == AF_INET6)
            bSame = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&Entry.Addr)->sin6_addr,
                                &reinterpret_cast<const sockaddr_in6*>(Interface.GetSockAddr())->sin6_addr,
                                sizeof(in6_addr)) == 0;
        else
            bSame = reinterpret_cast<const sockaddr_in*>(&Entry.Addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(Interface.GetSockAddr())->sin_addr.s_addr;
        if (!bSame)
            continue;
        // Index 0 can't name an adapter, as IPV6_JOIN_GROUP reads it as "let the system choose".
        // The search goes on and ends in the exception below if no other entry matches.
        if (Entry.uIndex != 0)
            return Entry.uIndex;
    }
    throw clXSocket(clString("clSocket::JoinGroup(): no interface with the address '") +
                    Interface.AsString() + "'");
}

} // namespace

clSocket::clSocket() noexcept
    : pRecvPtr(nullptr), sizeRecvCount(0), bIPv6(false), bOwned(true), iSockH(kInvalidHandle), uQoSH(0),
      uFlowId(0)
{
}

// Because the default constructor has completed by the time Attach() runs, an exception from
// Attach() still runs the destructor. A handle already stored in iSockH is then closed, so the
// caller must not close it again.
clSocket::clSocket(Handle iHandle) : clSocket()
{
    Attach(iHandle);
}

clSocket::clSocket(const clSocket& Other) : clSocket()
{
    clSocket::operator=(Other);
}

clSocket::~clSocket()
{
    if (bOwned)
    {
        // Close() throws when the system reports an error, and an exception leaving a destructor
        // would end the program. Code that needs to know about a failed close must call Close()
        // itself.
        try
        {
            Close();
        }
        catch (...)
        {
        }
    }
    RecvBuf.Free();
}

// Forgets the current handle: closed when owned, otherwise just dropped.
void clSocket::Release()
{
    if (bOwned)
    {
        Close();
        return;
    }
    // The QoS handle was opened by this object, even when the socket handle belongs to someone
    // else, so it is closed here while the socket stays open.
    CloseQoS();
    sizeRecvCount = 0;
    pRecvPtr = nullptr;
    RecvBuf.Free();
    iSockH = kInvalidHandle;
}

// Can be called repeatedly: a second call finds kInvalidHandle and returns. Unread buffered bytes
// are lost.
void clSocket::Close()
{
    CloseQoS();
    sizeRecvCount = 0;
    pRecvPtr = nullptr;
    RecvBuf.Free();
    if (iSockH == kInvalidHandle)
        return;
    // The member is cleared before the system call, so a close that fails is not tried again by
    // the destructor. By then the system may have given the same number to another socket.
    const Handle iHandle = iSockH;
    iSockH = kInvalidHandle;
    if (const int32_t iError = clSystem::CloseSocket(iHandle))
        throw clXSocket("clSOcket::Close(): closesocket()", iError);
}

// Takes over the handle but leaves bOwned as it is, so whoever needs a particular ownership sets
// it beforehand, as Create() does. Passing kInvalidHandle just releases the current one.
void clSocket::Attach(Handle iHandle)
{
    Release();
    if (iHandle == kInvalidHandle)
        return;
    iSockH = iHandle;
    int iFamily = AF_UNSPEC;
    if (const int32_t iError = clSystem::SocketFamily(iSockH, iFamily))
        throw clXSocket("clSocket::GetSockName(): getsockname()", iError);
    // SetMulticastLoop() and SetAudioVideoQoS() depend on this flag, which is why the family is
    // asked of the system rather than taken from the caller.
    bIPv6 = iFamily == AF_INET6;
    CloseQoS();
    OpenQoS();
}

// The copy gets its own duplicate handle to the same underlying connection, so closing one object
// leaves the other usable. Bytes waiting in Other's receive buffer are not carried over. The old
// handle is gone before duplication starts, so after a failure this object holds no socket.
clSocket& clSocket::operator=(const clSocket& Other)
{
    // Without this check, Release() would close the very handle that is about to be duplicated.
    if (this == &Other)
        return *this;
    Release();
    bIPv6 = Other.bIPv6;
    bOwned = Other.bOwned;
    CloseQoS();
    if (!Other.IsValid())
        return *this;
    Handle iHandle;
    if (const int32_t iError = clSystem::DuplicateSocket(Other.iSockH, iHandle))
        throw clXSocket("clSocket::operator=(): WSADuplicateSocket()", iError);
    iSockH = iHandle;
    OpenQoS();
    return *this;
}

void clSocket::OpenQoS() noexcept
{
    uQoSH = clSystem::OpenQoS();
}

void clSocket::CloseQoS() noexcept
{
    // uQoSH == 0 stands for "no QoS handle". The flow id is reset with it, since it has no meaning
    // without that handle.
    if (uQoSH != 0)
        clSystem::CloseQoS(uQoSH);
    uQoSH = 0;
    uFlowId = 0;
}

// ---------------------------------------------------------------------------------------------------
// Raw bytes

size_t clSocket::TakeBuffered(void* pDest, size_t sizeDest)
{
    // Copies up to sizeDest unread bytes out of RecvBuf and returns how many. It does not touch
    // the socket, and 0 means that the caller has to receive.
    if (sizeRecvCount == 0 || sizeDest == 0)
        return 0;
    unsigned char* pBase = static_cast<unsigned char*>(RecvBuf.GetBuffer());
    // A null pRecvPtr with a nonzero count means that reading starts at the front of the buffer.
    if (!pRecvPtr)
        pRecvPtr = pBase;
    // Guards the memcpy against a count that no longer fits the buffer. With a 100-byte buffer and
    // pRecvPtr at offset 90, a count of 10 passes and 11 throws.
    if (!pBase || sizeRecvCount > static_cast<uint64_t>(RecvBuf.GetSize() - (pRecvPtr - pBase)))
        throw std::runtime_error("clSocket::Read(): sizeRecvCount > RecvBuf.Size()");
    const size_t sizeTake = std::min<uint64_t>(sizeDest, sizeRecvCount);
    std::memcpy(pDest, pRecvPtr, sizeTake);
    pRecvPtr += sizeTake;
    sizeRecvCount -= sizeTake;
    if (sizeRecvCount == 0)
        pRecvPtr = nullptr;
    return sizeTake;
}

// Makes at most one successful recv(), so the result may be less than sizeDest. With 3 bytes
// buffered and 10 wanted, the 3 are copied first and recv() is asked for the other 7. A result of
// 0 for a nonzero request on a stream means that the peer has closed its sending side.
int64_t clSocket::ReadCommon(void* pDest, size_t sizeDest, int iFlags, bool bUseBuffer, const char* pszWhat)
{
    size_t sizeDone = bUseBuffer ? TakeBuffered(pDest, sizeDest) : 0;
    if (sizeDone < sizeDest)
    {
        int64_t iResult;
        int32_t iError = 0;
        do
        {
            iResult = recv(iSockH, static_cast<char*>(pDest) + sizeDone, sizeDest - sizeDone, iFlags);
            // The error code is fetched straight after the call, before another system call can
            // overwrite it. An interrupted call has moved no data, so repeating it is harmless.
            iError = iResult < 0 ? clSystem::SocketError() : 0;
        } while (iResult < 0 && clSystem::SocketInterrupted(iError));
        if (iResult < 0)
            throw clXSocket(pszWhat, iError);
        sizeDone += static_cast<size_t>(iResult);
    }
    return static_cast<int64_t>(sizeDone);
}

int64_t clSocket::Read(void* pDest, size_t sizeDest, bool bSkipBuffer)
{
    return ReadCommon(pDest, sizeDest, 0, !bSkipBuffer, "clSocket::Read(): recv()");
}

int64_t clSocket::Recv(void* pDest, size_t sizeDest, int iFlags)
{
    // A peek must leave the data in place, while TakeBuffered() consumes what it returns. With
    // MSG_PEEK the buffer is therefore bypassed and only the socket is looked at.
    return ReadCommon(pDest, sizeDest, iFlags, (iFlags & MSG_PEEK) == 0, "clSocket::Recv(): recv()");
}

namespace
{

// One send; a peer that has gone away is an error, never a signal.
int64_t SendOnce(clSocket::Handle iHandle, const void* pData, size_t sizeData, int iFlags,
                 const char* pszWhat)
{
    int64_t iResult;
    int32_t iError = 0;
    do
    {
        iResult = send(iHandle, static_cast<const char*>(pData), sizeData, clSystem::SendFlags(iFlags));
        iError = iResult < 0 ? clSystem::SocketError() : 0;
    } while (iResult < 0 && clSystem::SocketInterrupted(iError));
    if (iResult < 0)
        throw clXSocket(pszWhat, iError);
    return iResult;
}

} // namespace

// May send fewer bytes than given. SendAll() is the variant that keeps going.
int64_t clSocket::Write(const void* pData, size_t sizeData)
{
    return SendOnce(iSockH, pData, sizeData, 0, "clSocket::Write(): send()");
}

int64_t clSocket::Send(const void* pData, size_t sizeData, int iFlags)
{
    return SendOnce(iSockH, pData, sizeData, iFlags, "clSocket::Send(): send()");
}

// Returns sizeDest, or less only when the peer closes first. A timeout throws, and the bytes
// already placed in pDest are then not reported.
int64_t clSocket::RecvExact(void* pDest, size_t sizeDest, uint32_t uTimeoutMs)
{
    // One deadline covers all rounds, so a peer that trickles single bytes can't extend the wait.
    // With a timeout of 0, only bytes already buffered can satisfy the call.
    const auto Deadline = DeadlineIn(uTimeoutMs);
    // The buffer goes first because WaitRead() looks only at the socket and would wait for data
    // that is already here.
    size_t sizeDone = TakeBuffered(pDest, sizeDest);
    while (sizeDone < sizeDest)
    {
        const uint32_t uLeft = RemainingMs(Deadline);
        if (uLeft == 0 || !WaitRead(uLeft))
            throw clXSocket("clSocket::RecvExact(): timed out");
        const int64_t iGot = ReadCommon(static_cast<char*>(pDest) + sizeDone, sizeDest - sizeDone, 0, false,
                                        "clSocket::Recv(): recv()");
        if (iGot == 0)
            break;
        sizeDone += static_cast<size_t>(iGot);
    }
    return static_cast<int64_t>(sizeDone);
}

// Repeats until everything has been handed to the system. If 1000 bytes are given and the first
// send takes 600, the next starts at offset 600 with 400. An error on a later round throws, and
// the count sent so far is lost.
int64_t clSocket::SendAll(const void* pData, size_t sizeData, int iFlags)
{
    size_t sizeDone = 0;
    while (sizeDone < sizeData)
    {
        const int64_t iSent = SendOnce(iSockH, static_cast<const char*>(pData) + sizeDone,
                                       sizeData - sizeDone, iFlags, "clSocket::Send(): send()");
        if (iSent == 0)
            break;
        sizeDone += static_cast<size_t>(iSent);
    }
    return static_cast<int64_t>(sizeDone);
}

// ---------------------------------------------------------------------------------------------------
// Waits

bool clSocket::Wait(bool bWrite, uint32_t uMs, const char* pszInvalid, const char* pszError,
                    const char* pszPoll)
{
    // Shared by WaitRead() and WaitWrite(), which differ in direction and message texts. True
    // means ready, and false covers both a timeout and a wait cut short by a signal.
    if (!IsValid())
        throw clXSocket(pszInvalid);
    clSystem::clPollEntry Entry = {iSockH, bWrite, false, false, false};
    int32_t iError = 0;
    const int iResult = clSystem::WaitSockets(&Entry, 1, uMs, iError);
    if (iResult < 0)
    {
        if (clSystem::SocketInterrupted(iError))
            return false;
        throw clXSocket(pszPoll, iError);
    }
    if (iResult == 0)
        return false;
    // A positive result says only that something happened to the entry. A bad handle or an error
    // state counts too, so both are ruled out before readiness is reported.
    if (Entry.bInvalid)
        throw clXSocket(pszPoll, clSystem::kErrBadSocket);
    if (Entry.bException)
        throw clXSocketError(pszError);
    return true;
}

bool clSocket::WaitRead(uint32_t uMs)
{
    return Wait(false, uMs, "clSocket::WaitRead(): invalid handle", "clSocket::WaitRead(): socket error",
                "clSocket::WaitRead(): select()");
}

bool clSocket::PeerHasClosed() const noexcept
{
    return iSockH != kInvalidHandle && clSystem::PeerHasClosed(iSockH);
}

bool clSocket::WaitWrite(uint32_t uMs)
{
    return Wait(true, uMs, "clSocket::WaitWrite(): invalid handle", "clSocket::WaitWrite(): socket error",
                "clSocket::WaitWrite(): select()");
}

// Waits on several handles and returns a bit mask of the readable ones, indexed by position in the
// caller's array. 0 means a timeout or an interrupted wait. One bad handle, or one in an error
// state, makes the whole call throw.
uint32_t clSocketOp::WaitRead(const clSocket::Handle* ipSockH, size_t sizeCount, uint32_t uMs)
{
    if (!ipSockH)
        throw clXSocket("clSocketOp::WaitRead(): ipSockH == NULL");
    std::array<clSystem::clPollEntry, kMaxWaitHandles> Entries;
    size_t sizeEntries = 0;
    for (size_t k = 0; k < sizeCount && sizeEntries < kMaxWaitHandles; k++)
    {
        // Empty slots are allowed and keep their position: in {5, invalid, 7} with 7 readable, the
        // mask is 4 (bit 2).
        if (ipSockH[k] == clSocket::kInvalidHandle)
            continue;
        // Repeated handles take one entry, so the limit of 64 counts distinct sockets. Handles
        // found after the table is full are not waited on.
        const bool bSeen =
            std::any_of(Entries.begin(), Entries.begin() + sizeEntries,
                        [&](const clSystem::clPollEntry& e) { return e.hSocket == ipSockH[k]; });
        if (!bSeen)
            Entries[sizeEntries++] = {ipSockH[k], false, false, false, false};
    }
    int32_t iError = 0;
    const int iResult = clSystem::WaitSockets(Entries.data(), sizeEntries, uMs, iError);
    if (iResult < 0)
    {
        if (clSystem::SocketInterrupted(iError))
            return 0;
        throw clXSocket("clSocket::WaitRead(): select()", iError);
    }
    if (iResult == 0)
        return 0;
    for (size_t i = 0; i < sizeEntries; i++)
    {
        if (Entries[i].bInvalid)
            throw clXSocket("clSocket::WaitRead(): select()", clSystem::kErrBadSocket);
        if (Entries[i].bException)
            throw clXSocketError("clSocket::WaitRead(): socket error");
    }
    uint32_t uMask = 0;
    // Goes through the caller's array again instead of the entries, so each copy of a repeated
    // handle gets its own bit. Positions wrap at 32: handles 3 and 35 both map to bit 3.
    for (size_t k = 0; k < sizeCount; k++)
    {
        for (size_t i = 0; i < sizeEntries; i++)
        {
            if (Entries[i].hSocket == ipSockH[k] && Entries[i].bReady)
                uMask |= 1u << (k % 32);
        }
    }
    return uMask;
}

// Returns the new handle, which the caller must close or attach, or kInvalidHandle if no
// connection came. With uMs == 0 there is no wait beforehand, so whether the call blocks depends
// on the listening socket's own mode.
clSocket::Handle clSocket::Accept(std::unique_ptr<clSocketAddr>* pPeerAddr, uint32_t uMs)
{
    if (uMs != 0)
    {
        try
        {
            if (!WaitRead(uMs))
                return kInvalidHandle;
        }
        catch (const clXSocket& e)
        {
            SocketError_ThrowPrefixed<clXSocket>(e, "clSocket::Accept(): ");
        }
    }
    // Aligned as sockaddr_storage because the bytes are read through sockaddr pointers.
    alignas(sockaddr_storage) unsigned char ucAddr[4096];
    socklen_t iAddrLen = sizeof(ucAddr);
    Handle iHandle;
    int32_t iError;
    do
        iError = clSystem::AcceptSocket(iSockH, reinterpret_cast<sockaddr*>(ucAddr), &iAddrLen, iHandle);
    while (iError != 0 && clSystem::SocketInterrupted(iError));
    if (iError != 0)
    {
        // Nothing pending after all: the same as a time-out.
        if (clSystem::AcceptFoundNothing(iError))
            return kInvalidHandle;
        throw clXSocket("clSocket::Accept(): accept()", iError);
    }
    if (pPeerAddr)
    {
        try
        {
            *pPeerAddr = clSocketAddrDetect::Get(reinterpret_cast<const sockaddr*>(ucAddr), iAddrLen);
        }
        catch (const clXSocket& e)
        {
            // The connection is already accepted, but the caller will not get its handle if this
            // throws. It has to be closed here or it would leak. The catch-all below does the same
            // for other exceptions.
            clSystem::CloseSocket(iHandle);
            SocketError_ThrowPrefixed<clXSocket>(e, "clSocket::Accept(): ");
        }
        catch (...)
        {
            clSystem::CloseSocket(iHandle);
            throw;
        }
    }
    return iHandle;
}

// ---------------------------------------------------------------------------------------------------
// Lines

bool clSocket::GetLine(clString& str, uint64_t* pCounter)
{
    // Moves bytes from RecvBuf to str up to a line end, and returns false if the data runs out
    // first. str is appended to, not cleared, so a line can be assembled over several calls.
    // pCounter grows by every byte consumed, including the ones left out of str.
    unsigned char* pBase = static_cast<unsigned char*>(RecvBuf.GetBuffer());
    if (!pRecvPtr)
        pRecvPtr = pBase;
    const uint64_t uRoom = pBase ? static_cast<uint64_t>(RecvBuf.GetSize() - (pRecvPtr - pBase)) : 0;
    if (sizeRecvCount > uRoom)
        throw std::runtime_error("clSocket::GetLine(): sizeRecvCount > RecvBuf.Size()");
    while (sizeRecvCount > 0)
    {
        const unsigned char c = *pRecvPtr++;
        sizeRecvCount--;
        if (pCounter)
            ++*pCounter;
        // NUL, EOT and LF each end a line and are consumed but not stored. Carriage returns are
        // dropped wherever they stand, so "AB\r\n" yields "AB" with a count of 4.
        if (c == 0x00 || c == 0x04 || c == 0x0A)
            return true;
        if (c != 0x0D)
            str.Append(static_cast<char>(c));
    }
    pRecvPtr = nullptr;
    return false;
}

// Reads one line without taking bytes beyond it from the connection: it peeks, finds the line end,
// then receives exactly that many bytes. Lines longer than the buffer take several rounds. A null
// pDeadline means no time limit. The result is the length of str, and if the peer closes midway
// the partial line is returned.
int64_t clSocket::PeekRecvLineUntil(clString& str, const std::chrono::steady_clock::time_point* pDeadline,
                                    uint64_t uMaxLength)
{
    if (uMaxLength > kMaxLineLength)
        uMaxLength = kMaxLineLength;
    str.Clear();
    RecvBuf.SetSize(kRecvBufSize);
    // Starts from an empty buffer, so anything still unread in RecvBuf from earlier is discarded
    // here.
    RecvBuf.Zero();
    pRecvPtr = nullptr;
    sizeRecvCount = 0;
    uint64_t uLineBytes = 0;
    for (;;)
    {
        if (pDeadline)
        {
            const uint32_t uLeft = RemainingMs(*pDeadline);
            if (uLeft == 0 || !WaitRead(uLeft))
                throw clXSocket("clSocket::PeekRecvLine(): timed out");
        }
        const int64_t iPeeked = Recv(RecvBuf.GetBuffer(), kRecvBufSize, MSG_PEEK);
        if (iPeeked == 0)
            return static_cast<int64_t>(str.Length());
        sizeRecvCount = static_cast<uint64_t>(iPeeked);
        uint64_t uCounter = 0;
        const bool bEnd = GetLine(str, &uCounter);
        // Must be cleared before the receive below. Otherwise Recv() would serve the request from
        // the peeked copy in RecvBuf, and the same bytes would still be waiting on the connection.
        sizeRecvCount = 0;
        pRecvPtr = nullptr;
        // The terminator is not charged to the limit, but carriage returns are: "AB\r\n" counts as
        // 3. The check comes before the bytes are received, so the piece that exceeds the limit
        // stays in the connection.
        uLineBytes += bEnd ? uCounter - 1 : uCounter;
        if (uLineBytes > uMaxLength)
            throw clXSocket("clSocket::PeekRecvLine(): line too long");
        // Exactly the line's bytes leave the connection; what the peek saw beyond it stays there.
        if (Recv(RecvBuf.GetBuffer(), uCounter, MSG_WAITALL) != static_cast<int64_t>(uCounter))
            throw clXSocket("clSocket::PeekRecvLine(): final recv() failed");
        if (bEnd)
            return static_cast<int64_t>(str.Length());
    }
}

int64_t clSocket::PeekRecvLine(clString& str)
{
    return PeekRecvLineUntil(str, nullptr);
}

int64_t clSocket::PeekRecvLine(clString& str, std::chrono::steady_clock::time_point Deadline)
{
    return PeekRecvLineUntil(str, &Deadline);
}

int64_t clSocket::PeekRecvLine(clString& str, std::chrono::steady_clock::time_point Deadline,
                               uint64_t uMaxLength)
{
    return PeekRecvLineUntil(str, &Deadline, uMaxLength);
}

// The timeout covers the whole line, not each wait.
int64_t clSocket::PeekRecvLine(clString& str, uint32_t uTimeoutMs)
{
    const auto Deadline = DeadlineIn(uTimeoutMs);
    return PeekRecvLineUntil(str, &Deadline);
}

int64_t clSocket::SendLine(const clString& str)
{
    clString strLine = str;
    // A newline anywhere in the text suppresses the added one: "a" goes out as "a\n", while "a\nb"
    // is sent unchanged.
    if (!std::memchr(str.c_str(), '\n', str.Length()))
        strLine.Append('\n');
    // Uses a single send, so a partial one throws after some of the line has already gone out.
    const int64_t iSent = Send(strLine.c_str(), strLine.Length());
    if (iSent != static_cast<int64_t>(strLine.Length()))
        throw clXSocket("clSocket::SendLine(): short Send()");
    return iSent;
}

// ---------------------------------------------------------------------------------------------------
// Options

void clSocket::SetOption(int iLevel, int iOption, const void* pValue, socklen_t iValueLen)
{
    if (setsockopt(iSockH, iLevel, iOption, static_cast<const char*>(pValue), iValueLen) != 0)
    {
        // Fetched before the strings are built, as their memory allocation could change the error
        // code.
        const int32_t iError = clSystem::SocketError();
        clString strLevel, strOption;
        strLevel.FromInt(iLevel);
        strOption.FromInt(iOption);
        throw clXSocket("clSocket::SetOption(): setsockopt(..., " + strLevel + "," + strOption + ", ...)",
                        iError);
    }
}

void clSocket::SetNagle(bool bNagle)
{
    try
    {
        // Inverted on purpose: TCP_NODELAY switches Nagle's algorithm off, so enabling Nagle means
        // setting the option to 0.
        SetOption(IPPROTO_TCP, TCP_NODELAY, bNagle ? 0 : 1);
    }
    catch (const clXSocket& e)
    {
        SocketError_ThrowPrefixed<clXSocket>(e, "clSocket::SetNagle(): ");
    }
}

void clSocket::SetReUse(bool bReUse)
{
    try
    {
        SetOption(SOL_SOCKET, SO_REUSEADDR, bReUse ? 1 : 0);
    }
    catch (const clXSocket& e)
    {
        SocketError_ThrowPrefixed<clXSocket>(e, "clSocket::SetReUse(): ");
    }
}

// IPv4 picks the adapter by its address and IPv6 by its index. Without pInterface the system
// chooses. A group of any other family is ignored without an error.
void clSocket::JoinGroup(const clSocketAddr& Group, const clSocketAddr* pInterface)
{
    if (std::strcmp(Group.GetFamilyName(), "ipv4") == 0)
    {
        ip_mreq Mreq;
        std::memset(&Mreq, 0, sizeof(Mreq));
        Mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(Group.GetSockAddr())->sin_addr;
        Mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (pInterface)
        {
            if (pInterface->GetFamily() != AF_INET)
                throw clXSocket("clSocket::JoinGroup(): interface address is not ipv4");
            Mreq.imr_interface = reinterpret_cast<const sockaddr_in*>(pInterface->GetSockAddr())->sin_addr;
        }
        SetOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &Mreq, sizeof(Mreq));
    }
    else if (std::strcmp(Group.GetFamilyName(), "ipv6") == 0)
    {
        ipv6_mreq Mreq;
        std::memset(&Mreq, 0, sizeof(Mreq));
        Mreq.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(Group.GetSockAddr())->sin6_addr;
        // The interface address may be IPv4 even for an IPv6 group, since InterfaceIndexOf()
        // searches the adapters by that address's own family.
        Mreq.ipv6mr_interface = pInterface ? InterfaceIndexOf(*pInterface) : 0;
        SetOption(IPPROTO_IPV6, IPV6_JOIN_GROUP, &Mreq, sizeof(Mreq));
    }
}

void clSocket::SetKeepAlive(bool bKeepAlive)
{
    SetOption(SOL_SOCKET, SO_KEEPALIVE, bKeepAlive ? 1 : 0);
}

void clSocket::SetKeepAliveCount(int iCount)
{
    SetOption(IPPROTO_TCP, TCP_KEEPCNT, iCount);
}

void clSocket::SetKeepAliveInterval(int iSeconds)
{
    SetOption(IPPROTO_TCP, TCP_KEEPINTVL, iSeconds);
}

void clSocket::SetKeepAliveIdle(int iSeconds)
{
    SetOption(IPPROTO_TCP, TCP_KEEPIDLE, iSeconds);
}

// Reports failure through the result instead of throwing, so callers can treat the marking as
// optional.
bool clSocket::SetAudioVideoQoS() noexcept
{
    return IsValid() && clSystem::MarkAudioVideo(iSockH, bIPv6, uQoSH, uFlowId);
}

void clSocket::SetIPv6Only(bool bOnly)
{
    SetOption(IPPROTO_IPV6, IPV6_V6ONLY, bOnly ? 1 : 0);
}

void clSocket::SetMulticastLoop(bool bLoop)
{
    // The option exists separately at each protocol level, so the choice relies on the family that
    // Attach() recorded.
    if (bIPv6)
        SetOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, bLoop ? 1 : 0);
    else
        SetOption(IPPROTO_IP, IP_MULTICAST_LOOP, bLoop ? 1 : 0);
}

void clSocket::SetMulticastInterface(const clSocketAddrIPv4& Interface)
{
    // IPv4 names the outgoing adapter by its address. The overload below takes an index for IPv6.
    const in_addr Addr = reinterpret_cast<const sockaddr_in*>(Interface.GetSockAddr())->sin_addr;
    SetOption(IPPROTO_IP, IP_MULTICAST_IF, &Addr, sizeof(Addr));
}

void clSocket::SetMulticastInterface(uint32_t uInterfaceIndex)
{
    const unsigned int uIndex = uInterfaceIndex;
    SetOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, &uIndex, sizeof(uIndex));
}

// ---------------------------------------------------------------------------------------------------
// Creating, binding, datagrams

void clSocket::Create(int iFamily, int iType, int iProtocol)
{
    // The new socket is opened before the old one is released, so a failed socket() call leaves
    // this object as it was.
    Handle iHandle;
    if (const int32_t iError = clSystem::OpenSocket(iFamily, iType, iProtocol, iHandle))
        throw clXSocket("clSocket::Create(): socket()", iError);
    try
    {
        Release();
    }
    catch (...)
    {
        // The new handle isn't stored in the object yet, so nothing else would close it.
        clSystem::CloseSocket(iHandle);
        throw;
    }
    // Set only after Release(), which needs the old value to decide whether the previous handle is
    // closed or just dropped. Attach() then finds no handle to release and keeps this ownership.
    bOwned = true;
    Attach(iHandle);
}

void clSocket::Bind(const clSocketAddr& Addr)
{
    if (bind(iSockH, Addr.GetSockAddr(), Addr.GetSockAddrLen()) != 0)
        throw clXSocket("clSocket::Bind(): bind()", clSystem::SocketError());
}

void clSocket::Listen(int iBacklog)
{
    if (listen(iSockH, iBacklog) != 0)
        throw clXSocket("clSocket::Listen(): listen()", clSystem::SocketError());
}

// Reads straight from the socket and ignores RecvBuf. On a datagram socket a result of 0 can be an
// empty datagram rather than a closed peer. ipFromLen must hold the size of spFrom on entry and
// receives the actual address length.
int64_t clSocket::RecvFrom(void* pDest, size_t sizeDest, sockaddr* spFrom, socklen_t* ipFromLen, int iFlags)
{
    int64_t iResult;
    int32_t iError = 0;
    do
    {
        iResult = recvfrom(iSockH, static_cast<char*>(pDest), sizeDest, iFlags, spFrom, ipFromLen);
        iError = iResult < 0 ? clSystem::SocketError() : 0;
    } while (iResult < 0 && clSystem::SocketInterrupted(iError));
    if (iResult < 0)
        throw clXSocket("clSocket::RecvFrom(): recvfrom()", iError);
    return iResult;
}

int64_t clSocket::SendTo(const void* pData, size_t sizeData, const clSocketAddr& To, int iFlags)
{
    int64_t iResult;
    int32_t iError = 0;
    do
    {
        iResult = sendto(iSockH, static_cast<const char*>(pData), sizeData, clSystem::SendFlags(iFlags),
                         To.GetSockAddr(), To.GetSockAddrLen());
        iError = iResult < 0 ? clSystem::SocketError() : 0;
    } while (iResult < 0 && clSystem::SocketInterrupted(iError));
    if (iResult < 0)
        throw clXSocket("clSocket::SendTo(): sendto()", iError);
    return iResult;
}

// Ends both directions but keeps the handle, so Close() is still needed afterwards. Without a
// socket it does nothing.
void clSocket::Shutdown()
{
    const Handle iHandle = iSockH;
    if (iHandle == kInvalidHandle)
        return;
    // Nothing connected (a datagram socket, or a peer already gone): blocked receives are woken all
    // the same.
    if (shutdown(iHandle, clNativeShutBoth) != 0)
    {
        const int32_t iError = clSystem::SocketError();
        if (!clSystem::NotConnected(iError))
            throw clXSocket("clSocket::Shutdown(): shutdown()", iError);
    }
}

std::unique_ptr<clSocketAddr> clSocket::GetSockName() const
{
    // sockaddr_storage is large enough for an address of any supported family, so the family need
    // not be known in advance.
    sockaddr_storage Local;
    socklen_t iLen = sizeof(Local);
    if (getsockname(iSockH, reinterpret_cast<sockaddr*>(&Local), &iLen) != 0)
        throw clXSocket("clSocket::GetSockName(): getsockname()", clSystem::SocketError());
    return clSocketAddrDetect::Get(reinterpret_cast<const sockaddr*>(&Local), iLen);
}
