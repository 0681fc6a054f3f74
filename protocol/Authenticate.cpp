// The authenticate exchange that opens every session, and the sealed framing of secure sessions.

#include "protocol/OrvaneConnection.h"

#include "lib/BotanCompat.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "lib/SocketAddr.h"
#include "protocol/KeyMaterial.h"
#include "protocol/StreamHeader.h"

#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/pubkey.h>

#include <algorithm>
#include <chrono>

namespace
{

constexpr const char* cpEndpointId = "com.brevik.orvane";
constexpr uint32_t uReplyWriteTimeoutMs = 10000;
// A sealed message that has begun must be complete within this time.
constexpr uint32_t uSealedReadTimeoutMs = 10000;
// The body buffer grows by at most this much per receive, so only what has arrived is held.
constexpr size_t sizeSealedPiece = 65536;

// Which check refused the host, for the administrator; never any key material.
void LogRefused(const clSocketAddr* pPeer, const char* cpCheck)
{
    g_Log.Write('!', clString("authentication failed from ") + (pPeer ? pPeer->AsString() : clString("?")) +
                         ": " + cpCheck);
}

} // namespace

bool clOrvaneConnection::Authenticate(clXmlElement& Doc)
{
    const clString* pValue = nullptr;
    if (Doc.GetAttribute("features", pValue))
    {
        m_uFeatures = pValue->ToUInt();
        if (!(m_uFeatures & 1))
        {
            LogRefused(m_pPeerAddr.get(), "features without sealed sessions");
            return false;
        }
        m_bSecure = true;
    }

    std::vector<uint8_t> PublicKey, Signature;
    if (Doc.GetAttribute("public_key", pValue))
        pValue->FromBase64(PublicKey);
    if (Doc.GetAttribute("signature", pValue))
        pValue->FromBase64(Signature);

    clSessionKey& Session = *m_pSessionKey;
    try
    {
        if (!g_pHostKey || !g_pEndpointKey)
            throw clXOrvaneConnection("clOrvaneConnection::Authenticate(): no key material");

        Botan::PK_Verifier Verifier(*g_pHostKey, BotanCompat_SignaturePadding, BotanCompat_SignatureFormat);
        Verifier.update(PublicKey.data(), PublicKey.size());
        if (m_uFeatures != 0)
        {
            uint8_t Features[4];
            StoreLE32(Features, m_uFeatures);
            Verifier.update(Features, sizeof(Features));
        }
        if (!Verifier.check_signature(Signature.data(), Signature.size()))
        {
            LogRefused(m_pPeerAddr.get(), "signature does not verify with the host key");
            return false;
        }
        // A signed line captured from an earlier session is refused like a forged one.
        if (!clReplayGuard::Global().Accept(PublicKey))
        {
            LogRefused(m_pPeerAddr.get(), "ephemeral key already used (replay)");
            return false;
        }

        Botan::ECDH_PrivateKey Ephemeral(Session.Rng, Botan::EC_Group("secp256r1"));
        Botan::PK_Key_Agreement Agreement(Ephemeral, Session.Rng, "HKDF(SHA-256)");
        Botan::SymmetricKey Derived = Agreement.derive_key(32, PublicKey.data(), PublicKey.size(), "");
        Session.WipeKey();
        Session.Key = Derived.bits_of();

        const std::vector<uint8_t> EphemeralPublic = Ephemeral.public_value();
        Botan::PK_Signer Signer(*g_pEndpointKey, Session.Rng, BotanCompat_SignaturePadding,
                                BotanCompat_SignatureFormat);
        Signer.update(EphemeralPublic);
        const std::vector<uint8_t> EndpointSignature = Signer.signature(Session.Rng);

        clXmlElement Reply("authenticate");
        Reply.SetAttribute("endpoint_id", cpEndpointId);
        Reply.SetAttribute("public_key", clString::ToBase64(EphemeralPublic));
        Reply.SetAttribute("signature", clString::ToBase64(EndpointSignature));
        clString strReply;
        Reply.WriteDocument(strReply);
        // A refused host learns it as from a failed authentication: no reply.
        if (!TakeHostSlot())
            return false;
        if (!m_Socket.WaitWrite(uReplyWriteTimeoutMs))
            return false;
        return m_Socket.SendLine(strReply) >= 1;
    }
    catch (const clException&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw clXOrvaneConnection(clString("clOrvaneConnection::Authenticate(): ") + e.what());
    }
}

