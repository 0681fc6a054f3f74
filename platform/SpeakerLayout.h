#pragma once
// Channel masks of WAVEFORMATEXTENSIBLE: the standard speaker layout for a channel count, and whether
// a mask can describe a channel count at all.

#include "platform/WinTypes.h"

#include <bit>

// The mask a format of this many channels carries: mono (front centre), stereo, quad, 5.1 and 7.1 (front
// left/right of centre) get their KSAUDIO_SPEAKER_* layout; the other counts 0, "not assigned to
// speakers", which Windows accepts for any count and which keeps the formats the engine has always
// offered.
constexpr DWORD StandardChannelMask(unsigned uChannels) noexcept
{
    constexpr DWORD aMasks[] = {0x0, 0x4, 0x3, 0x0, 0x33, 0x0, 0x3F, 0x0, 0xFF};
    return uChannels < sizeof(aMasks) / sizeof(aMasks[0]) ? aMasks[uChannels] : 0;
}

// A mask names one speaker per channel, or none at all (0). Bits of the reserved range are never valid.
constexpr bool ChannelMaskFits(DWORD dwMask, unsigned uChannels) noexcept
{
    constexpr DWORD dwReserved = 0x7FFC0000;
    return dwMask == 0 ||
           ((dwMask & dwReserved) == 0 && std::popcount(dwMask) == static_cast<int>(uChannels));
}
