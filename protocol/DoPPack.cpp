/*
 * Each packer turns the phase into an alternating pattern of four marker words, has the word
 * packer merge it with the SDM bytes, then advances the phase so that markers keep alternating
 * across blocks.
 */
#include "protocol/DoPPack.h"

#include "lib/DoPWords.h"

void PackDoP(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    if (sizeFrames == 0)
        return;
    const uint32_t uFirst = uPhase & 1 ? 0xFAu << 24 : 0x05u << 24;
    const uint32_t uSecond = uPhase & 1 ? 0x05u << 24 : 0xFAu << 24;
    const uint32_t aMarkerBits[4] = {uFirst, uSecond, uFirst, uSecond};
    PackDoPWords(pIn, pOut, sizeFrames, uChannels, aMarkerBits);
    // Only parity matters: from phase 1, three frames carry 0xFA, 0x05, 0xFA and leave phase 0, so
    // the next block opens with 0x05.
    uPhase = static_cast<uint32_t>((uPhase + sizeFrames) & 1);
}

void PackDoP2(const uint8_t* pIn, int32_t* pOut, size_t sizeFrames, uint32_t uChannels, uint32_t& uPhase)
{
    if (sizeFrames == 0)
        return;
    const uint32_t uFirst = uPhase & 1 ? 0xF9u << 24 : 0x06u << 24;
    const uint32_t uSecond = uPhase & 1 ? 0x06u << 24 : 0xF9u << 24;
    const uint32_t aMarkerBits[4] = {uFirst, uSecond, uFirst, uSecond};
    PackDoPWordsGrouped(pIn, pOut, sizeFrames, uChannels, aMarkerBits);
    uPhase = static_cast<uint32_t>((uPhase + sizeFrames) & 1);
}
