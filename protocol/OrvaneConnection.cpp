#include "protocol/OrvaneConnection.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "lib/SocketAddr.h"
#include "platform/Com.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace
{

// The host has this long to deliver its whole first line.
constexpr uint32_t uFirstLineTimeoutMs = 10000;
// Control loop wake-up, so that a cleared run flag is seen soon.
constexpr uint32_t uIdleWaitMs = 200;
// An authenticate line is a few hundred bytes; nobody unauthenticated gets to make us hold more.
constexpr uint64_t uMaxFirstLine = 4096;
// With 3 probes 10 s apart, a vanished host is given up about a minute after it fell silent.
constexpr int iKeepAliveIdleSeconds = 30;
// How long an authenticated host waits for the host slot: the holder may have been left a moment
// ago, and its session has yet to see that and release its engine.
constexpr uint32_t uSlotWaitMs = 3000;
constexpr uint32_t uSlotPollMs = 10;

} // namespace

clOrvaneConnection::clOrvaneConnection(clSocket::Handle iSocketHandle,
                                       std::unique_ptr<clSocketAddr> pPeerAddr, const clString& strEngineType,
                                       const clXmlElement* pConfig, bool bTrace,
                                       std::unique_ptr<clSessionKey> pSessionKey)
    : m_pSessionKey(std::move(pSessionKey)), m_bTrace(bTrace), m_pPeerAddr(std::move(pPeerAddr)),
      m_strEngineType(strEngineType), m_pConfig(pConfig)
{
    if (!m_pSessionKey)
        m_pSessionKey = std::make_unique<clSessionKey>();
    m_Socket.Attach(iSocketHandle);
}

clOrvaneConnection::~clOrvaneConnection()
{
    // Everything below is in use while the session runs: end it before releasing anything.
    if (IsRunning())
    {
        RequestStop();
        Wait();
    }
    m_BlockBuf.Free();
    m_DoPBuf.Free();
    try
    {
        if (m_Socket.IsValid())
            m_Socket.Close();
    }
    catch (const std::exception&)
    {
    }
    m_pPeerAddr.reset();
    m_pDevSettings.reset();
    {
        clSafeMutex Guard(m_EngineLock);
        Guard.Lock();
        // Taking the pointer out under the lock lets a late trigger find null; the engine is then
        // destroyed with the lock released.
        std::unique_ptr<clAudioEngine> pOld = std::move(m_pEngine);
        Guard.Unlock();
        pOld.reset();
    }
    if (m_pSessionKey)
        m_pSessionKey->WipeKey();
    m_pSessionKey.reset();
}

void clOrvaneConnection::RequestStop()
{
    // Cleared before the shutdown, so that a thread woken by it already finds the flag down.
    m_bRun.store(false);
    try
    {
        m_Socket.Shutdown();
    }
    catch (const clXSocket&)
    {
        // Already gone: nothing blocks on it then.
    }
    // Held through EnableQueue, so the session thread can't swap the engine out and destroy it
    // meanwhile.
    clSafeMutex Guard(m_EngineLock);
    Guard.Lock();
    if (m_pEngine)
        m_pEngine->EnableQueue(false);
}

bool clOrvaneConnection::DropIfUnauthenticated()
{
    int iState = iAuthWaiting;
    if (!m_iAuthState.compare_exchange_strong(iState, iAuthDropped))
        return false;
    RequestStop();
    return true;
}

void clOrvaneConnection::TriggerEngine()
{
    clSafeMutex Guard(m_EngineLock);
    Guard.Lock();
    if (m_pEngine)
        m_pEngine->Trigger();
}

void clOrvaneConnection::ThreadInit()
{
    try
    {
        // The engines' device interfaces want COM on the thread that opens them.
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                                                       COINIT_SPEED_OVER_MEMORY);
        // FAILED covers negative results only; S_FALSE, for a thread that already has COM, passes.
        // A failure is logged and the session goes ahead.
        if (FAILED(hr))
            g_Log.WriteSysError('#', "Failed to initialize COM", errno);
    }
    catch (const std::exception& e)
    {
        g_Log.Write('#', clString("thread init: ") + e.what());
    }
    catch (...)
    {
        g_Log.Write('#', "thread init: unknown exception");
    }
}

uint32_t clOrvaneConnection::Execute(void*)
{
    try
    {
        const clString strPeer = m_pPeerAddr ? m_pPeerAddr->AsString() : clString("?");
        g_Log.Write('+', clString("connection from ") + strPeer);
        RunSession();
        if (m_pHostSlot)
            m_pHostSlot->MarkEnding(this);
        // The host learns at once that the session is over; the handle itself stays until the
        // object goes, so that RequestStop never meets a reused one.
        try
        {
            m_Socket.Shutdown();
        }
        catch (const clXSocket&)
        {
        }
        g_Log.Write(' ', "begin disconnection");
        if (m_pEngine)
        {
            try
            {
                m_pEngine->Uninitialize();
            }
            catch (const clException& e)
            {
                g_Log.Write(' ', clString("device uninitialization failed: ") + e.what());
            }
        }
        // Only once the engine has let go of the driver may the next host have it.
        if (m_pHostSlot)
            m_pHostSlot->Release(this);
        g_Log.Write('-', clString("disconnected ") + strPeer);
    }
    catch (const std::exception& e)
    {
        g_Log.Write('#', clString("connection thread: ") + clLogFile::Excerpt(e.what()));
    }
    catch (...)
    {
        g_Log.Write('#', "connection thread: unknown exception");
    }
    if (m_pHostSlot)
        m_pHostSlot->Release(this);
    return 0;
}

