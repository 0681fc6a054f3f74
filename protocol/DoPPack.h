#pragma once
// Packing of one-bit SDM bytes into DoP words for devices that only take PCM.

#include <cstddef>
#include <cstdint>

// Both packers read 2 * uChannels bytes per output frame from pIn and write uChannels words per
// frame to pOut: marker in bits 31-24, the earlier SDM byte in bits 23-16, the later one in bits
// 15-8. uPhase (0 or 1) selects the marker of the first frame; on return it holds the phase of the
// frame after the last, so that a stream can be packed block by block.

// Markers 0x05/0xFA. Input per frame: the earlier bytes of channels 0..C-1, then their later bytes.
void PackDoP(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase);

// Markers 0x06/0xF9. Input per frame: the earlier bytes of the even channels 0, 2, 4, ..., their
// later bytes, then the earlier bytes of the odd channels 1, 3, 5, ..., and their later bytes.
void PackDoP2(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase);
