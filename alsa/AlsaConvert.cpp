/*
 * Moves samples between the interleaved 32-bit stream buffers and a device's buffers, and SDM
 * bytes into and out of device words. AlsaContainer describes a format, and the transfer functions
 * choose their route from that description at run time. For PCM, Dispatch picks a codec type once
 * per call, so the loops in Render and Capture run with width and byte order fixed at compile
 * time. DSD has its own switch on the word size, because its bytes are regrouped and not scaled.
 * No state is kept between calls, and the caller sizes the buffers.
 */
#include "alsa/AlsaConvert.h"

#include "alsa/AlsaLibrary.h"

#include "win/WinRates.h"

#include <bit>
#include <cstring>

namespace
{
// A sample's bytes as an unsigned word, in the container's byte order.
template <uint32_t B, bool bBE> uint32_t Load(const uint8_t* p)
{
    uint32_t u = 0;
    // Step i handles the i-th most significant byte. The bytes 12 34 56 (hex) with B = 3 give
    // 0x123456 big-endian and 0x563412 little-endian. Going byte by byte, p needs no alignment and
    // the host's own order does not matter.
    for (uint32_t i = 0; i < B; ++i)
        u |= static_cast<uint32_t>(p[bBE ? i : B - 1 - i]) << (8 * (B - 1 - i));
    return u;
}
// The reverse of Load. Only the low 8 * B bits of u are written, so callers first shift the bits
// they want to keep down there.
template <uint32_t B, bool bBE> void Store(uint8_t* p, uint32_t u)
{
    for (uint32_t i = 0; i < B; ++i)
        p[bBE ? i : B - 1 - i] = static_cast<uint8_t>(u >> (8 * (B - 1 - i)));
}

// Integers in the top bits of their container (16, 24 packed, 32).
template <uint32_t B, bool bBE> struct stInt
{
    static constexpr uint32_t uBytes = B;
    // The shift is made unsigned and truncates without rounding: with B = 2, 0x12345678 is stored
    // as 0x1234.
    static void To(uint8_t* p, int32_t i) { Store<B, bBE>(p, static_cast<uint32_t>(i) >> (32 - 8 * B)); }
    // Shifting into the top bits puts the sign at bit 31 without a separate extension: with B = 2,
    // 0x8000 becomes 0x80000000, which is -2^31.
    static int32_t From(const uint8_t* p) { return static_cast<int32_t>(Load<B, bBE>(p) << (32 - 8 * B)); }
};
// 24 bits in the low three bytes of a 32-bit word, sign-extended.
template <bool bBE> struct stLow24
{
    static constexpr uint32_t uBytes = 4;
    // Here the shift is made on the signed value, so the top byte repeats the sign: 0x80000000 is
    // stored as 0xFF800000.
    static void To(uint8_t* p, int32_t i) { Store<4, bBE>(p, static_cast<uint32_t>(i >> 8)); }
    // The left shift pushes the word's top byte out, so the result does not depend on what the
    // device left there.
    static int32_t From(const uint8_t* p) { return static_cast<int32_t>(Load<4, bBE>(p) << 8); }
};
template <bool bBE> struct stFloat
{
    static constexpr uint32_t uBytes = 4;
    // The result lies in -1.0 to 1.0. The upper end is reached by rounding: 0x7FFFFFFF does not
    // fit a float's mantissa and becomes exactly 1.0.
    static void To(uint8_t* p, int32_t i)
    {
        // Exact for every sample of up to 24 significant bits.
        const float f = static_cast<float>(static_cast<double>(i) / 2147483648.0);
        Store<4, bBE>(p, std::bit_cast<uint32_t>(f));
    }
    static int32_t From(const uint8_t* p)
    {
        // Only the byte order is settled here; scaling and saturation are left to
        // WinSampleFromReal.
        return WinSampleFromReal(static_cast<double>(std::bit_cast<float>(Load<4, bBE>(p))));
    }
};

// Each device frame takes uWires stream frames, hence the step of uDevChannels on piStream. Stereo
// over two wires turns the stream's L0 R0 L1 R1 into L0 L1 R0 R1 on the device; with one wire both
// indices are equal and the order stays.
template <class F>
void Render(const int32_t* piStream, uint32_t uStreamChannels, uint32_t uWires, uint8_t* pDevice,
            size_t nFrames)
{
    const uint32_t uDevChannels = uStreamChannels * uWires;
    for (size_t k = 0; k < nFrames; ++k, piStream += uDevChannels)
        for (uint32_t w = 0; w < uWires; ++w)
            for (uint32_t c = 0; c < uStreamChannels; ++c)
                F::To(pDevice + (k * uDevChannels + c * uWires + w) * F::uBytes,
                      piStream[w * uStreamChannels + c]);
}

// Uses the same two index formulas as Render with source and destination exchanged. A change to
// the channel layout must be made in both, or captured channels no longer match rendered ones.
template <class F>
void Capture(const uint8_t* pDevice, size_t nFrames, int32_t* piStream, uint32_t uStreamChannels,
             uint32_t uWires)
{
    const uint32_t uDevChannels = uStreamChannels * uWires;
    for (size_t k = 0; k < nFrames; ++k, piStream += uDevChannels)
        for (uint32_t w = 0; w < uWires; ++w)
            for (uint32_t c = 0; c < uStreamChannels; ++c)
                piStream[w * uStreamChannels + c] =
                    F::From(pDevice + (k * uDevChannels + c * uWires + w) * F::uBytes);
}

template <template <class> class Op, class... Args> void Dispatch(const stAlsaContainer& C, Args... args)
{
    // Float and low-aligned containers are also four bytes wide, so they must be picked out before
    // the switch, whose case 4 would treat them as full 32-bit integers.
    if (C.bFloat)
        return C.bBigEndian ? Op<stFloat<true>>::Run(args...) : Op<stFloat<false>>::Run(args...);
    if (C.bLowAligned)
        return C.bBigEndian ? Op<stLow24<true>>::Run(args...) : Op<stLow24<false>>::Run(args...);
    switch (C.uBytes)
    {
    case 2:
        return C.bBigEndian ? Op<stInt<2, true>>::Run(args...) : Op<stInt<2, false>>::Run(args...);
    case 3:
        return C.bBigEndian ? Op<stInt<3, true>>::Run(args...) : Op<stInt<3, false>>::Run(args...);
    case 4:
        return C.bBigEndian ? Op<stInt<4, true>>::Run(args...) : Op<stInt<4, false>>::Run(args...);
    default:
        return;
    }
}

// A function template cannot be passed as a template template argument, so this struct carries
// Render into Dispatch. The parameters of Run must keep the order in which AlsaRenderPCM hands
// them over.
template <class F> struct stRenderOp
{
    static void Run(const int32_t* piStream, uint32_t uStreamChannels, uint32_t uWires, uint8_t* pDevice,
                    size_t nFrames)
    {
        Render<F>(piStream, uStreamChannels, uWires, pDevice, nFrames);
    }
};
template <class F> struct stCaptureOp
{
    static void Run(const uint8_t* pDevice, size_t nFrames, int32_t* piStream, uint32_t uStreamChannels,
                    uint32_t uWires)
    {
        Capture<F>(pDevice, nFrames, piStream, uStreamChannels, uWires);
    }
};

} // namespace

