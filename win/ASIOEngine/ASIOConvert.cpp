// The sample conversions between the driver's buffers and the engine's data, and the choice of the
// buffer size. They run per buffer half on the driver's thread: no allocation, no locks.

#include "win/ASIOEngine/ASIOEngine.h"

#include "lib/Exception.h"
#include "win/WinRates.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace
{
// sizeBytes bytes of a big- or little-endian value.
uint64_t Load(const unsigned char* p, size_t sizeBytes, bool bBigEndian)
{
    // Each round moves the bytes read so far up by eight bits and adds the next one below them,
    // starting from the most significant byte. The bytes 12 34 (hex) give 0x1234 as big-endian and
    // 0x3412 as little-endian. More than eight bytes would push the first ones out of the result.
    uint64_t u = 0;
    for (size_t i = 0; i < sizeBytes; ++i)
        u = u << 8 | p[bBigEndian ? i : sizeBytes - 1 - i];
    return u;
}

// The inverse of Load. Writes the low sizeBytes bytes of u and drops anything above them, so a
// caller may pass a sign-extended value.
void Store(unsigned char* p, uint64_t u, size_t sizeBytes, bool bBigEndian)
{
    for (size_t i = 0; i < sizeBytes; ++i)
        p[bBigEndian ? sizeBytes - 1 - i : i] = static_cast<unsigned char>(u >> (8 * i));
}

double ToReal(int v)
{
    // Full scale maps to the range from -1.0 up to just below 1.0: -2147483648 becomes exactly
    // -1.0. As a float, 2147483647 still rounds up to 1.0.
    return static_cast<double>(v) * (1.0 / 2147483648.0);
}

int AsSigned(uint32_t u)
{
    return static_cast<int>(u);
}

// Floats and doubles scaled by 2^31, in the byte order of the type.
template <class F>
void ConvertReals(bool bToEngine, bool bBig, unsigned char* p, int* piSamples, size_t sizeCount)
{
    using bits_t = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    for (size_t i = 0; i < sizeCount; ++i, p += sizeof(F))
    {
        F f{};
        bits_t u{};
        if (bToEngine)
        {
            // The value goes through an integer of the same size, so the driver's byte order is
            // resolved before the bits are taken as a float, and p needs no particular alignment.
            u = static_cast<bits_t>(Load(p, sizeof(F), bBig));
            std::memcpy(&f, &u, sizeof(f));
            piSamples[i] = WinSampleFromReal(static_cast<double>(f));
        }
        else
        {
            f = static_cast<F>(ToReal(piSamples[i]));
            std::memcpy(&u, &f, sizeof(u));
            Store(p, u, sizeof(F), bBig);
        }
    }
}
} // namespace

// Converts sizeCount samples that lie next to each other on both sides; bToEngine selects the
// direction. Engine samples are left-aligned in 32 bits, so full scale is the same for every
// driver type.
void clASIOEngine::ConvertSamples(ASIOSampleType Type, bool bToEngine, void* pDriver, int* piSamples,
                                  size_t sizeCount)
{
    unsigned char* p = static_cast<unsigned char*>(pDriver);
    // The ASIO type numbers put the big-endian PCM types below ASIOSTInt16LSB and the
    // little-endian ones from there on. The DSD types do not fit this rule, but they end in the
    // default branch.
    const bool bBig = Type < ASIOSTInt16LSB;
    switch (Type)
    {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
        for (size_t i = 0; i < sizeCount; ++i, p += 2)
        {
            // The two bytes become the upper half of the engine sample: 0x1234 turns into
            // 0x12340000. On the way out the lower 16 bits are cut off without rounding.
            unsigned char* pHigh = bBig ? p : p + 1;
            unsigned char* pLow = bBig ? p + 1 : p;
            if (bToEngine)
                piSamples[i] = AsSigned(uint32_t{*pHigh} << 24 | uint32_t{*pLow} << 16);
            else
            {
                const uint32_t u = static_cast<uint32_t>(piSamples[i]);
                *pHigh = static_cast<unsigned char>(u >> 24);
                *pLow = static_cast<unsigned char>(u >> 16);
            }
        }
        return;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
        for (size_t i = 0; i < sizeCount; ++i, p += 3)
        {
            // Only the outer two bytes trade places between the byte orders; p[1] is the middle
            // one in both. The lowest eight bits of the engine sample stay zero on input and are
            // dropped on output.
            unsigned char* pTop = bBig ? p : p + 2;
            unsigned char* pBottom = bBig ? p + 2 : p;
            if (bToEngine)
                piSamples[i] =
                    AsSigned(uint32_t{*pTop} << 24 | uint32_t{p[1]} << 16 | uint32_t{*pBottom} << 8);
            else
            {
                const uint32_t u = static_cast<uint32_t>(piSamples[i]);
                *pTop = static_cast<unsigned char>(u >> 24);
                p[1] = static_cast<unsigned char>(u >> 16);
                *pBottom = static_cast<unsigned char>(u >> 8);
            }
        }
        return;
    case ASIOSTInt32MSB:
    case ASIOSTInt32LSB:
        for (size_t i = 0; i < sizeCount; ++i, p += 4)
        {
            if (bToEngine)
                piSamples[i] = AsSigned(static_cast<uint32_t>(Load(p, 4, bBig)));
            else
                Store(p, static_cast<uint32_t>(piSamples[i]), 4, bBig);
        }
        return;
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
        ConvertReals<float>(bToEngine, bBig, p, piSamples, sizeCount);
        return;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
        ConvertReals<double>(bToEngine, bBig, p, piSamples, sizeCount);
        return;
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
    {
        // The significant bits sit at the bottom of the container: 16, 18, 20 or 24 of them.
        static constexpr unsigned auShift[4] = {16, 14, 12, 8};
        // The types of each byte order start at a multiple of eight and run in the order 16, 18,
        // 20, 24, so the remainder is the table index. ASIOSTInt32LSB20 is 26, which gives index 2
        // and a shift of 12.
        const unsigned uShift = auShift[Type % 8];
        for (size_t i = 0; i < sizeCount; ++i, p += 4)
        {
            // Shifting left as unsigned discards whatever the driver left above the significant
            // bits. Shifting right as signed fills them with the sign: with 18 bits, -16384
            // becomes -1 and is stored as 0xFFFFFFFF.
            if (bToEngine)
                piSamples[i] = AsSigned(static_cast<uint32_t>(Load(p, 4, bBig)) << uShift);
            else
                Store(p, static_cast<uint32_t>(piSamples[i] >> uShift), 4, bBig);
        }
        return;
    }
    default:
        throw clXASIOEngine("clASIOEngine::ConvertSamples(): unknown or invalid ASIO data format");
    }
}

