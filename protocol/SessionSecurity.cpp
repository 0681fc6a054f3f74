/*
 * Seals and opens messages with an AEAD cipher and refuses ephemeral keys that were accepted
 * before. Sealing and opening build the nonce from a counter and a direction, so a body opens only
 * with the key, counter and direction it was sealed with. The counters are passed in and not
 * advanced here. The replay memory pairs a set for lookup with a queue for age, both under one
 * mutex.
 */
#include "protocol/SessionSecurity.h"

#include "lib/BotanCompat.h"

#include <botan/aead.h>

#include <algorithm>

namespace
{

const char* const cpSealCipher = "ChaCha20Poly1305";
// Accepted ephemeral keys remembered daemon-wide.
constexpr size_t sizeReplayMemory = 4096;

} // namespace

clSessionKey::clSessionKey() : Rng(1024) {}

clSessionKey::~clSessionKey()
{
    WipeKey();
}

void clSessionKey::WipeKey()
{
    // secure_vector clears on release as well; zeroing here keeps that explicit.
    std::fill(Key.begin(), Key.end(), uint8_t(0));
    Key.clear();
    Key.shrink_to_fit();
}

Botan::secure_vector<uint8_t> SessionNonce(uint64_t uCounter, enNonceDir Dir)
{
    // Filling all 12 bytes first leaves the direction in the last four: counter 1 from the
    // endpoint gives 01, seven 00, four FF.
    Botan::secure_vector<uint8_t> Nonce(12, static_cast<uint8_t>(Dir));
    for (int i = 0; i < 8; i++)
        Nonce[i] = static_cast<uint8_t>(uCounter >> (8 * i));
    return Nonce;
}

Botan::secure_vector<uint8_t> SealText(const Botan::secure_vector<uint8_t>& Key, uint64_t uCounter,
                                       enNonceDir Dir, const uint8_t* pText, size_t sizeText)
{
    std::unique_ptr<Botan::AEAD_Mode> pMode =
        Botan::AEAD_Mode::create_or_throw(cpSealCipher, BotanCompat_Encryption);
    pMode->set_key(Key);
    pMode->start(SessionNonce(uCounter, Dir));
    Botan::secure_vector<uint8_t> Sealed(pText, pText + sizeText);
    pMode->finish(Sealed);
    return Sealed;
}

void OpenSealed(const Botan::secure_vector<uint8_t>& Key, uint64_t uCounter, enNonceDir Dir,
                Botan::secure_vector<uint8_t>& Body)
{
    std::unique_ptr<Botan::AEAD_Mode> pMode =
        Botan::AEAD_Mode::create_or_throw(cpSealCipher, BotanCompat_Decryption);
    pMode->set_key(Key);
    pMode->start(SessionNonce(uCounter, Dir));
    pMode->finish(Body);
}

clReplayGuard::clReplayGuard(size_t sizeCapacity) : m_sizeCapacity(sizeCapacity) {}

bool clReplayGuard::Accept(const std::vector<uint8_t>& Key)
{
    clSafeMutex Guard(m_Lock);
    Guard.Lock();
    if (m_Seen.count(Key) != 0)
        return false;
    // With capacity 0 nothing is stored; without this return, front() below would run on an empty
    // queue.
    if (m_sizeCapacity == 0)
        return true;
    if (m_Order.size() >= m_sizeCapacity)
    {
        m_Seen.erase(m_Order.front());
        m_Order.pop_front();
    }
    // Set and queue must hold the same keys, or eviction would miss one.
    m_Seen.insert(Key);
    m_Order.push_back(Key);
    return true;
}

size_t clReplayGuard::Count() const
{
    clSafeMutex Guard(m_Lock);
    Guard.Lock();
    return m_Order.size();
}

clReplayGuard& clReplayGuard::Global()
{
    static clReplayGuard Instance(sizeReplayMemory);
    return Instance;
}
