#include "protocol/DoPPack.h"

#include <type_traits>

namespace
{

inline int32_t DoPWord(uint32_t uMarkerBits, uint8_t uEarlier, uint8_t uLater)
{
    return static_cast<int32_t>(uMarkerBits | static_cast<uint32_t>(uEarlier) << 16 |
                                static_cast<uint32_t>(uLater) << 8);
}

// Frames go two at a time, one of each marker, so that the loop carries no phase from frame to frame;
// with the channel count known at compile time (the common stereo stream) the channel loop unrolls.
template <class Channels>
void PackFrames(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames, Channels Count,
                uint32_t& uPhase)
{
    static const uint8_t Markers[2] = {0x05, 0xFA};
    if (sizeFrames == 0)
        return;
    const size_t sizeChannels = Count;
    const uint32_t uFirst = static_cast<uint32_t>(Markers[uPhase & 1]) << 24;
    const uint32_t uSecond = static_cast<uint32_t>(Markers[(uPhase + 1) & 1]) << 24;
    const size_t sizePairs = sizeFrames / 2;
    for (size_t sizePair = 0; sizePair < sizePairs; sizePair++)
    {
        const uint8_t* pA = pIn + 4 * sizePair * sizeChannels;
        const uint8_t* pB = pA + 2 * sizeChannels;
        int32_t* pOutA = pOut + 2 * sizePair * sizeChannels;
        for (size_t sizeCh = 0; sizeCh < sizeChannels; sizeCh++)
            pOutA[sizeCh] = DoPWord(uFirst, pA[sizeCh], pA[sizeChannels + sizeCh]);
        for (size_t sizeCh = 0; sizeCh < sizeChannels; sizeCh++)
            pOutA[sizeChannels + sizeCh] = DoPWord(uSecond, pB[sizeCh], pB[sizeChannels + sizeCh]);
    }
    if (sizeFrames % 2 != 0)
    {
        const uint8_t* pA = pIn + 4 * sizePairs * sizeChannels;
        int32_t* pOutA = pOut + 2 * sizePairs * sizeChannels;
        for (size_t sizeCh = 0; sizeCh < sizeChannels; sizeCh++)
            pOutA[sizeCh] = DoPWord(uFirst, pA[sizeCh], pA[sizeChannels + sizeCh]);
        uPhase = (uPhase + 1) & 1;
    }
    else
        uPhase &= 1;
}

} // namespace

void PackDoP(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    if (uChannels == 2)
        PackFrames(pIn, pOut, sizeFrames, std::integral_constant<size_t, 2>(), uPhase);
    else
        PackFrames(pIn, pOut, sizeFrames, static_cast<size_t>(uChannels), uPhase);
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