// sizeBytes counts engine bytes of eight one-bit samples each. For NER8 the driver's buffer must
// therefore hold eight times as many bytes.
void clASIOEngine::ConvertBits(ASIOSampleType Type, bool bToEngine, void* pDriver, unsigned char* pucBytes,
                               size_t sizeBytes) const
{
    unsigned char* p = static_cast<unsigned char*>(pDriver);
    switch (Type)
    {
    case ASIOSTDSDInt8MSB1:
        if (bToEngine)
            std::memcpy(pucBytes, p, sizeBytes);
        else
            std::memcpy(p, pucBytes, sizeBytes);
        return;
    case ASIOSTDSDInt8LSB1:
        // Reversing the bits twice restores the byte, so one table serves both directions.
        for (size_t i = 0; i < sizeBytes; ++i)
        {
            if (bToEngine)
                pucBytes[i] = aucBitReverse[p[i]];
            else
                p[i] = aucBitReverse[pucBytes[i]];
        }
        return;
    case ASIOSTDSDInt8NER8:
        // One driver byte per sample, the earliest sample from the top bit of the engine byte.
        for (size_t i = 0; i < sizeBytes; ++i, p += 8)
        {
            // Only the top bit of a driver byte counts on input, while output writes all eight
            // bits alike. The engine byte 0xA0 becomes FF 00 FF 00 00 00 00 00.
            if (bToEngine)
            {
                unsigned uByte = 0;
                for (unsigned uBit = 0; uBit < 8; ++uBit)
                    uByte = uByte << 1 | ((p[uBit] & 0x80u) != 0 ? 1u : 0u);
                pucBytes[i] = static_cast<unsigned char>(uByte);
            }
            else
            {
                for (unsigned uBit = 0; uBit < 8; ++uBit)
                    p[uBit] = ((pucBytes[i] >> (7 - uBit)) & 1u) != 0 ? 0xFF : 0x00;
            }
        }
        return;
    default:
        throw clXASIOEngine("clASIOEngine::ConvertBits(): unknown ASIO data format");
    }
}

int32_t clASIOEngine::ChooseBufferSize(int32_t iPeriodMs, uint32_t uRate, int32_t iMin, int32_t iMax,
                                       int32_t iPreferred, int32_t iGranularity)
{
    // A negative period asks for the smallest buffer and zero for the driver's preferred one; both
    // bypass the rounding and limits below.
    if (iPeriodMs < 0)
        return iMin;
    if (iPeriodMs == 0)
        return iPreferred;
    // Whole periods per second, rounded down: 3 ms gives 333, and 48000 / 333 makes a target of
    // 144 frames. Anything above 500 ms counts as one second. Limiting the divisor to at least 1
    // avoids a division by zero.
    const uint32_t uPerSecond = iPeriodMs <= 1000 ? static_cast<uint32_t>(1000 / iPeriodMs) : 1u;
    const int64_t iTarget = uRate / uPerSecond;
    int64_t iSize = 0;
    // Without a positive granularity the target is rounded up to a power of two: 441 becomes 512.
    // Otherwise it is rounded down to a multiple, but never below one step: 441 with a granularity
    // of 64 becomes 384.
    if (iGranularity < 1)
    {
        // Up to this bound the doubling ends at 2^30 at most, which still fits the 32-bit result.
        if (iTarget > (int64_t{1} << 30))
            throw std::range_error("_ToPowerOfTwo(): overflow");
        iSize = 1;
        while (iSize < iTarget)
            iSize <<= 1;
    }
    else
        iSize = iTarget < iGranularity ? iGranularity : iGranularity * (iTarget / iGranularity);
    // The driver's limits come last and override the rounding, so the result can be a limit that
    // is neither a power of two nor a multiple.
    if (iSize < iMin)
        iSize = iMin;
    if (iSize > iMax)
        iSize = iMax;
    return static_cast<int32_t>(iSize);
}
