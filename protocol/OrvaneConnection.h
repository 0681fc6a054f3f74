#pragma once
// One host session on one accepted TCP connection: authentication, control messages and the two
// streaming directions. Runs on a thread of its own.

#include "audio/AudioEngine.h"
#include "lib/AlignedAlloc.h"
#include "lib/Socket.h"
#include "lib/String.h"
#include "lib/Sync.h"
#include "lib/Thread.h"
#include "lib/XmlElement.h"
#include "protocol/HostSlot.h"
#include "protocol/SessionSecurity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class clSocketAddr;
struct stStreamHeader;

class clOrvaneConnection : public clThread
{
public:
    // Takes over the accepted socket handle and the peer address; pConfig is the daemon's parsed
    // configuration root (not owned, read-only, may be null).
    clOrvaneConnection(clSocket::Handle iSocketHandle, std::unique_ptr<clSocketAddr> pPeerAddr,
                       const clString& strEngineType, const clXmlElement* pConfig, bool bTrace,
                       std::unique_ptr<clSessionKey> pSessionKey);
    virtual ~clOrvaneConnection();

    // The largest queue a start may ask an engine for. No block larger than this can ever enter or
    // leave a queue, so none is received or sent.
    static constexpr uint64_t uMaxQueueBytes = clAudioEngine::uMaxQueueBytes;

    clOrvaneConnection(const clOrvaneConnection&) = delete;
    clOrvaneConnection& operator=(const clOrvaneConnection&) = delete;

    // The session's run flag (not the thread's): the control loop ends once it is clear.
    bool GetRunFlag() const { return m_bRun.load(); }
    void ClearRunFlag() { m_bRun.store(false); }

    // From another thread, to end the session promptly: clears the run flag, shuts the socket down
    // so that a blocked receive returns, and stops the engine's queues so that a blocked push or
    // pull returns. The thread still has to be waited for.
    void RequestStop();

    // Forwards a discovery trigger to the session's engine, if it has one (any thread).
    void TriggerEngine();

    // Set once the host has proved its key (any thread may look).
    bool IsAuthenticated() const { return m_iAuthState.load() == iAuthDone; }
    // Ends the session (as RequestStop) unless its host has authenticated; true when it did so.
    bool DropIfUnauthenticated();
    const clSocketAddr* GetPeerAddr() const { return m_pPeerAddr.get(); }
    // The host has closed its side; the session may not have seen it yet (any thread).
    bool HostHasLeft() const { return m_Socket.PeerHasClosed(); }
    // Before Create: the session must hold this slot (not owned) from its authentication on.
    void SetHostSlot(clHostSlot* pSlot) { m_pHostSlot = pSlot; }

    // New engine of a backend built in, by its lower-case name; null for any other name.
    static std::unique_ptr<clAudioEngine> NewEngine(const clString& strLowerType);

protected:
    virtual void ThreadInit() override;
    virtual uint32_t Execute(void* pArg) override;

    // One session; never throws.
    void RunSession();
    // New engine of that type (empty: the connection's type), owned by the caller.
    std::unique_ptr<clAudioEngine> CreateEngine(const clString& strType);

private:
    // Framing
    bool ReadMessage(clString& strMsg);
    bool SendMessage(const clString& strMsg);
    void RecvAll(void* pDest, size_t sizeDest, size_t& sizeReceived);
    void SetupSocket();
    void Trace(const char* cpFormat, const clString& strText) const;
    static clString Printf(const char* cpFormat, ...) __attribute__((format(printf, 1, 2)));

    // Session security
    bool Authenticate(clXmlElement& Doc);
    // False (logged) when another session holds the host slot.
    bool TakeHostSlot();
    bool ReadSealed(clString& strMsg);
    // Exactly sizeDest bytes by Deadline (fewer only when the peer closed); throws once it has passed.
    size_t RecvSealedPart(void* pDest, size_t sizeDest, std::chrono::steady_clock::time_point Deadline);
    bool SendSealed(const clString& strMsg);

    // Commands
    int64_t HandleMessage(clXmlElement& Doc);
    int64_t CmdGetDevices(clXmlElement& Op);
    int64_t CmdInitialize(clXmlElement& Op);
    int64_t CmdGetFormats(clXmlElement& Op);
    int64_t CmdStart(clXmlElement& Op);
    int64_t CmdStop(clXmlElement& Op);
    void ReplaceEngine(std::unique_ptr<clAudioEngine> pNew);
    const clXmlElement* FindDeviceEntry(const char* cpDirection, const clString* pName) const;

    // Streaming
    void StreamReceive();
    bool ReceiveHeader(stStreamHeader& Header);
    bool ReceiveBlock(uint32_t uDataSize);
    void LogShortReceive(size_t sizeGot, uint64_t uBytes);
    // Reads and drops uSize bytes; returns how many arrived before the peer closed.
    size_t SkipBytes(uint64_t uSize);
    void DiscardRecord(uint32_t uSize, const char* cpFailure);
    void StreamSend();
    bool SendPcm5(uint32_t uRequest);
    bool SendSdm5(uint32_t uRequest);
    bool SendReply(uint32_t uRequest, bool bSDM);

    std::unique_ptr<clSessionKey> m_pSessionKey;
    std::atomic<bool> m_bRun{true};
    // Decided once: either the host authenticates first or the listener drops it first.
    static constexpr int iAuthWaiting = 0, iAuthDone = 1, iAuthDropped = 2;
    std::atomic<int> m_iAuthState{iAuthWaiting};
    clHostSlot* m_pHostSlot = nullptr;
    bool m_bTrace;
    bool m_bSecure = false;
    bool m_bPCM = true;
    bool m_bSDM = true;
    bool m_bPreFill = false;
    uint32_t m_uStreamVersion = 6;
    uint32_t m_uFeatures = 0;
    uint32_t m_uDefChannels = 2;
    uint32_t m_uBasePeriodTime = 0;
    uint32_t m_uPeriodTime = 0;
    uint32_t m_uDoPPhase = 0;
    uint64_t m_uBlockCount = 0;
    uint32_t m_uStreamMode = 0;
    int32_t m_iTriggerWait = 0;
    int32_t m_iDirection = 0;
    clAudioEngine::stFormat m_StreamFormat;
    std::unique_ptr<clAudioEngine> m_pEngine;
    std::unique_ptr<clXmlElement> m_pDevSettings;
    std::unique_ptr<clSocketAddr> m_pPeerAddr;
    clSocket m_Socket;
    clString m_strEngineType;
    clAlignedAlloc m_BlockBuf;
    clAlignedAlloc m_DoPBuf;
    const clXmlElement* m_pConfig;

    // Held while the engine pointer changes and while a trigger reaches the engine.
    clMutex m_EngineLock;
    clXmlElement m_Request;
};
