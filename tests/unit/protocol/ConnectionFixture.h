#pragma once
// A connection served over 127.0.0.1 with a small host side written here: keys, the authenticate
// exchange, plain and sealed messages, raw bytes, and the log read back from a file.

#include "lib/BotanCompat.h"
#include "lib/LogFile.h"
#include "lib/SocketAddr.h"
#include "protocol/KeyMaterial.h"
#include "protocol/OrvaneConnection.h"
#include "protocol/SessionSecurity.h"

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>

#include <gtest/gtest.h>

#include "HostSocket.h"
#include "lib/SystemSocket.h"
#include "lib/TempDir.h"
#include "lib/Win32Socket.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace conntest
{

using HostSocket = clNativeSocket;

// Readable (or closed) within iMs.
inline bool HostSocket_WaitRead(HostSocket hSocket, int iMs)
{
    clSystem::clPollEntry Entry{hSocket, false, false, false, false};
    int32_t iError = 0;
    return clSystem::WaitSockets(&Entry, 1, static_cast<uint32_t>(iMs), iError) > 0;
}

using Bytes = std::vector<uint8_t>;

// Of the endpoint's pair only the public half is kept here, for checking its signatures; the
// private half moves into g_pEndpointKey.
struct stKeys
{
    Botan::AutoSeeded_RNG Rng;
    std::unique_ptr<Botan::ECDSA_PrivateKey> pHost;
    // A valid key that is never installed as g_pHostKey, for signatures the endpoint must refuse.
    std::unique_ptr<Botan::ECDSA_PrivateKey> pOtherHost;
    std::unique_ptr<Botan::ECDSA_PublicKey> pEndpointPublic;
};

inline stKeys& Keys()
{
    // The object is never deleted, so it stays usable during process exit. Initializing the static
    // also makes concurrent first calls run the lambda just once.
    static stKeys* pKeys = []
    {
        auto* p = new stKeys;
        const Botan::EC_Group Group("secp256r1");
        p->pHost = std::make_unique<Botan::ECDSA_PrivateKey>(p->Rng, Group);
        p->pOtherHost = std::make_unique<Botan::ECDSA_PrivateKey>(p->Rng, Group);
        auto pEndpoint = std::make_unique<Botan::ECDSA_PrivateKey>(p->Rng, Group);
        // The public point must be read before pEndpoint is moved into the global below.
        p->pEndpointPublic = std::make_unique<Botan::ECDSA_PublicKey>(Group, pEndpoint->public_point());
        g_pHostKey = std::make_unique<Botan::ECDSA_PublicKey>(Group, p->pHost->public_point());
        g_pEndpointKey = std::move(pEndpoint);
        // Before Botan's secure memory pool, which was built after these globals, goes away.
        std::atexit(
            []
            {
                g_pHostKey.reset();
                g_pEndpointKey.reset();
            });
        return p;
    }();
    return *pKeys;
}

// Uses the same padding and format constants as the verifier in Authenticate(), so both directions
// share one signature encoding.
inline Bytes Sign(const Botan::Private_Key& Key, const Bytes& Data)
{
    Botan::PK_Signer Signer(Key, Keys().Rng, BotanCompat_SignaturePadding, BotanCompat_SignatureFormat);
    return Signer.sign_message(Data, Keys().Rng);
}

inline std::string B64(const Bytes& Data)
{
    return Botan::base64_encode(Data.data(), Data.size());
}

inline Bytes FromB64(const std::string& str)
{
    auto v = Botan::base64_decode(str);
    return Bytes(v.begin(), v.end());
}

inline const char* cpDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// The value of attribute name in the first element that has it, or "" (a reply is one compact line).
inline std::string Attr(const std::string& strDoc, const std::string& strName)
{
    // The leading space makes the whole name match: asking for "key" does not find
    // public_key="...".
    const std::string strKey = " " + strName + "=\"";
    // Skips the XML declaration, whose own version and encoding attributes could otherwise be
    // found first.
    const size_t sizeDecl = strDoc.find("?>");
    const size_t sizePos = strDoc.find(strKey, sizeDecl == std::string::npos ? 0 : sizeDecl);
    if (sizePos == std::string::npos)
        return "";
    const size_t sizeStart = sizePos + strKey.size();
    // In <a result="1"/> the key is found at 2 and is 9 long, so the value starts at 11 and ends
    // before the quote at 12. Escaped characters are returned undecoded.
    return strDoc.substr(sizeStart, strDoc.find('"', sizeStart) - sizeStart);
}

// Moves on one character after each match, so overlapping matches count too: "aa" is found twice
// in "aaa".
inline size_t Count(const std::string& strDoc, const std::string& strNeedle)
{
    size_t sizeCount = 0;
    for (size_t p = strDoc.find(strNeedle); p != std::string::npos; p = strDoc.find(strNeedle, p + 1))
        sizeCount++;
    return sizeCount;
}

// One host connection to one clOrvaneConnection.
class clHost
{
public:
    clHost(const clXmlElement* pConfig = nullptr, const char* cpType = "null")
    {
        Keys();
        // Sockets need the holder on Windows; it lives as long as the test program.
        static clWin32Socket Winsock;
        const HostSocket iListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Addr{};
        Addr.sin_family = AF_INET;
        Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(iListen, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr));
        listen(iListen, 1);
        socklen_t Len = sizeof(Addr);
        getsockname(iListen, reinterpret_cast<sockaddr*>(&Addr), &Len);
        m_iFd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(m_iFd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)), 0);
        const int iOne = 1;
        setsockopt(m_iFd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&iOne), sizeof(iOne));
        sockaddr_in Peer{};
        Len = sizeof(Peer);
        const HostSocket iAccepted = accept(iListen, reinterpret_cast<sockaddr*>(&Peer), &Len);
        clSystem::CloseSocket(iListen);
        auto pPeer = std::make_unique<clSocketAddrIPv4>(reinterpret_cast<sockaddr*>(&Peer), Len);
        m_pConn = std::make_unique<clOrvaneConnection>(iAccepted, std::move(pPeer), clString(cpType), pConfig,
                                                       false, std::make_unique<clSessionKey>());
        m_pConn->Create();
    }

    ~clHost()
    {
        if (m_iFd != clNativeNoSocket)
            clSystem::CloseSocket(m_iFd);
        m_pConn->RequestStop();
        m_pConn->Wait();
    }

    clOrvaneConnection& Conn() { return *m_pConn; }

    void SendRaw(const void* p, size_t n)
    {
        ASSERT_EQ(send(m_iFd, static_cast<const char*>(p), static_cast<int>(n), clSystem::SendFlags(0)),
                  static_cast<int>(n));
    }
    void SendRaw(const std::string& str) { SendRaw(str.data(), str.size()); }
    void SendRaw(const Bytes& b) { SendRaw(b.data(), b.size()); }

    // Exactly n bytes, or fewer when the connection closed or the time ran out.
    Bytes Recv(size_t n, int iTimeoutMs = 5000)
    {
        Bytes Out;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (Out.size() < n)
        {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0 || !HostSocket_WaitRead(m_iFd, static_cast<int>(Left.count())))
                break;
            char Buf[65536];
            const int iGot = static_cast<int>(
                recv(m_iFd, Buf, static_cast<int>(std::min(sizeof(Buf), n - Out.size())), 0));
            if (iGot <= 0)
                break;
            Out.insert(Out.end(), Buf, Buf + iGot);
        }
        return Out;
    }

    // Reads byte by byte so that nothing after the newline is consumed. The timeout applies to
    // each byte, and a close or timeout returns what has arrived so far, so "" can also mean an
    // empty line.
    std::string RecvLine(int iTimeoutMs = 5000)
    {
        std::string str;
        while (true)
        {
            const Bytes b = Recv(1, iTimeoutMs);
            if (b.empty() || b[0] == '\n')
                return str;
            str += static_cast<char>(b[0]);
        }
    }

    // True when the endpoint closes the connection without sending anything more.
    bool ClosedWithoutData(int iTimeoutMs = 5000)
    {
        if (!HostSocket_WaitRead(m_iFd, iTimeoutMs))
            return false;
        char b;
        return recv(m_iFd, &b, 1, 0) == 0;
    }

    // The authenticate line a host sends; features < 0 leaves the attribute out.
    std::string AuthLine(int64_t iFeatures, bool bSignFeatures = true,
                         const Botan::Private_Key* pSigner = nullptr)
    {
        // Replaces the previous key pair. Authenticate() needs this private half, so it must be
        // given the line from this host's latest AuthLine() call.
        m_pEphemeral = std::make_unique<Botan::ECDH_PrivateKey>(Keys().Rng, Botan::EC_Group("secp256r1"));
        const std::vector<uint8_t> Pub = m_pEphemeral->public_value();
        Bytes Signed(Pub.begin(), Pub.end());
        // A positive value is signed as four bytes, lowest first, after the public key: 3 adds 03
        // 00 00 00. With bSignFeatures false the attribute is still sent but the signature does
        // not cover it.
        if (iFeatures > 0 && bSignFeatures)
            for (int i = 0; i < 4; i++)
                Signed.push_back(static_cast<uint8_t>(uint64_t(iFeatures) >> (8 * i)));
        const Bytes Sig = Sign(pSigner ? *pSigner : *Keys().pHost, Signed);
        std::string strLine = std::string(cpDecl) + "<authenticate";
        if (iFeatures >= 0)
            strLine += " features=\"" + std::to_string(iFeatures) + "\"";
        strLine +=
            " public_key=\"" + B64(Bytes(Pub.begin(), Pub.end())) + "\" signature=\"" + B64(Sig) + "\"/>\n";
        return strLine;
    }

    // Sends the line and checks the endpoint's reply; true when the session is open.
    bool Authenticate(const std::string& strLine, bool bSecure)
    {
        SendRaw(strLine);
        const std::string strReply = RecvLine();
        if (strReply.empty())
            return false;
        EXPECT_EQ(Attr(strReply, "endpoint_id"), "com.brevik.orvane");
        const Bytes EndpointPub = FromB64(Attr(strReply, "public_key"));
        const Bytes EndpointSig = FromB64(Attr(strReply, "signature"));
        // An uncompressed P-256 point is the byte 04 and two 32-byte coordinates; the signature is
        // two 32-byte numbers.
        EXPECT_EQ(EndpointPub.size(), 65u);
        EXPECT_EQ(EndpointPub.at(0), 0x04);
        EXPECT_EQ(EndpointSig.size(), 64u);
        Botan::PK_Verifier Verifier(*Keys().pEndpointPublic, BotanCompat_SignaturePadding,
                                    BotanCompat_SignatureFormat);
        // The endpoint's signature covers its public key alone, without any features.
        EXPECT_TRUE(Verifier.verify_message(EndpointPub, EndpointSig));
        // Combines this host's ephemeral private key with the endpoint's public one. A differing
        // result would not show here, only at the first sealed message.
        Botan::PK_Key_Agreement Agreement(*m_pEphemeral, Keys().Rng, "HKDF(SHA-256)");
        m_Key = Agreement.derive_key(32, EndpointPub.data(), EndpointPub.size(), "").bits_of();
        // Set only now because the authenticate exchange itself is always plain lines.
        m_bSecure = bSecure;
        return true;
    }

    // Open() leaves features out and stays plain; Open(1) sends and signs the value and switches
    // to sealed messages.
    bool Open(int64_t iFeatures = -1) { return Authenticate(AuthLine(iFeatures), iFeatures > 0); }

    // The length prefix counts the text and its 16-byte tag: "<a/>" gives a body of 20 bytes and
    // the prefix 14 00 00 00. The member counter is not touched, so a test can choose or repeat
    // one.
    Bytes Sealed(const std::string& strText, uint64_t uCounter)
    {
        const auto Body = SealText(m_Key, uCounter, enNonceDir::FromHost,
                                   reinterpret_cast<const uint8_t*>(strText.data()), strText.size());
        Bytes Frame(4);
        for (int i = 0; i < 4; i++)
            Frame[i] = static_cast<uint8_t>(Body.size() >> (8 * i));
        Frame.insert(Frame.end(), Body.begin(), Body.end());
        return Frame;
    }

    // Plain text must hold no newline, as that ends the message. Only sealed messages advance the
    // counter.
    void SendMessage(const std::string& strText)
    {
        if (m_bSecure)
            SendRaw(Sealed(strText, m_uSendCounter++));
        else
            SendRaw(strText + "\n");
    }

    // The next reply; "" when the connection closed instead.
    std::string RecvMessage(int iTimeoutMs = 5000)
    {
        if (!m_bSecure)
            return RecvLine(iTimeoutMs);
        const Bytes Length = Recv(4, iTimeoutMs);
        if (Length.size() < 4)
            return "";
        // The top byte is widened before its shift; as an int, a value of 0x80 or more would reach
        // the sign bit.
        const size_t sizeBody = Length[0] | Length[1] << 8 | Length[2] << 16 | size_t(Length[3]) << 24;
        const Bytes Body = Recv(sizeBody, iTimeoutMs);
        Botan::secure_vector<uint8_t> Plain(Body.begin(), Body.end());
        // Decrypts in place, and throws if the body was cut short or the counter is out of step.
        // Each sealed reply must therefore be read once, in order.
        OpenSealed(m_Key, m_uRecvCounter++, enNonceDir::FromEndpoint, Plain);
        return std::string(Plain.begin(), Plain.end());
    }

    // The attributes are inserted as given, so the caller does any escaping. No newline is added;
    // SendMessage() does that for plain sessions, but callers of SendRaw() must add their own.
    static std::string Doc(const std::string& strOperationAttrs, const std::string& strRoot = "orvane")
    {
        return std::string(cpDecl) + "<" + strRoot + "><operation " + strOperationAttrs + "/></" + strRoot +
               ">";
    }

    // Expects no unread reply from before, or it would return that one instead.
    std::string Command(const std::string& strOperationAttrs)
    {
        SendMessage(Doc(strOperationAttrs));
        return RecvMessage();
    }

    HostSocket m_iFd = clNativeNoSocket;
    bool m_bSecure = false;
    uint64_t m_uSendCounter = 1;
    uint64_t m_uRecvCounter = 1;
    Botan::secure_vector<uint8_t> m_Key;
    std::unique_ptr<Botan::ECDH_PrivateKey> m_pEphemeral;
    std::unique_ptr<clOrvaneConnection> m_pConn;
};

// Sends the log to a file of this test process and reads back what was written since Mark().
class clLogReader
{
public:
    clLogReader() : m_strPath(m_Dir.Path("log")) { g_Log.Open(m_strPath.c_str()); }
    ~clLogReader() { g_Log.Close(); }
    std::string Text() const
    {
        std::ifstream In(m_strPath);
        std::stringstream ss;
        ss << In.rdbuf();
        return ss.str();
    }
    // A line with that marker whose message contains strText.
    bool Has(char cMarker, const std::string& strText) const
    {
        std::istringstream In(Text());
        std::string strLine;
        while (std::getline(In, strLine))
            if (strLine.size() > 22 && strLine[0] == cMarker &&
                strLine.find(strText, 22) != std::string::npos)
                return true;
        return false;
    }
    // Waits until such a line appears.
    bool WaitFor(char cMarker, const std::string& strText, int iTimeoutMs = 5000) const
    {
        for (int i = 0; i < iTimeoutMs / 20; i++)
        {
            if (Has(cMarker, strText))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Has(cMarker, strText);
    }

private:
    TempDir m_Dir;
    std::string m_strPath;
};

} // namespace conntest
