// Packs SDM bytes into DoP words: frame k of the output takes, per channel, its byte from SDM frame
// 2k (bits 23-16) and from 2k + 1 (bits 15-8), with the marker aMarkerBits[k & 3] in bits 31-24
// (markers already shifted into place; both DoP variants repeat with a period of four frames).
// Shared by the connection's packers and the engine's device-side DoP pulls; allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline void PackDoPWords(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames,
                         size_t sizeChannels, const uint32_t (&aMarkerBits)[4])
{
    size_t sizeFrame = 0;
#if defined(__SSE2__)
    if (sizeChannels == 2)
    {
        // Four stereo frames per step: a frame's bytes e0 e1 l0 l1 form one 32-bit lane, so masking
        // gives e0 | l0 << 16 (and e1 | l1 << 16 after a shift by 8), from which two shifts place the
        // earlier byte in bits 23-16 and the later in 15-8.
        const __m128i Mask = _mm_set1_epi32(0x00FF00FF);
        const __m128i Markers =
            _mm_setr_epi32(static_cast<int>(aMarkerBits[0]), static_cast<int>(aMarkerBits[1]),
                           static_cast<int>(aMarkerBits[2]), static_cast<int>(aMarkerBits[3]));
        for (; sizeFrame + 4 <= sizeFrames; sizeFrame += 4)
        {
            const __m128i In = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + 4 * sizeFrame));
            const __m128i Left = _mm_and_si128(In, Mask);
            const __m128i Right = _mm_and_si128(_mm_srli_epi32(In, 8), Mask);
            const __m128i WordsL =
                _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Left, 16), _mm_srli_epi32(Left, 8)), Markers);
            const __m128i WordsR =
                _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Right, 16), _mm_srli_epi32(Right, 8)), Markers);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * sizeFrame),
                             _mm_unpacklo_epi32(WordsL, WordsR));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * sizeFrame + 4),
                             _mm_unpackhi_epi32(WordsL, WordsR));
        }
    }
#endif
    for (; sizeFrame < sizeFrames; sizeFrame++)
    {
        const uint32_t uMarkerBits = aMarkerBits[sizeFrame & 3];
        const uint8_t* pEarlier = pIn + 2 * sizeFrame * sizeChannels;
        const uint8_t* pLater = pEarlier + sizeChannels;
        int32_t* pWords = pOut + sizeFrame * sizeChannels;
        for (size_t sizeCh = 0; sizeCh < sizeChannels; sizeCh++)
            pWords[sizeCh] =
                static_cast<int32_t>(uMarkerBits | static_cast<uint32_t>(pEarlier[sizeCh]) << 16 |
                                     static_cast<uint32_t>(pLater[sizeCh]) << 8);
    }
}

// As PackDoPWords, but each input frame holds the earlier bytes of the even channels 0, 2, 4, ...,
// their later bytes, then the earlier bytes of the odd channels and their later bytes (the grouped
// layout a host may send).
inline void PackDoPWordsGrouped(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames,
                                size_t sizeChannels, const uint32_t (&aMarkerBits)[4])
{
    // With an odd count there is one even channel more than odd ones; with one channel there are
    // no odd channels at all, and nothing beyond the frame's two bytes is read.
    const size_t sizeEven = (sizeChannels + 1) / 2;
    const size_t sizeOdd = sizeChannels / 2;
    for (size_t sizeFrame = 0; sizeFrame < sizeFrames; sizeFrame++)
    {
        const uint32_t uMarkerBits = aMarkerBits[sizeFrame & 3];
        const uint8_t* pEvenEarlier = pIn + 2 * sizeFrame * sizeChannels;
        const uint8_t* pEvenLater = pEvenEarlier + sizeEven;
        const uint8_t* pOddEarlier = pEvenEarlier + 2 * sizeEven;
        const uint8_t* pOddLater = pOddEarlier + sizeOdd;
        int32_t* pWords = pOut + sizeFrame * sizeChannels;
        for (size_t sizeCh = 0; sizeCh < sizeChannels; sizeCh++)
        {
            const size_t sizeIdx = sizeCh / 2;
            const uint32_t uEarlier = (sizeCh & 1) ? pOddEarlier[sizeIdx] : pEvenEarlier[sizeIdx];
            const uint32_t uLater = (sizeCh & 1) ? pOddLater[sizeIdx] : pEvenLater[sizeIdx];
            pWords[sizeCh] = static_cast<int32_t>(uMarkerBits | uEarlier << 16 | uLater << 8);
        }
    }
}
