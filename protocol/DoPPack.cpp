#include "protocol/DoPPack.h"

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Stereo, four frames per step: a frame's bytes e0 e1 l0 l1 form one 32-bit lane, so masking gives
// e0 | l0 << 16 (and e1 | l1 << 16 after a shift by 8), from which shifts place the earlier byte in
// bits 23-16 and the later in 15-8. Four frames keep the phase; returns the frames done.
size_t PackStereoQuads(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uFirst,
                       uint32_t uSecond)
{
    const __m128i Mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i Markers = _mm_setr_epi32(static_cast<int>(uFirst), static_cast<int>(uSecond),
                                           static_cast<int>(uFirst), static_cast<int>(uSecond));
    const size_t sizeQuads = sizeFrames / 4;
    for (size_t sizeQuad = 0; sizeQuad < sizeQuads; sizeQuad++)
    {
        const __m128i In = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + 16 * sizeQuad));
        const __m128i Left = _mm_and_si128(In, Mask);
        const __m128i Right = _mm_and_si128(_mm_srli_epi32(In, 8), Mask);
        const __m128i WordsL =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Left, 16), _mm_srli_epi32(Left, 8)), Markers);
        const __m128i WordsR =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Right, 16), _mm_srli_epi32(Right, 8)), Markers);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8 * sizeQuad), _mm_unpacklo_epi32(WordsL, WordsR));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8 * sizeQuad + 4),
                         _mm_unpackhi_epi32(WordsL, WordsR));
    }
    return 4 * sizeQuads;
}
#endif

} // namespace

void PackDoP(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    if (uChannels == 2)
    {
#if defined(__SSE2__)
        static const uint8_t Markers[2] = {0x05, 0xFA};
        const size_t sizeDone =
            PackStereoQuads(pIn, pOut, sizeFrames, static_cast<uint32_t>(Markers[uPhase & 1]) << 24,
                            static_cast<uint32_t>(Markers[(uPhase + 1) & 1]) << 24);
        pIn += 4 * sizeDone;
        pOut += 2 * sizeDone;
        sizeFrames -= sizeDone;
        if (sizeDone != 0)
            uPhase &= 1;
#endif
        PackFrames(pIn, pOut, sizeFrames, std::integral_constant<size_t, 2>(), uPhase);
    }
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
