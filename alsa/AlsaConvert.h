#pragma once
// The sample moves of the ALSA device thread: left-aligned 32-bit stream samples to and from the
// device's PCM containers, and SDM bytes to and from ALSA's DSD words. Pure functions over
// interleaved buffers; they never allocate.

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

struct stAlsaContainer
{
    snd_pcm_format_t eFormat = SND_PCM_FORMAT_UNKNOWN;
    uint8_t uBytes = 0; // bytes per sample in memory
    uint8_t uBits = 0;  // bits a stream sample keeps through it
    bool bBigEndian = false;
    bool bFloat = false;
    bool bLowAligned = false; // 24 bits in the low bytes of a 32-bit word
    bool bDSD = false;
};

// What the engine knows of a format; bDSD formats carry uBytes SDM bytes of one channel per word.
// Unknown formats answer a container with uBytes 0.
stAlsaContainer AlsaContainer(snd_pcm_format_t eFormat) noexcept;

// Whether stream samples are the device's samples as they are (no conversion, no reordering).
bool AlsaIsNative32(const stAlsaContainer& C, uint32_t uWires) noexcept;

// Render: nDeviceFrames device frames of uStreamChannels x uWires channels from nDeviceFrames x uWires
// stream frames. With dual wire (uWires 2) stream channel c lies on device channels 2c and 2c + 1, and
// device frame k holds stream frames 2k and 2k + 1 there. Narrowing keeps the most significant bits;
// floats are the sample / 2^31. Containers without a conversion get silence.
void AlsaRenderPCM(const stAlsaContainer& C, const int32_t* piStream, uint32_t uStreamChannels,
                   uint32_t uWires, uint8_t* pDevice, size_t nDeviceFrames) noexcept;
// Capture, the reverse: integers widen into the top bits, floats scale by 2^31 and saturate.
void AlsaCapturePCM(const stAlsaContainer& C, const uint8_t* pDevice, size_t nDeviceFrames, int32_t* piStream,
                    uint32_t uStreamChannels, uint32_t uWires) noexcept;

// Native DSD: each device word of channel c holds C.uBytes consecutive SDM bytes of c, the earliest in
// the word's most significant byte, stored in the container's byte order. nDeviceFrames device frames
// carry nDeviceFrames x C.uBytes SDM frames.
void AlsaPackDSD(const stAlsaContainer& C, const uint8_t* pucSDM, uint32_t uChannels, uint8_t* pDevice,
                 size_t nDeviceFrames) noexcept;
void AlsaUnpackDSD(const stAlsaContainer& C, const uint8_t* pDevice, size_t nDeviceFrames, uint8_t* pucSDM,
                   uint32_t uChannels) noexcept;
