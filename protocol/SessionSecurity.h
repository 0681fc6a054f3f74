#pragma once
// Session key material of one connection, the sealed-message cipher and the process-wide memory of
// accepted ephemeral keys.

#include "lib/Sync.h"

#include <botan/auto_rng.h>
#include <botan/secmem.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

// One per connection; created by the listener, owned by the connection.
class clSessionKey
{
public:
    clSessionKey();
    virtual ~clSessionKey();

    clSessionKey(const clSessionKey&) = delete;
    clSessionKey& operator=(const clSessionKey&) = delete;

    // Overwrites the key bytes with zeros and releases them.
    void WipeKey();

    uint64_t uSendCounter = 1;
    uint64_t uRecvCounter = 1;
    Botan::AutoSeeded_RNG Rng;
    Botan::secure_vector<uint8_t> Key;
};

// Tail bytes that tell the two directions' nonces apart.
enum class enNonceDir : uint8_t
{
    FromHost = 0x00,
    FromEndpoint = 0xFF
};

// Smallest and largest sealed body accepted from a host: a tag alone, and far more than any control
// message needs.
constexpr uint32_t SEALED_MIN_LENGTH = 16;
constexpr uint32_t SEALED_MAX_LENGTH = 16u * 1024u * 1024u;

// 12-byte nonce: the counter little-endian, then four tail bytes of the direction.
Botan::secure_vector<uint8_t> SessionNonce(uint64_t uCounter, enNonceDir Dir);

// ChaCha20Poly1305 over the text with that nonce; returns ciphertext followed by the 16-byte tag.
// Botan failures throw Botan's exceptions.
Botan::secure_vector<uint8_t> SealText(const Botan::secure_vector<uint8_t>& Key, uint64_t uCounter,
                                       enNonceDir Dir, const uint8_t* pText, size_t sizeText);

// Opens a sealed body in place; the buffer then holds the plaintext. A wrong tag or a body shorter
// than the tag throws Botan's exception.
void OpenSealed(const Botan::secure_vector<uint8_t>& Key, uint64_t uCounter, enNonceDir Dir,
                Botan::secure_vector<uint8_t>& Body);

// Remembers the most recent accepted ephemeral public keys so that a captured authenticate line
// cannot be played back. Thread-safe.
class clReplayGuard
{
public:
    explicit clReplayGuard(size_t sizeCapacity);
    virtual ~clReplayGuard() = default;

    // True when the key was not seen among the remembered ones; it is then remembered (the oldest
    // one is forgotten once the capacity is reached). False for a replay.
    bool Accept(const std::vector<uint8_t>& Key);

    size_t Count() const;

    // The daemon-wide instance, remembering the last 4096 keys.
    static clReplayGuard& Global();

private:
    const size_t m_sizeCapacity;
    mutable clMutex m_Lock;
    std::set<std::vector<uint8_t>> m_Seen;
    std::deque<std::vector<uint8_t>> m_Order;
};