bool clOrvaneConnection::ReadSealed(clString& strMsg)
{
    // A host that announces a length and then stays silent must neither hold the session nor make
    // it hold memory for bytes that never come.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(uSealedReadTimeoutMs);
    uint8_t Length[4];
    if (RecvSealedPart(Length, sizeof(Length), Deadline) < sizeof(Length))
        return false;
    const uint32_t uLength = LoadLE32(Length);
    // Checked before anything is allocated for it.
    if (uLength < SEALED_MIN_LENGTH || uLength > SEALED_MAX_LENGTH)
        throw clXOrvaneConnection(
            Printf("clOrvaneConnection::ReadSealed(): sealed length %u out of range", uLength));

    Botan::secure_vector<uint8_t> Body;
    while (Body.size() < uLength)
    {
        const size_t sizeHave = Body.size();
        const size_t sizePart = std::min<size_t>(uLength - sizeHave, sizeSealedPiece);
        Body.resize(sizeHave + sizePart);
        if (RecvSealedPart(Body.data() + sizeHave, sizePart, Deadline) < sizePart)
            return false;
    }
    try
    {
        OpenSealed(m_pSessionKey->Key, m_pSessionKey->uRecvCounter, enNonceDir::FromHost, Body);
    }
    catch (const std::exception& e)
    {
        throw clXOrvaneConnection(clString("clOrvaneConnection::ReadSealed(): ") + e.what());
    }
    strMsg = clString(reinterpret_cast<const char*>(Body.data()), Body.size());
    m_pSessionKey->uRecvCounter++;
    return true;
}

bool clOrvaneConnection::SendSealed(const clString& strMsg)
{
    Botan::secure_vector<uint8_t> Sealed;
    try
    {
        Sealed = SealText(m_pSessionKey->Key, m_pSessionKey->uSendCounter, enNonceDir::FromEndpoint,
                          reinterpret_cast<const uint8_t*>(strMsg.c_str()), strMsg.Length());
    }
    catch (const std::exception& e)
    {
        throw clXOrvaneConnection(clString("clOrvaneConnection::SendSealed(): ") + e.what());
    }
    uint8_t Length[4];
    // The length covers the sealed bytes, not the plain text, and leaves out its own four bytes.
    StoreLE32(Length, static_cast<uint32_t>(Sealed.size()));
    if (m_Socket.SendAll(Length, sizeof(Length)) < static_cast<int64_t>(sizeof(Length)) ||
        m_Socket.SendAll(Sealed.data(), Sealed.size()) < static_cast<int64_t>(Sealed.size()))
        return false;
    // The next message must be sealed under a new counter value, since a nonce may not be used
    // twice with the same key.
    m_pSessionKey->uSendCounter++;
    return true;
}

size_t clOrvaneConnection::RecvSealedPart(void* pDest, size_t sizeDest,
                                          std::chrono::steady_clock::time_point Deadline)
{
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() > 0)
    {
        try
        {
            const int64_t iGot = m_Socket.RecvExact(pDest, sizeDest, static_cast<uint32_t>(Left.count()));
            return iGot > 0 ? static_cast<size_t>(iGot) : 0;
        }
        catch (const clXSocket&)
        {
            // Only the time-out is told in words of its own.
            if (std::chrono::steady_clock::now() < Deadline)
                throw;
        }
    }
    throw clXOrvaneConnection(Printf(
        "clOrvaneConnection::ReadSealed(): sealed message not complete within %u ms", uSealedReadTimeoutMs));
}
