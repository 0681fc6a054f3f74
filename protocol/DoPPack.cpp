/*
 * Packs one-bit audio bytes into 32-bit words whose top byte alternates between two markers.
 * PackDoP works out the marker order and leaves the loop to PackDoPWords, while PackDoP2 walks the
 * frames itself because its input groups even and odd channels. The caller must keep uPhase
 * between blocks, or the alternation breaks at the seam.
 */
#include "protocol/DoPPack.h"

#include "lib/DoPWords.h"

namespace
{

// Marker bits 0x05000000 with bytes 0x12 and 0x34 give 0x05123400.
inline int32_t DoPWord(uint32_t uMarkerBits, uint8_t uEarlier, uint8_t uLater)
{
    return static_cast<int32_t>(uMarkerBits | static_cast<uint32_t>(uEarlier) << 16 |
                                static_cast<uint32_t>(uLater) << 8);
}

} // namespace

void PackDoP(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    if (sizeFrames == 0)
        return;
    const uint32_t uFirst = uPhase & 1 ? 0xFAu << 24 : 0x05u << 24;
    const uint32_t uSecond = uPhase & 1 ? 0x05u << 24 : 0xFAu << 24;
    const uint32_t aMarkerBits[4] = {uFirst, uSecond, uFirst, uSecond};
    PackDoPWords(pIn, pOut, sizeFrames, uChannels, aMarkerBits);
    // Only the parity counts: three frames from phase 0 leave 1, four leave 0.
    uPhase = static_cast<uint32_t>((uPhase + sizeFrames) & 1);
}

void PackDoP2(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    static const uint8_t Markers[2] = {0x06, 0xF9};
    // With an odd count there is one even channel more than odd ones; with one channel there are
    // no odd channels at all, and nothing beyond the frame's two bytes is read.
    const size_t sizeEven = (static_cast<size_t>(uChannels) + 1) / 2;
    const size_t sizeOdd = uChannels / 2;
    for (size_t sizeFrame = 0; sizeFrame < sizeFrames; sizeFrame++)
    {
        const uint32_t uMarkerBits = static_cast<uint32_t>(Markers[uPhase & 1]) << 24;
        // With three channels the four groups start at bytes 0, 2, 4 and 5 of the six.
        const uint8_t* pEvenEarlier = pIn;
        const uint8_t* pEvenLater = pIn + sizeEven;
        const uint8_t* pOddEarlier = pIn + 2 * sizeEven;
        const uint8_t* pOddLater = pOddEarlier + sizeOdd;
        for (uint32_t uCh = 0; uCh < uChannels; uCh++)
        {
            const size_t sizeIdx = uCh / 2;
            *pOut++ = (uCh & 1) ? DoPWord(uMarkerBits, pOddEarlier[sizeIdx], pOddLater[sizeIdx])
                                : DoPWord(uMarkerBits, pEvenEarlier[sizeIdx], pEvenLater[sizeIdx]);
        }
        pIn += 2 * static_cast<size_t>(uChannels);
        uPhase = (uPhase + 1) & 1;
    }
}