bool AlsaIsNative32(const stAlsaContainer& C, uint32_t uWires) noexcept
{
    const bool bNativeBE = std::endian::native == std::endian::big;
    // Every condition guards the plain memcpy in the callers: a second wire reorders channels,
    // while floats, low-aligned words and 32-bit DSD words share the width of four bytes but not
    // the meaning.
    return uWires == 1 && C.uBytes == 4 && !C.bFloat && !C.bLowAligned && !C.bDSD &&
           C.bBigEndian == bNativeBE;
}

stAlsaContainer AlsaContainer(snd_pcm_format_t eFormat) noexcept
{
    stAlsaContainer C;
    C.eFormat = eFormat;
    const int iWidth = Alsa().snd_pcm_format_physical_width(eFormat);
    // A format without a known width keeps uBytes at 0, the mark for "no conversion" that the
    // transfer functions test.
    if (iWidth <= 0)
        return C;
    C.uBytes = static_cast<uint8_t>(iWidth / 8);
    // ALSA answers 1 for big-endian, 0 for little-endian and a negative error where order has no
    // meaning, so only 1 may count as true.
    C.bBigEndian = Alsa().snd_pcm_format_big_endian(eFormat) == 1;
    switch (eFormat)
    {
    case SND_PCM_FORMAT_S16_LE:
    case SND_PCM_FORMAT_S16_BE:
        C.uBits = 16;
        break;
    case SND_PCM_FORMAT_S24_3LE:
    case SND_PCM_FORMAT_S24_3BE:
        C.uBits = 24;
        break;
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S24_BE:
        C.uBits = 24;
        C.bLowAligned = true;
        break;
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S32_BE:
        C.uBits = 32;
        break;
    case SND_PCM_FORMAT_FLOAT_LE:
    case SND_PCM_FORMAT_FLOAT_BE:
        // A float's 24-bit mantissa is what passes unchanged.
        C.uBits = 24;
        C.bFloat = true;
        break;
    case SND_PCM_FORMAT_DSD_U8:
    case SND_PCM_FORMAT_DSD_U16_LE:
    case SND_PCM_FORMAT_DSD_U16_BE:
    case SND_PCM_FORMAT_DSD_U32_LE:
    case SND_PCM_FORMAT_DSD_U32_BE:
        C.uBits = 1;
        C.bDSD = true;
        // One byte has no order; the kernel reports DSD_U8 as neither.
        C.bBigEndian = Alsa().snd_pcm_format_big_endian(eFormat) == 1 || eFormat == SND_PCM_FORMAT_DSD_U8;
        break;
    default:
        // The width was already stored above and has to be taken back; otherwise a format that
        // merely shares a width, such as an unsigned one, would be converted as a signed integer.
        C.uBytes = 0;
        break;
    }
    return C;
}