bool clOrvaneConnection::TakeHostSlot()
{
    if (!m_pHostSlot)
        return true;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(uSlotWaitMs);
    for (;;)
    {
        if (m_pHostSlot->TryTake(this))
            return true;
        if (!m_bRun.load() || std::chrono::steady_clock::now() >= Deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(uSlotPollMs));
    }
    const clString strPeer = m_pPeerAddr ? m_pPeerAddr->AsString() : clString("?");
    g_Log.Write('#', clString("host ") + strPeer + " refused: the " + m_strEngineType +
                         " backend serves one host at a time");
    return false;
}

void clOrvaneConnection::RunSession()
{
    try
    {
        m_Socket.SetNagle(false);

        // The whole first line, not just its first byte, has to arrive in time.
        const auto Deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(uFirstLineTimeoutMs);
        if (!m_Socket.WaitRead(uFirstLineTimeoutMs))
            return;
        clString strLine;
        if (m_Socket.PeekRecvLine(strLine, Deadline, uMaxFirstLine) < 1)
            return;
        clXmlElement Doc;
        Doc.ParseString(strLine);
        if (!(Doc.GetName() == "authenticate"))
            return;
        if (!Authenticate(Doc))
            return;
        int iState = iAuthWaiting;
        if (!m_iAuthState.compare_exchange_strong(iState, iAuthDone))
            return;

        SetupSocket();

        while (true)
        {
            if (!m_bRun.load())
                return;
            if (!m_Socket.WaitRead(uIdleWaitMs))
                continue;
            clString strMsg;
            if (!ReadMessage(strMsg))
                return;
            Trace("in: %s\n", strMsg);

            m_Request.ParseString(strMsg);
            const int64_t iResult = HandleMessage(m_Request);
            clXmlElement* pOp = nullptr;
            if (m_Request.FindChild("operation", pOp))
                pOp->SetAttribute("result", clString().FromInt(iResult));
            clString strReply;
            m_Request.WriteDocument(strReply);
            Trace("out: %s\n", strReply);
            if (!SendMessage(strReply))
                return;
            if (iResult == 0)
                return;

            if (m_uStreamMode != 0)
            {
                if (m_iDirection == clAudioEngine::iDirOutput)
                    StreamReceive();
                else
                    StreamSend();
            }
        }
    }
    catch (const std::exception& e)
    {
        g_Log.Write('!', clString("protocol error: ") + clLogFile::Excerpt(e.what()));
    }
}

bool clOrvaneConnection::ReadMessage(clString& strMsg)
{
    if (m_bSecure)
        return ReadSealed(strMsg);
    return m_Socket.PeekRecvLine(strMsg) >= 1;
}

bool clOrvaneConnection::SendMessage(const clString& strMsg)
{
    if (m_bSecure)
        return SendSealed(strMsg);
    return m_Socket.SendLine(strMsg) >= 1;
}

// Stops early when the connection closes or a receive fails, so the caller must compare
// sizeReceived with sizeDest. The loop is needed because MSG_WAITALL can still return less, for
// instance after a signal: 600 of 1000 bytes, then the other 400.
void clOrvaneConnection::RecvAll(void* pDest, size_t sizeDest, size_t& sizeReceived)
{
    sizeReceived = 0;
    auto* pBytes = static_cast<unsigned char*>(pDest);
    while (sizeReceived < sizeDest)
    {
        const int64_t iGot = m_Socket.Recv(pBytes + sizeReceived, sizeDest - sizeReceived, MSG_WAITALL);
        if (iGot <= 0)
            return;
        sizeReceived += static_cast<size_t>(iGot);
    }
}

void clOrvaneConnection::SetupSocket()
{
    m_Socket.SetKeepAlive(true);
    if (!m_Socket.SetAudioVideoQoS())
        g_Log.Write('?', "Network QoS functionality not available");
    try
    {
        m_Socket.SetKeepAliveCount(3);
        m_Socket.SetKeepAliveInterval(10);
        m_Socket.SetKeepAliveIdle(iKeepAliveIdleSeconds);
    }
    catch (const clXSocket& e)
    {
        g_Log.Write('?', clString("Enabling keepalives failed: ") + e.what());
    }
}

// Stays silent on a sealed session, so its plain text does not reach the standard output. cpFormat
// must hold exactly one %s.
void clOrvaneConnection::Trace(const char* cpFormat, const clString& strText) const
{
    if (!m_bTrace || m_bSecure)
        return;
    std::printf(cpFormat, strText.c_str());
    std::fflush(stdout);
}

clString clOrvaneConnection::Printf(const char* cpFormat, ...)
{
    char szText[512];
    va_list Args;
    va_start(Args, cpFormat);
    // Longer text is cut to 511 characters plus the terminating zero.
    std::vsnprintf(szText, sizeof(szText), cpFormat, Args);
    va_end(Args);
    return clString(szText);
}
