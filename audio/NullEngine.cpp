/*
 * Stands in for a device by serving fixed rate tables and silence. Initialize starts in PCM mode
 * with the PCM table; SetSDM swaps the table that the base class checks rates against, so it must
 * precede SetSampleRate. Starting, stopping and queue handling come from the base class.
 */
#include "audio/NullEngine.h"

#include "lib/Exception.h"

#include <algorithm>
#include <exception>
#include <string>

// Initialize, Uninitialize, DiscoverFormats and SetSDM rethrow every failure, a list that cannot grow
// included, as clXNullEngine with their own prefix.

const uint32_t clNullEngine::auPCMRates[] = {32000,  44100,   48000,   64000,   88200,  96000,  128000,
                                             176400, 192000,  256000,  352800,  384000, 512000, 705600,
                                             768000, 1024000, 1411200, 1536000, 0};

const uint32_t clNullEngine::auSDMRates[] = {2048000,  2822400,  3072000,  4096000,  5644800,  6144000,
                                             8192000,  11289600, 12000000, 12288000, 16384000, 22579200,
                                             24000000, 24576000, 32768000, 45158400, 49152000, 0};

clNullEngine::clNullEngine() {}

clNullEngine::~clNullEngine() {}

void clNullEngine::AppendRates(const uint32_t* puRates)
{
    // Appends without clearing, so callers empty the list first to avoid duplicates.
    for (; *puRates != 0; puRates++)
        vecPCMRates.push_back(*puRates);
}

void clNullEngine::EnumerateDevices()
{
    vecDeviceIds.clear();
    mapDevices.clear();
    stDeviceDesc Desc;
    Desc.strName = "Default";
    mapDevices.emplace(clString("default"), Desc);
    vecDeviceIds.push_back(clString("default"));
}

void clNullEngine::Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod,
                              int32_t iDir, const clXmlElement* pSettingsElement)
{
    try
    {
        clNullEngine::Uninitialize();
        // Sets bSDM to false, which matches the PCM table loaded next.
        clAudioEngine::Initialize(strDeviceName, uChannels, uPeriod, iDir, pSettingsElement);
        AppendRates(auPCMRates);
        // Must follow the base call, which sets the width to 0.
        uDeviceBits = 32;
    }
    catch (std::exception& e)
    {
        throw clXNullEngine(std::string("clNullEngine::Initialize(): ") + e.what());
    }
}

void clNullEngine::Uninitialize()
{
    try
    {
        vecPCMRates.clear();
        uDeviceBits = 0;
        clAudioEngine::Uninitialize();
    }
    catch (std::exception& e)
    {
        throw clXNullEngine(std::string("clNullEngine::Uninitialize(): ") + e.what());
    }
}

// Lists both tables whatever the current mode: 18 PCM and 17 SDM rates make 35 entries. It leaves
// vecPCMRates alone.
void clNullEngine::DiscoverFormats()
{
    try
    {
        vecFormats.clear();
        // A configured DAC width replaces the device's 32 bits in the PCM entries; SDM entries
        // always have 1 bit.
        const uint32_t uBits = uDACBits != 0 ? uDACBits : uDeviceBits;
        // Two channels are listed when no count has been set.
        const uint32_t uChannels = uStreamChannels != 0 ? uStreamChannels : 2;
        for (const uint32_t* puRate = auPCMRates; *puRate != 0; puRate++)
            vecFormats.push_back(stFormat{false, *puRate, uBits, uChannels});
        for (const uint32_t* puRate = auSDMRates; *puRate != 0; puRate++)
            vecFormats.push_back(stFormat{true, *puRate, 1, uChannels});
    }
    catch (std::exception& e)
    {
        throw clXNullEngine(std::string("clNullEngine::DiscoverFormats(): ") + e.what());
    }
}

bool clNullEngine::CanPackSDM()
{
    return true;
}

bool clNullEngine::SetSDM(bool bNewSDM)
{
    try
    {
        // With output and a single wire, 2822400 is refused by SetSampleRate while the PCM table
        // is loaded and accepted once this call has loaded the SDM table.
        bSDM = bNewSDM;
        vecPCMRates.clear();
        AppendRates(bNewSDM ? auSDMRates : auPCMRates);
        return bSDM;
    }
    catch (std::exception& e)
    {
        throw clXNullEngine(std::string("clNullEngine::SetSDM(): ") + e.what());
    }
}

// Bypasses the queue, so it returns at once without waiting for a device or taking a reset
// request. The buffer must hold sizeFrames * uStreamChannels values: 1024 stereo frames are 2048.
bool clNullEngine::PullPCM(int* piDest, size_t sizeFrames)
{
    std::fill_n(piDest, sizeFrames * uStreamChannels, iSilencePCM);
    return true;
}

bool clNullEngine::PullSDM(unsigned char* pucDest, size_t sizeFrames)
{
    // An SDM frame is one byte per channel, so the element count is also the byte count.
    std::fill_n(pucDest, sizeFrames * uStreamChannels, ucSilenceSDM);
    return true;
}