void AlsaRenderPCM(const stAlsaContainer& C, const int32_t* piStream, uint32_t uStreamChannels,
                   uint32_t uWires, uint8_t* pDevice, size_t nDeviceFrames) noexcept
{
    const size_t sizeSamples = nDeviceFrames * uStreamChannels * uWires;
    if (AlsaIsNative32(C, uWires))
        std::memcpy(pDevice, piStream, sizeSamples * 4);
    else if (C.uBytes == 0 || C.bDSD)
        std::memset(pDevice, 0, sizeSamples * C.uBytes);
    else
        Dispatch<stRenderOp>(C, piStream, uStreamChannels, uWires, pDevice, nDeviceFrames);
}

void AlsaCapturePCM(const stAlsaContainer& C, const uint8_t* pDevice, size_t nDeviceFrames, int32_t* piStream,
                    uint32_t uStreamChannels, uint32_t uWires) noexcept
{
    // Counts samples over all device channels. The silence below is measured in stream samples, so
    // it fills the whole output even when uBytes is 0.
    const size_t sizeSamples = nDeviceFrames * uStreamChannels * uWires;
    if (AlsaIsNative32(C, uWires))
        std::memcpy(piStream, pDevice, sizeSamples * 4);
    else if (C.uBytes == 0 || C.bDSD)
        std::memset(piStream, 0, sizeSamples * sizeof(int32_t));
    else
        Dispatch<stCaptureOp>(C, pDevice, nDeviceFrames, piStream, uStreamChannels, uWires);
}

