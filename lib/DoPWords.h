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
#if defined(__SSE2__) && defined(__GNUC__)
#include <tmmintrin.h>
#define ORVANE_DOP_SHUFFLE 1

// Stereo DoP words by one byte shuffle per two frames, for CPUs that have it (the build targets
// plain x86-64): four frames per step, about twice the speed of the SSE2 form. A frame's four input
// bytes are channel 0's earlier and later byte and channel 1's, in the order the layout gives:
// e0 e1 l0 l1 for the plain layout, e0 l0 e1 l1 for the grouped one. Returns the frames packed.
__attribute__((target("ssse3"))) inline size_t
PackDoPStereoShuffled(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames,
                      const uint32_t (&aMarkerBits)[4], bool bGrouped)
{
    // Per output word, little-endian: a zero byte, the later byte, the earlier byte, the marker's
    // place (zero, then or-ed in). The two tables take frames 0-1 and 2-3 of the step.
    constexpr char Z = -128;
    const __m128i Low = bGrouped ? _mm_setr_epi8(Z, 1, 0, Z, Z, 3, 2, Z, Z, 5, 4, Z, Z, 7, 6, Z)
                                 : _mm_setr_epi8(Z, 2, 0, Z, Z, 3, 1, Z, Z, 6, 4, Z, Z, 7, 5, Z);
    const __m128i High = bGrouped ? _mm_setr_epi8(Z, 9, 8, Z, Z, 11, 10, Z, Z, 13, 12, Z, Z, 15, 14, Z)
                                  : _mm_setr_epi8(Z, 10, 8, Z, Z, 11, 9, Z, Z, 14, 12, Z, Z, 15, 13, Z);
    const auto Marker = [&](size_t i) { return static_cast<int>(aMarkerBits[i]); };
    const __m128i MarkersLow = _mm_setr_epi32(Marker(0), Marker(0), Marker(1), Marker(1));
    const __m128i MarkersHigh = _mm_setr_epi32(Marker(2), Marker(2), Marker(3), Marker(3));
    size_t sizeFrame = 0;
    for (; sizeFrame + 4 <= sizeFrames; sizeFrame += 4)
    {
        const __m128i In = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + 4 * sizeFrame));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * sizeFrame),
                         _mm_or_si128(_mm_shuffle_epi8(In, Low), MarkersLow));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * sizeFrame + 4),
                         _mm_or_si128(_mm_shuffle_epi8(In, High), MarkersHigh));
    }
    return sizeFrame;
}

inline bool HasByteShuffle()
{
    static const bool bHas = __builtin_cpu_supports("ssse3");
    return bHas;
}
#endif

#if defined(__SSE2__)
// Four stereo frames per step in plain SSE2: a frame's bytes e0 e1 l0 l1 form one 32-bit lane, so
// masking gives e0 | l0 << 16 (and e1 | l1 << 16 after a shift by 8), from which two shifts place
// the earlier byte in bits 23-16 and the later in 15-8. Returns the frames packed.
inline size_t PackDoPStereoSSE2(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames,
                                const uint32_t (&aMarkerBits)[4])
{
    const __m128i Mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i Markers =
        _mm_setr_epi32(static_cast<int>(aMarkerBits[0]), static_cast<int>(aMarkerBits[1]),
                       static_cast<int>(aMarkerBits[2]), static_cast<int>(aMarkerBits[3]));
    size_t sizeFrame = 0;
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
    return sizeFrame;
}
#endif

inline void PackDoPWords(const uint8_t* __restrict pIn, int32_t* __restrict pOut, size_t sizeFrames,
                         size_t sizeChannels, const uint32_t (&aMarkerBits)[4])
{
    size_t sizeFrame = 0;
#if defined(ORVANE_DOP_SHUFFLE)
    if (sizeChannels == 2 && HasByteShuffle())
        sizeFrame = PackDoPStereoShuffled(pIn, pOut, sizeFrames, aMarkerBits, false);
#endif
#if defined(__SSE2__)
    if (sizeChannels == 2 && sizeFrame == 0)
        sizeFrame = PackDoPStereoSSE2(pIn, pOut, sizeFrames, aMarkerBits);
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
    size_t sizeFrame = 0;
#if defined(ORVANE_DOP_SHUFFLE)
    if (sizeChannels == 2 && HasByteShuffle())
        sizeFrame = PackDoPStereoShuffled(pIn, pOut, sizeFrames, aMarkerBits, true);
#endif
    for (; sizeFrame < sizeFrames; sizeFrame++)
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
