#pragma once
// What virtual devices play and record: the layout of one sample in a device's own format, the
// signal a capture device produces, and the file a playback device records to.

#include "lib/FileIO.h"
#include "platform/virtual/VirtualHardware.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One sample as a device holds it.
struct stSampleLayout
{
    unsigned uBytes = 4;      // container size
    unsigned uValidBits = 32; // significant bits
    bool bFloat = false;
    bool bBigEndian = false;
    bool bRightAligned = false; // the significant bits sit at the bottom of the container
    // One-bit data: each byte holds 8 samples (MSB1: first sample in the top bit, LSB1: in the bottom
    // bit), or each byte holds one sample (NER8: 0x00 or 0xFF).
    enum eOneBit
    {
        NotOneBit,
        MSB1,
        LSB1,
        NER8
    };
    eOneBit OneBit = NotOneBit;

    // Writes a 32-bit sample that holds its audio in the most significant bits.
    void Put(uint8_t* p, int32_t iValue) const;
};

// Produces the samples of a capture device, frame after frame.
class clVirtualSourceSignal
{
public:
    // Reads a WAV file at once (a source is made once per stream, never per period).
    clVirtualSourceSignal(const stVirtualSource& Source, uint32_t uRate);

    // The next frame of PCM: one 32-bit sample per channel, audio in the most significant bits.
    void NextFrame(int32_t* piValues, unsigned uChannels);
    // The next byte of one-bit data per channel (8 samples, the first in the top bit).
    void NextBytes(uint8_t* pBytes, unsigned uChannels);

private:
    int32_t WavSample(uint64_t uFrame, unsigned uChannel) const;
    uint8_t PatternByte(uint64_t uIndex) const { return Src.Pattern[uIndex % Src.Pattern.size()]; }

    stVirtualSource Src;
    uint32_t uSampleRate;
    uint64_t uFrame = 0;
    uint64_t uByte = 0;
    double dSdmAcc = 0.0;
    // WAV source
    std::vector<uint8_t> WavData;
    unsigned uWavChannels = 0;
    unsigned uWavBytes = 0;
    bool bWavFloat = false;
    uint64_t uWavFrames = 0;
};

// Writes what a playback device receives: a WAV file in the device's own format, or the raw bytes.
class clVirtualRecorder
{
public:
    // fmt chunk bytes for a WAV file; empty for a raw recording. Opens (and truncates) the file.
    clVirtualRecorder(const std::string& strPath, const std::vector<uint8_t>& FmtChunk);
    ~clVirtualRecorder();
    void Write(const void* pData, size_t uSize);
    // Brings the WAV sizes up to date and flushes; the file stays open for more.
    void Flush();

    // "%n" in the configured name becomes the stream ordinal.
    static std::string FileName(const std::string& strPattern, uint32_t uStream);
    // The fmt chunk body of a PCM or float format.
    static std::vector<uint8_t> FmtChunk(uint16_t uTag, unsigned uChannels, uint32_t uRate,
                                         unsigned uContainerBits, unsigned uValidBits, uint32_t uChannelMask,
                                         bool bFloat);

private:
    clFileIO File;
    bool bWav;
    uint64_t uDataBytes = 0;
    uint64_t uDataOffset = 0;
};