namespace
{
// One SDM byte per channel per frame into words of B bytes; B and the byte order fixed at compile time
// so that the inner loop is a plain gather.
// Stereo into 32-bit words, eight bytes at a time on a little-endian machine: the bytes of the two
// channels unzipped with two swap steps, each word then in the device's order.
template <bool bBE> void PackStereo32(const uint8_t* pucSDM, uint8_t* pDevice, size_t nDeviceFrames)
{
    for (size_t k = 0; k < nDeviceFrames; ++k, pucSDM += 8, pDevice += 8)
    {
        // One round turns four stereo SDM frames into one device frame. memcpy in and out avoids
        // any alignment demand on the buffers.
        uint64_t x;
        std::memcpy(&x, pucSDM, 8);
        // In memory order, L0 R0 L1 R1 L2 R2 L3 R3 first becomes L0 L1 R0 R1 L2 L3 R2 R3, by
        // exchanging bytes 1 and 2, and 5 and 6.
        uint64_t t = ((x >> 8) ^ x) & 0x0000FF000000FF00ull;
        x ^= t ^ (t << 8);
        // The second exchange swaps bytes 2-3 with 4-5 and gives L0 L1 L2 L3 R0 R1 R2 R3, which is
        // already the big-endian layout.
        t = ((x >> 16) ^ x) & 0x00000000FFFF0000ull;
        x ^= t ^ (t << 16);
        // Reversing all eight bytes also swaps the channels, giving R3..R0 L3..L0; the rotation by
        // 32 bits puts the left word first again.
        if (!bBE)
            x = std::rotl(__builtin_bswap64(x), 32);
        std::memcpy(pDevice, &x, 8);
    }
}

template <uint32_t B, bool bBE>
void PackDSD(const uint8_t* pucSDM, uint32_t uChannels, uint8_t* pDevice, size_t nDeviceFrames)
{
    if constexpr (B == 4)
    {
        // The masks count bytes from the low end of the word, which is memory order only on a
        // little-endian host. Elsewhere the loop below gives the same bytes.
        if (uChannels == 2 && std::endian::native == std::endian::little)
            return PackStereo32<bBE>(pucSDM, pDevice, nDeviceFrames);
    }
    // Byte j of channel c lies at j * uChannels + c. With B = 2 and stereo, L0 R0 L1 R1 becomes L0
    // L1 R0 R1 big-endian, or L1 L0 R1 R0 little-endian.
    for (size_t k = 0; k < nDeviceFrames; ++k, pucSDM += B * uChannels)
        for (uint32_t c = 0; c < uChannels; ++c, pDevice += B)
            for (uint32_t j = 0; j < B; ++j)
                pDevice[bBE ? j : B - 1 - j] = pucSDM[j * uChannels + c];
}
template <uint32_t B, bool bBE>
void UnpackDSD(const uint8_t* pDevice, size_t nDeviceFrames, uint8_t* pucSDM, uint32_t uChannels)
{
    for (size_t k = 0; k < nDeviceFrames; ++k, pucSDM += B * uChannels)
        for (uint32_t c = 0; c < uChannels; ++c, pDevice += B)
            for (uint32_t j = 0; j < B; ++j)
                pucSDM[j * uChannels + c] = pDevice[bBE ? j : B - 1 - j];
}
} // namespace

void AlsaPackDSD(const stAlsaContainer& C, const uint8_t* pucSDM, uint32_t uChannels, uint8_t* pDevice,
                 size_t nDeviceFrames) noexcept
{
    // C.bDSD is not tested, so the caller must pass a DSD container; a two-byte PCM one would be
    // packed just the same.
    switch (C.uBytes)
    {
    case 1:
        std::memcpy(pDevice, pucSDM, nDeviceFrames * uChannels);
        return;
    case 2:
        return C.bBigEndian ? PackDSD<2, true>(pucSDM, uChannels, pDevice, nDeviceFrames)
                            : PackDSD<2, false>(pucSDM, uChannels, pDevice, nDeviceFrames);
    case 4:
        return C.bBigEndian ? PackDSD<4, true>(pucSDM, uChannels, pDevice, nDeviceFrames)
                            : PackDSD<4, false>(pucSDM, uChannels, pDevice, nDeviceFrames);
    default:
        return;
    }
}

void AlsaUnpackDSD(const stAlsaContainer& C, const uint8_t* pDevice, size_t nDeviceFrames, uint8_t* pucSDM,
                   uint32_t uChannels) noexcept
{
    switch (C.uBytes)
    {
    // With one-byte words a device frame is exactly one SDM frame, so both layouts agree and a
    // copy is enough.
    case 1:
        std::memcpy(pucSDM, pDevice, nDeviceFrames * uChannels);
        return;
    case 2:
        return C.bBigEndian ? UnpackDSD<2, true>(pDevice, nDeviceFrames, pucSDM, uChannels)
                            : UnpackDSD<2, false>(pDevice, nDeviceFrames, pucSDM, uChannels);
    case 4:
        return C.bBigEndian ? UnpackDSD<4, true>(pDevice, nDeviceFrames, pucSDM, uChannels)
                            : UnpackDSD<4, false>(pDevice, nDeviceFrames, pucSDM, uChannels);
    default:
        return;
    }
}
