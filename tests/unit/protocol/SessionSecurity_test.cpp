/*
 * Checks the building blocks of sealed sessions without a connection: nonce layout, sealing and
 * opening, the key holder's initial state and the replay guard. The sealing tests share one fixed
 * key, so ciphertext can be compared with constants, and a sealed body must open only under the
 * counter and direction it was made with. The guard is tried on one thread for order and capacity,
 * then by eight threads at once.
 */
#include "protocol/SessionSecurity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

Botan::secure_vector<uint8_t> TestKey()
{
    Botan::secure_vector<uint8_t> Key(32);
    for (size_t i = 0; i < Key.size(); i++)
        Key[i] = static_cast<uint8_t>(i);
    return Key;
}

std::string Hex(const Botan::secure_vector<uint8_t>& Data)
{
    static const char* cpDigits = "0123456789abcdef";
    std::string str;
    for (uint8_t u : Data)
    {
        str += cpDigits[u >> 4];
        str += cpDigits[u & 15];
    }
    return str;
}

Botan::secure_vector<uint8_t> Bytes(const std::string& str)
{
    return Botan::secure_vector<uint8_t>(str.begin(), str.end());
}

} // namespace

// The counter takes eight bytes and the direction four. Both sides count from 1 under one key, so
// the tail is what keeps their nonces apart.
TEST(SessionNonceTest, CounterLittleEndianThenDirectionTail)
{
    EXPECT_EQ(Hex(SessionNonce(1, enNonceDir::FromHost)), "010000000000000000000000");
    EXPECT_EQ(Hex(SessionNonce(0x0102030405060708ull, enNonceDir::FromEndpoint)), "0807060504030201ffffffff");
}

// Expected bytes come from an independent ChaCha20Poly1305 (the host side's library) with the nonce
// built by hand: counter 1 from the endpoint, counter 2 from the host.
TEST(SealTest, MatchesIndependentCipherForBothDirections)
{
    const std::string strText = "<a/>";
    const uint8_t* pText = reinterpret_cast<const uint8_t*>(strText.data());
    // Four bytes of text and a 16-byte tag make 20 bytes, or 40 hex digits.
    EXPECT_EQ(Hex(SealText(TestKey(), 1, enNonceDir::FromEndpoint, pText, strText.size())),
              "70c698aca3d81119d0515a9da8ffdbf9f904ec0f");
    EXPECT_EQ(Hex(SealText(TestKey(), 2, enNonceDir::FromHost, pText, strText.size())),
              "b38bcf1686e47ade71d11df1f859bf45ed6471d1");
}

TEST(SealTest, OpenRecoversTextOnlyWithSameCounterAndDirection)
{
    const std::string strText = "<?xml version=\"1.0\"?><x><operation type=\"keepalive\"/></x>";
    const auto Sealed = SealText(TestKey(), 7, enNonceDir::FromHost,
                                 reinterpret_cast<const uint8_t*>(strText.data()), strText.size());
    ASSERT_EQ(Sealed.size(), strText.size() + 16);

    // OpenSealed() overwrites its argument with the text, so each attempt below works on its own
    // copy.
    auto Body = Sealed;
    OpenSealed(TestKey(), 7, enNonceDir::FromHost, Body);
    EXPECT_EQ(std::string(Body.begin(), Body.end()), strText);

    struct
    {
        uint64_t uCounter;
        enNonceDir Dir;
    } const Wrong[] = {{6, enNonceDir::FromHost}, {8, enNonceDir::FromHost}, {7, enNonceDir::FromEndpoint}};
    for (const auto& w : Wrong)
    {
        auto Copy = Sealed;
        EXPECT_ANY_THROW(OpenSealed(TestKey(), w.uCounter, w.Dir, Copy)) << w.uCounter;
    }

    auto Altered = Sealed;
    // One flipped bit in the encrypted text has to fail the tag check.
    Altered[3] ^= 1;
    EXPECT_ANY_THROW(OpenSealed(TestKey(), 7, enNonceDir::FromHost, Altered));
}

TEST(SealTest, BodyShorterThanTagIsRefused)
{
    // 15 is the longest body that still cannot hold the 16-byte tag.
    for (size_t sizeBody : {0u, 1u, 15u})
    {
        auto Body = Bytes(std::string(sizeBody, 'x'));
        EXPECT_ANY_THROW(OpenSealed(TestKey(), 1, enNonceDir::FromHost, Body)) << sizeBody;
    }
}

TEST(SessionKeyTest, StartsWithCountersOneAndWipesKey)
{
    clSessionKey Key;
    EXPECT_EQ(Key.uSendCounter, 1u);
    EXPECT_EQ(Key.uRecvCounter, 1u);
    EXPECT_TRUE(Key.Key.empty());
    Key.Key = TestKey();
    Key.WipeKey();
    EXPECT_TRUE(Key.Key.empty());
}

TEST(ReplayGuardTest, RefusesRepeatAndForgetsOldestBeyondCapacity)
{
    clReplayGuard Guard(3);
    const std::vector<uint8_t> A{1}, B{2}, C{3}, D{4};
    EXPECT_TRUE(Guard.Accept(A));
    EXPECT_FALSE(Guard.Accept(A));
    EXPECT_TRUE(Guard.Accept(B));
    EXPECT_TRUE(Guard.Accept(C));
    // A refused repeat must not make B newer. D then pushes out A, and A's return pushes out B,
    // leaving C, D and A; had B been renewed, C would have gone instead and would be accepted
    // below.
    EXPECT_FALSE(Guard.Accept(B));
    EXPECT_TRUE(Guard.Accept(D)); // A is forgotten now
    EXPECT_EQ(Guard.Count(), 3u);
    EXPECT_TRUE(Guard.Accept(A));
    EXPECT_FALSE(Guard.Accept(C));
    EXPECT_FALSE(Guard.Accept(D));
}

TEST(ReplayGuardThreadTest, ConcurrentSameKeyAcceptedOnce)
{
    clReplayGuard Guard(4096);
    for (int iRound = 0; iRound < 20; iRound++)
    {
        // A new key each round, and a capacity far above 20, so neither earlier rounds nor
        // eviction can affect the result.
        const std::vector<uint8_t> Key{static_cast<uint8_t>(iRound), 0x55};
        std::atomic<int> iAccepted{0};
        std::vector<std::thread> Threads;
        for (int i = 0; i < 8; i++)
            Threads.emplace_back(
                [&]
                {
                    if (Guard.Accept(Key))
                        iAccepted++;
                });
        for (auto& t : Threads)
            t.join();
        // A higher count would mean that looking up and storing the key are not one atomic step.
        EXPECT_EQ(iAccepted.load(), 1) << iRound;
    }
}
