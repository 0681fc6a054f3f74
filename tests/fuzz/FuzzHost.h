#pragma once
// Drives one clOrvaneConnection in-process for a fuzz target: a connected loopback TCP pair (the
// connection sets TCP options, which a Unix socket pair refuses), a host that authenticates with real
// keys, and a pump that writes the fuzzed bytes while draining whatever the endpoint answers.

#include "lib/BotanCompat.h"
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzzhost
{

using Bytes = std::vector<uint8_t>;

struct stKeys
{
    Botan::AutoSeeded_RNG Rng;
    std::unique_ptr<Botan::ECDSA_PrivateKey> pHost;
};

inline stKeys& Keys()
{
    static stKeys* pKeys = []
    {
        auto* p = new stKeys;
        const Botan::EC_Group Group("secp256r1");
        p->pHost = std::make_unique<Botan::ECDSA_PrivateKey>(p->Rng, Group);
        g_pHostKey = std::make_unique<Botan::ECDSA_PublicKey>(Group, p->pHost->public_point());
        g_pEndpointKey = std::make_unique<Botan::ECDSA_PrivateKey>(p->Rng, Group);
        // Before Botan's secure memory pool, built after these globals, goes away.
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

// Splits fuzz data into pieces: one kind byte, a 16-bit little-endian length, that many bytes.
class clReader
{
public:
    clReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool Empty() const { return m_n == 0; }
    uint8_t Byte()
    {
        if (m_n == 0)
            return 0;
        m_n--;
        return *m_p++;
    }
    Bytes Take(size_t n)
    {
        n = std::min(n, m_n);
        Bytes Out(m_p, m_p + n);
        m_p += n;
        m_n -= n;
        return Out;
    }
    Bytes Rest() { return Take(m_n); }
    bool Piece(uint8_t& uKind, Bytes& Body)
    {
        if (m_n == 0)
            return false;
        uKind = Byte();
        const size_t n = Byte() | size_t(Byte()) << 8;
        Body = Take(n);
        return true;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

class clFuzzHost
{
public:
    clFuzzHost()
    {
        Keys();
        // One listening socket for the whole run; a client closes with a reset, so that tens of
        // thousands of runs leave no ports in TIME_WAIT behind.
        static const sockaddr_in Addr = []
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t Len = sizeof(a);
            if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                listen(iFd, 4) != 0 || getsockname(iFd, reinterpret_cast<sockaddr*>(&a), &Len) != 0)
                std::abort();
            s_iListen = iFd;
            return a;
        }();
        const int iListen = s_iListen;
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const linger Reset{1, 0};
        setsockopt(m_iFd, SOL_SOCKET, SO_LINGER, &Reset, sizeof(Reset));
        if (connect(m_iFd, reinterpret_cast<const sockaddr*>(&Addr), sizeof(Addr)) != 0)
            std::abort();
        sockaddr_in Peer{};
        socklen_t Len = sizeof(Peer);
        const int iAccepted = accept4(iListen, reinterpret_cast<sockaddr*>(&Peer), &Len, SOCK_CLOEXEC);
        if (iAccepted < 0)
            std::abort();
        auto pPeer = std::make_unique<clSocketAddrIPv4>(reinterpret_cast<sockaddr*>(&Peer), Len);
        m_pConn = std::make_unique<clOrvaneConnection>(iAccepted, std::move(pPeer), clString("null"), nullptr,
                                                       false, std::make_unique<clSessionKey>());
        m_pConn->Create();
        fcntl(m_iFd, F_SETFL, fcntl(m_iFd, F_GETFL) | O_NONBLOCK);
    }

    ~clFuzzHost()
    {
        close(m_iFd);
        m_pConn->RequestStop();
        m_pConn->Wait();
    }

    // Sends a signed authenticate line and reads the endpoint's reply; true when the session is open
    // (then, for features 1, the session key is known and sealed frames can be built).
    bool Authenticate(bool bSecure)
    {
        m_pEphemeral = std::make_unique<Botan::ECDH_PrivateKey>(Keys().Rng, Botan::EC_Group("secp256r1"));
        const std::vector<uint8_t> Pub = m_pEphemeral->public_value();
        Bytes Signed(Pub.begin(), Pub.end());
        if (bSecure)
            Signed.insert(Signed.end(), {1, 0, 0, 0});
        Botan::PK_Signer Signer(*Keys().pHost, Keys().Rng, BotanCompat_SignaturePadding,
                                BotanCompat_SignatureFormat);
        const Bytes Sig = Signer.sign_message(Signed, Keys().Rng);
        std::string strLine = std::string(clXmlElement::cpDeclaration) + "<authenticate";
        if (bSecure)
            strLine += " features=\"1\"";
        strLine += " public_key=\"" + Botan::base64_encode(Pub.data(), Pub.size()) + "\" signature=\"" +
                   Botan::base64_encode(Sig.data(), Sig.size()) + "\"/>\n";
        Pump(Bytes(strLine.begin(), strLine.end()), false, 0);
        const std::string strReply = ReadLine(2000);
        const std::string strKey = " public_key=\"";
        const size_t sizeAt = strReply.find(strKey);
        if (sizeAt == std::string::npos)
            return false;
        const size_t sizeStart = sizeAt + strKey.size();
        const auto EndpointPub =
            Botan::base64_decode(strReply.substr(sizeStart, strReply.find('"', sizeStart) - sizeStart));
        Botan::PK_Key_Agreement Agreement(*m_pEphemeral, Keys().Rng, "HKDF(SHA-256)");
        m_Key = Agreement.derive_key(32, EndpointPub.data(), EndpointPub.size(), "").bits_of();
        m_bSecure = bSecure;
        return true;
    }

    // A control message as the session expects it: a line, or a sealed frame with the next counter.
    Bytes Message(const Bytes& Text)
    {
        if (!m_bSecure)
        {
            Bytes Line(Text);
            Line.push_back('\n');
            return Line;
        }
        const auto Body = SealText(m_Key, m_uSendCounter++, enNonceDir::FromHost, Text.data(), Text.size());
        Bytes Frame(4);
        for (int i = 0; i < 4; i++)
            Frame[i] = static_cast<uint8_t>(Body.size() >> (8 * i));
        Frame.insert(Frame.end(), Body.begin(), Body.end());
        return Frame;
    }
    Bytes Message(const std::string& strText) { return Message(Bytes(strText.begin(), strText.end())); }

    // Writes the bytes while reading what comes back (the endpoint must never stall on a full socket).
    // With bClose the write side is shut afterwards and the answers are drained until the endpoint
    // closes or iDrainMs pass.
    void Pump(const Bytes& Data, bool bClose, int iDrainMs)
    {
        size_t sizeSent = 0;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000 + iDrainMs);
        bool bShut = false;
        while (std::chrono::steady_clock::now() < Deadline)
        {
            if (sizeSent == Data.size() && !bShut)
            {
                if (!bClose)
                    return;
                shutdown(m_iFd, SHUT_WR);
                bShut = true;
            }
            pollfd Pfd{m_iFd, static_cast<short>(POLLIN | (bShut ? 0 : POLLOUT)), 0};
            if (poll(&Pfd, 1, 20) < 0)
                return;
            if (Pfd.revents & POLLOUT)
            {
                const ssize_t iSent =
                    send(m_iFd, Data.data() + sizeSent, Data.size() - sizeSent, MSG_NOSIGNAL);
                if (iSent < 0)
                    return;
                sizeSent += static_cast<size_t>(iSent);
            }
            if (Pfd.revents & (POLLIN | POLLHUP | POLLERR))
            {
                uint8_t Buf[65536];
                const ssize_t iGot = recv(m_iFd, Buf, sizeof(Buf), 0);
                if (iGot == 0 || (iGot < 0 && errno != EAGAIN))
                    return;
            }
        }
    }

private:
    std::string ReadLine(int iTimeoutMs)
    {
        std::string str;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (std::chrono::steady_clock::now() < Deadline)
        {
            pollfd Pfd{m_iFd, POLLIN, 0};
            if (poll(&Pfd, 1, 20) <= 0)
                continue;
            char c;
            const ssize_t iGot = recv(m_iFd, &c, 1, 0);
            if (iGot == 0 || (iGot < 0 && errno != EAGAIN))
                break;
            if (iGot == 1 && c == '\n')
                return str;
            if (iGot == 1)
                str += c;
        }
        return std::string();
    }

    static inline int s_iListen = -1;
    int m_iFd = -1;
    bool m_bSecure = false;
    uint64_t m_uSendCounter = 1;
    Botan::secure_vector<uint8_t> m_Key;
    std::unique_ptr<Botan::ECDH_PrivateKey> m_pEphemeral;
    std::unique_ptr<clOrvaneConnection> m_pConn;
};

} // namespace fuzzhost
