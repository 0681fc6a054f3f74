#include "platform/virtual/VirtualSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
constexpr double dPi = 3.14159265358979323846;
constexpr double dFull = 2147483648.0;

int32_t Saturate(double d) noexcept
{
    if (!(d < dFull))
        return std::numeric_limits<int32_t>::max();
    if (!(d >= -dFull))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

uint16_t Le16(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p) noexcept
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe16(std::vector<uint8_t>& v, uint16_t u)
{
    v.push_back(static_cast<uint8_t>(u));
    v.push_back(static_cast<uint8_t>(u >> 8));
}

void PutLe32(std::vector<uint8_t>& v, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

[[noreturn]] void WavFail(const std::string& strPath, const char* pszWhat)
{
    throw clXVirtualHardware("clVirtualSourceSignal::clVirtualSourceSignal(): '" + strPath + "': " + pszWhat);
}
} // namespace

void stSampleLayout::Put(uint8_t* p, int32_t iValue) const
{
    uint8_t b[8];
    if (bFloat)
    {
        if (uBytes == 8)
        {
            const double d = iValue / dFull;
            std::memcpy(b, &d, 8);
        }
        else
        {
            const float f = static_cast<float>(iValue / dFull);
            std::memcpy(b, &f, 4);
        }
    }
    else
    {
        uint32_t u = static_cast<uint32_t>(iValue);
        if (uValidBits < 32)
            u &= ~((1u << (32 - uValidBits)) - 1u);
        int64_t iStored;
        if (bRightAligned)
            iStored = static_cast<int32_t>(u) >> (32 - std::min(uValidBits, 32u));
        else if (uBytes >= 4)
            iStored = static_cast<int64_t>(static_cast<int32_t>(u)) * (uBytes == 8 ? (int64_t(1) << 32) : 1);
        else if (uBytes == 1)
            iStored = static_cast<int64_t>((u >> 24) ^ 0x80u);
        else
            iStored = static_cast<int32_t>(u) >> (32 - 8 * uBytes);
        for (unsigned i = 0; i < uBytes; ++i)
            b[i] = static_cast<uint8_t>(static_cast<uint64_t>(iStored) >> (8 * i));
    }
    for (unsigned i = 0; i < uBytes; ++i)
        p[i] = bBigEndian ? b[uBytes - 1 - i] : b[i];
}

clVirtualSourceSignal::clVirtualSourceSignal(const stVirtualSource& Source, uint32_t uRate)
    : Src(Source), uSampleRate(uRate == 0 ? 1 : uRate)
{
    if (Src.Pattern.empty())
        Src.Pattern.push_back(0x69);
    if (Src.Type != stVirtualSource::Wav)
        return;
    clFileIO File;
    try
    {
        File.Open(Src.strFile.c_str(), clFileIO::ACCESS_READ);
        const uint64_t uSize = File.Size();
        if (uSize > (uint64_t(1) << 31))
            WavFail(Src.strFile, "file too large");
        std::vector<uint8_t> All(static_cast<size_t>(uSize));
        if (!All.empty() && File.Read(All.data(), All.size()) != All.size())
            WavFail(Src.strFile, "short read");
        File.Close();
        if (All.size() < 12 || std::memcmp(All.data(), "RIFF", 4) != 0 ||
            std::memcmp(All.data() + 8, "WAVE", 4) != 0)
            WavFail(Src.strFile, "not a WAV file");
        bool bFmt = false;
        size_t uPos = 12;
        while (uPos + 8 <= All.size())
        {
            const uint32_t uLen = Le32(All.data() + uPos + 4);
            const uint8_t* pBody = All.data() + uPos + 8;
            const size_t uAvail = std::min<size_t>(uLen, All.size() - uPos - 8);
            if (std::memcmp(All.data() + uPos, "fmt ", 4) == 0 && uAvail >= 16)
            {
                uint16_t uTag = Le16(pBody);
                uWavChannels = Le16(pBody + 2);
                const unsigned uBits = Le16(pBody + 14);
                if (uTag == 0xFFFE && uAvail >= 40)
                    uTag = Le16(pBody + 24); // the sub-format's first two bytes name PCM (1) or float (3)
                if ((uTag != 1 && uTag != 3) || uWavChannels == 0 || uBits % 8 != 0 || uBits == 0 ||
                    uBits > 64)
                    WavFail(Src.strFile, "unsupported sample format");
                bWavFloat = uTag == 3;
                uWavBytes = uBits / 8;
                if (bWavFloat && uWavBytes != 4 && uWavBytes != 8)
                    WavFail(Src.strFile, "unsupported sample format");
                bFmt = true;
            }
            else if (std::memcmp(All.data() + uPos, "data", 4) == 0)
            {
                if (!bFmt)
                    WavFail(Src.strFile, "data before fmt");
                WavData.assign(pBody, pBody + uAvail);
                uWavFrames = WavData.size() / (uWavChannels * uWavBytes);
                return;
            }
            uPos += 8 + uLen + (uLen & 1);
        }
        WavFail(Src.strFile, "no data chunk");
    }
    catch (const clXVirtualHardware&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        WavFail(Src.strFile, e.what());
    }
}

int32_t clVirtualSourceSignal::WavSample(uint64_t uAt, unsigned uChannel) const
{
    if (uChannel >= uWavChannels || uWavFrames == 0)
        return 0;
    if (uAt >= uWavFrames)
    {
        if (!Src.bLoop)
            return 0;
        uAt %= uWavFrames;
    }
    const uint8_t* p = WavData.data() + (uAt * uWavChannels + uChannel) * uWavBytes;
    if (bWavFloat)
    {
        if (uWavBytes == 8)
        {
            double d;
            std::memcpy(&d, p, 8);
            return Saturate(d * dFull);
        }
        float f;
        std::memcpy(&f, p, 4);
        return Saturate(static_cast<double>(f) * dFull);
    }
    if (uWavBytes == 1)
        return static_cast<int32_t>((static_cast<uint32_t>(p[0]) ^ 0x80u) << 24);
    // The top four bytes of the sample, the audio in the most significant bits.
    uint32_t u = 0;
    const unsigned uTake = std::min(uWavBytes, 4u);
    for (unsigned i = 0; i < uTake; ++i)
        u |= static_cast<uint32_t>(p[uWavBytes - 1 - i]) << (24 - 8 * i);
    return static_cast<int32_t>(u);
}

void clVirtualSourceSignal::NextFrame(int32_t* piValues, unsigned uChannels)
{
    const uint64_t n = uFrame++;
    switch (Src.Type)
    {
    case stVirtualSource::Silence:
        std::fill(piValues, piValues + uChannels, 0);
        break;
    case stVirtualSource::Sine:
    {
        const double d =
            Src.dAmplitude * std::sin(2.0 * dPi * Src.dFrequency * static_cast<double>(n) / uSampleRate);
        std::fill(piValues, piValues + uChannels, Saturate(d * dFull));
        break;
    }
    case stVirtualSource::DoP:
    {
        const uint32_t uMarker = (n & 1) == 0 ? 0x05u : 0xFAu;
        const uint32_t u = (uMarker << 24) | (static_cast<uint32_t>(PatternByte(2 * n)) << 16) |
                           (static_cast<uint32_t>(PatternByte(2 * n + 1)) << 8);
        std::fill(piValues, piValues + uChannels, static_cast<int32_t>(u));
        break;
    }
    case stVirtualSource::DSD:
    {
        uint32_t u = 0;
        for (unsigned i = 0; i < 4; ++i)
            u = (u << 8) | PatternByte(4 * n + i);
        std::fill(piValues, piValues + uChannels, static_cast<int32_t>(u));
        break;
    }
    case stVirtualSource::Wav:
        for (unsigned c = 0; c < uChannels; ++c)
            piValues[c] = WavSample(n, c);
        break;
    }
}

void clVirtualSourceSignal::NextBytes(uint8_t* pBytes, unsigned uChannels)
{
    const uint64_t n = uByte++;
    uint8_t b = 0xAA;
    switch (Src.Type)
    {
    case stVirtualSource::Silence:
    case stVirtualSource::Wav:
        break;
    case stVirtualSource::DoP:
    case stVirtualSource::DSD:
        b = PatternByte(n);
        break;
    case stVirtualSource::Sine:
    {
        // A first-order modulator is enough for a recognisable one-bit sine.
        b = 0;
        for (unsigned i = 0; i < 8; ++i)
        {
            const double x = Src.dAmplitude * std::sin(2.0 * dPi * Src.dFrequency *
                                                       static_cast<double>(8 * n + i) / uSampleRate);
            const double y = dSdmAcc >= 0.0 ? 1.0 : -1.0;
            dSdmAcc += x - y;
            b = static_cast<uint8_t>((b << 1) | (y > 0.0 ? 1 : 0));
        }
        break;
    }
    }
    std::fill(pBytes, pBytes + uChannels, b);
}

std::string clVirtualRecorder::FileName(const std::string& strPattern, uint32_t uStream)
{
    std::string s = strPattern;
    const std::string strN = std::to_string(uStream);
    for (size_t u = s.find("%n"); u != std::string::npos; u = s.find("%n", u + strN.size()))
        s.replace(u, 2, strN);
    return s;
}

std::vector<uint8_t> clVirtualRecorder::FmtChunk(uint16_t uTag, unsigned uChannels, uint32_t uRate,
                                                 unsigned uContainerBits, unsigned uValidBits,
                                                 uint32_t uChannelMask, bool bFloat)
{
    std::vector<uint8_t> v;
    const unsigned uBlock = uChannels * uContainerBits / 8;
    PutLe16(v, uTag);
    PutLe16(v, static_cast<uint16_t>(uChannels));
    PutLe32(v, uRate);
    PutLe32(v, uRate * uBlock);
    PutLe16(v, static_cast<uint16_t>(uBlock));
    PutLe16(v, static_cast<uint16_t>(uContainerBits));
    if (uTag == 0xFFFE)
    {
        PutLe16(v, 22);
        PutLe16(v, static_cast<uint16_t>(uValidBits));
        PutLe32(v, uChannelMask);
        // KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT
        const uint8_t Sub[16] = {static_cast<uint8_t>(bFloat ? 3 : 1),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x10,
                                 0,
                                 0x80,
                                 0,
                                 0,
                                 0xAA,
                                 0,
                                 0x38,
                                 0x9B,
                                 0x71};
        v.insert(v.end(), Sub, Sub + 16);
    }
    return v;
}

clVirtualRecorder::clVirtualRecorder(const std::string& strPath, const std::vector<uint8_t>& Fmt)
    : bWav(!Fmt.empty())
{
    File.Open(strPath.c_str(), clFileIO::ACCESS_WRITE, clFileIO::FLAG_CREATE | clFileIO::FLAG_TRUNCATE);
    if (!bWav)
        return;
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    PutLe32(h, 0);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe32(h, static_cast<uint32_t>(Fmt.size()));
    h.insert(h.end(), Fmt.begin(), Fmt.end());
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    PutLe32(h, 0);
    File.Write(h.data(), h.size());
    uDataOffset = h.size();
}

clVirtualRecorder::~clVirtualRecorder()
{
    try
    {
        Flush();
        File.Close();
    }
    catch (...)
    {
        // A recording that cannot be finished stays as far as it got.
    }
}

void clVirtualRecorder::Write(const void* pData, size_t uSize)
{
    if (uSize == 0)
        return;
    File.Write(pData, uSize);
    uDataBytes += uSize;
}

void clVirtualRecorder::Flush()
{
    if (!bWav)
        return;
    const uint32_t uData = static_cast<uint32_t>(std::min<uint64_t>(uDataBytes, 0xFFFFFFF0u));
    uint8_t b[4];
    auto Le = [&b](uint32_t u)
    {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(u >> (8 * i));
    };
    File.Seek(clFileIO::SEEKPOINT_BEGIN, 4);
    Le(static_cast<uint32_t>(uDataOffset - 8 + uData));
    File.Write(b, 4);
    File.Seek(clFileIO::SEEKPOINT_BEGIN, static_cast<int64_t>(uDataOffset - 4));
    Le(uData);
    File.Write(b, 4);
    File.Seek(clFileIO::SEEKPOINT_END, 0);
}
