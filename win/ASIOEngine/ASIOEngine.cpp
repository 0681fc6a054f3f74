#include "win/ASIOEngine/ASIOEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "win/ASIOEngine/ASIODriverList.h"
#include "win/WinRates.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{
// The one-bit rates a native DSD driver is asked for, in this order.
constexpr std::array<uint32_t, 20> g_aASIODSDRates = {
    2048000,  2822400,  3072000,  4096000,  5644800,  6144000,  8192000,  11289600, 12000000, 12288000,
    16384000, 22579200, 24000000, 24576000, 32768000, 45158400, 49152000, 65536000, 90316800, 98304000};

clString Decimal(int64_t iValue)
{
    clString str;
    str.FromInt(iValue);
    return str;
}

// Device bits of the PCM sample types; 0 for a type the table does not know.
uint32_t PCMDeviceBits(ASIOSampleType Type)
{
    // These are the bits that carry signal, not the container size: ASIOSTInt32LSB16 takes four
    // bytes per sample but counts as 16.
    switch (Type)
    {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32LSB16:
        return 16;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
    // A 32-bit float has a 24-bit significand, so it counts as 24 bits.
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB24:
        return 24;
    case ASIOSTInt32MSB:
    case ASIOSTInt32LSB:
    // A double holds more, but ConvertSamples exchanges 32-bit integers with the engine.
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
        return 32;
    case ASIOSTInt32MSB18:
    case ASIOSTInt32LSB18:
        return 18;
    case ASIOSTInt32MSB20:
    case ASIOSTInt32LSB20:
        return 20;
    default:
        return 0;
    }
}
} // namespace

clASIOEngine::clASIOEngine()
{
    // Builds the table ConvertBits uses for drivers that put the earliest sample in the lowest
    // bit. Bit uBit moves to position 7 - uBit, so 0xD0 becomes 0x0B.
    for (size_t b = 0; b < aucBitReverse.size(); ++b)
    {
        unsigned uReversed = 0;
        for (unsigned uBit = 0; uBit < 8; ++uBit)
            uReversed |= ((b >> uBit) & 1u) << (7 - uBit);
        aucBitReverse[b] = static_cast<unsigned char>(uReversed);
    }
    for (size_t i = 0; i < aiChannelMap.size(); ++i)
        aiChannelMap[i] = static_cast<int32_t>(i);
}

clASIOEngine::~clASIOEngine()
{
    // An exception that left the destructor would end the process, so each step that may throw has
    // its own try block.
    try
    {
        Stop();
    }
    catch (...)
    {
        // A destructor reports nothing further; Stop logs its own failures.
    }
    // Called here as well as in Uninitialize: that one calls Stop first, and if Stop throws again
    // it never reaches its own release.
    ReleaseDriver();
    vecDriverNames.clear();
    try
    {
        clASIOEngine::Uninitialize();
    }
    catch (...)
    {
    }
    FreeStreamBuffers();
    // The driver is gone, so no callback can reach this engine any more.
    clASIODriverList::ClearCurrentEngine(this);
}

void clASIOEngine::ReportError(const char* pszWhere, const char* pszWhat)
{
    WinReportError(strLogPrefix, pszWhere, pszWhat);
}

// Has no work to do: samples move in the driver's callbacks, not in a thread of the engine.
uint32_t clASIOEngine::Execute(void*)
{
    return 0;
}

// May be called repeatedly; the flag turns further calls into no-ops, which the destructor and
// Initialize rely on.
void clASIOEngine::ReleaseDriver()
{
    if (!bDriverLoaded)
        return;
    clASIODriverList::Get().Release(this);
    bDriverLoaded = false;
}

// Rebuilds the name buffers, the id list and the device map from the process's driver list. The
// names are stored in their shortened form, which clASIODriverList::Load accepts as well as the
// full one.
void clASIOEngine::DeviceLookup(int32_t iLookupDirection)
{
    strLogPrefix = iLookupDirection == iDirInput ? "ASIO input" : "ASIO output";
    clASIODriverList& List = clASIODriverList::Get();
    vecDriverNames.clear();
    if (List.Count() == 0)
        throw clXASIOEngine("clASIOEngine::DeviceLookup(): lDrvs < 0");

    for (size_t i = 0; i < List.Count(); ++i)
    {
        // The nothrow form returns null when memory runs out, so the failure is reported as an
        // engine exception instead of std::bad_alloc.
        std::unique_ptr<char[]> pName(new (std::nothrow) char[sizeDriverName]);
        if (!pName)
            throw clXASIOEngine("clASIOEngine::DeviceLookup(): malloc()");
        vecDriverNames.push_back(std::move(pName));
    }
    Log(' ', clString(" drivers: ") + Decimal(static_cast<int64_t>(List.Count())));

    for (size_t i = 0; i < List.Count(); ++i)
    {
        const std::string strShown = clASIODriverList::ShortName(List.Name(i));
        // Leaves room for the terminating zero written below.
        const size_t sizeCopy = std::min(strShown.size(), sizeDriverName - 1);
        std::memcpy(vecDriverNames[i].get(), strShown.data(), sizeCopy);
        vecDriverNames[i][sizeCopy] = '\0';
    }

    vecDeviceIds.clear();
    mapDevices.clear();
    // The empty id stands for the default device; Initialize resolves an empty name to the first
    // driver.
    mapDevices[clString()].strName = "Default";
    Log(' ', " found drivers:");
    for (size_t i = 0; i < vecDriverNames.size(); ++i)
    {
        const clString strName(vecDriverNames[i].get());
        vecDeviceIds.push_back(strName);
        stDeviceDesc Desc;
        Desc.strName = strName;
        // emplace keeps an existing entry, so drivers whose shortened names are equal share one
        // map entry, while vecDeviceIds lists each of them.
        mapDevices.emplace(strName, Desc);
        Log(' ', clString("\t'") + strName + "' (" + Decimal(static_cast<int64_t>(i)) + ")");
    }
}

void clASIOEngine::Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod,
                              int32_t iDir, const clXmlElement* pSettingsElement)
{
    Uninitialize();
    strLogPrefix = iDir == iDirInput ? "ASIO input" : "ASIO output";
    clAudioEngine::Initialize(strDeviceName, uChannels, uPeriod, iDir, pSettingsElement);

    if (ucDualWire != 0)
    {
        Log('#', " dual wire not supported for ASIO");
        ucDualWire = 0;
        SetChannels(uStreamChannels);
    }

    if (vecDriverNames.empty())
        DeviceLookup(iDir);

    iPeriod = static_cast<int32_t>(uPeriodTime);
    clString strRequested = strDeviceName;
    ReleaseDriver();
    for (size_t i = 0; i < aiChannelMap.size(); ++i)
        aiChannelMap[i] = static_cast<int32_t>(i);
    iChannelOffset = 0;
    bUseMap = false;
    bPCMCapable = false;
    bDSDCapable = false;
    iDSDDivider = 8;
    if (strRequested.Length() == 0)
        strRequested = vecDriverNames.front().get();

    if (upSettings)
    {
        const clXmlElement& Settings = *upSettings;
        const clString* pValue = nullptr;
        if (Settings.GetAttribute("device", pValue) && pValue->Length() != 0)
            strRequested = *pValue;
        if (Settings.GetAttribute("channel_offset", pValue) && pValue->Length() != 0)
        {
            iChannelOffset = pValue->ToInt();
            // An offset below the first channel would address buffers the driver never made.
            if (iChannelOffset < 0)
                throw clXASIOEngine("clASIOEngine::InitAudioBase(): channel_offset < 0");
        }
        if (Settings.GetAttribute("use_map", pValue) && pValue->ToInt() != 0)
            bUseMap = true;
        if (Settings.GetAttribute("pdm_div", pValue))
        {
            iDSDDivider = pValue->ToInt();
            if (iDSDDivider != 1 && iDSDDivider != 8)
            {
                iDSDDivider = 8;
                Log('#', " clASIOEngine::InitAudioBase(): invalid value for pdm_div");
            }
        }
        for (const auto& pChild : Settings.GetChildren())
        {
            const clString* pSrc = nullptr;
            const clString* pDst = nullptr;
            if (pChild->GetName() != "channel" || !pChild->GetAttribute("src", pSrc) ||
                !pChild->GetAttribute("dst", pDst))
                continue;
            const int32_t iSrc = pSrc->ToInt();
            const int32_t iDst = pDst->ToInt();
            if (iSrc >= 0 && iSrc < static_cast<int32_t>(sizeChannelMap))
                aiChannelMap[static_cast<size_t>(iSrc)] = iDst;
        }
        if (Settings.GetAttribute("period_time", pValue))
        {
            iPeriod = pValue->ToInt();
            Log(' ', " period time set");
        }
        else
            Log(' ', " period time not set, using default");
    }
    else if (const char* pszDivider = std::getenv("ASIO_SDMDIV"); pszDivider != nullptr)
    {
        iDSDDivider = clString(pszDivider).ToInt();
        if (iDSDDivider != 1 && iDSDDivider != 8)
        {
            iDSDDivider = 8;
            Log('#', " clASIOEngine::InitAudioBase(): invalid value for ASIO_SDMDIV");
        }
    }

    std::string strLoaded;
    switch (clASIODriverList::Get().Load(this, strRequested.c_str(), strLoaded))
    {
    case clASIODriverList::eLoad::Busy:
        ReportError("win\\ASIOEngine", "AsioDrivers::loadDriver(): driver in use");
        throw clXASIOEngine("clASIOEngine::InitAudioBase(): AsioDrivers::loadDriver(): driver in use");
    case clASIODriverList::eLoad::Failed:
        ReportError("win\\ASIOEngine", "AsioDrivers::loadDriver()");
        throw clXASIOEngine("clASIOEngine::InitAudioBase(): AsioDrivers::loadDriver()");
    case clASIODriverList::eLoad::Loaded:
        break;
    }
    bDriverLoaded = true;
    g_Log.Write(' ', clString("Loaded ASIO driver: ") + strLoaded.c_str());
    strInfo1 = strLoaded.c_str();

    DriverInfo = ASIODriverInfo{};
    DriverInfo.asioVersion = 2;
    DriverInfo.driverVersion = 0;
    std::strcpy(DriverInfo.name, "No ASIO Driver");
    // A console process has no window of its own: the platform hands over a hidden one, or none.
    DriverInfo.sysRef = clASIODriverList::Get().SystemReference();
    const ASIOError eInit = ASIOInit(&DriverInfo);
    if (eInit != ASE_OK)
    {
        DriverInfo.errorMessage[sizeof(DriverInfo.errorMessage) - 1] = '\0';
        const clString strMessage(DriverInfo.errorMessage);
        ReleaseDriver();
        throw clXASIOEngine(clString("clASIOEngine::InitAudioBase(): ASIOInit(): (") + Decimal(eInit) + ") " +
                            strMessage);
    }

    ASIOIoFormat Format{};
    Format.FormatType = kASIODSDFormat;
    if (ASIOFuture(kAsioCanDoIoFormat, &Format) == ASE_SUCCESS)
    {
        bDSDCapable = true;
        Log(' ', " device supports DSD");
        Format = ASIOIoFormat{};
        Format.FormatType = kASIOPCMFormat;
        bPCMCapable = ASIOFuture(kAsioCanDoIoFormat, &Format) == ASE_SUCCESS;
        if (bPCMCapable)
            Log(' ', " device supports PCM");
    }
    Format = ASIOIoFormat{};
    if (ASIOFuture(kAsioGetIoFormat, &Format) == ASE_SUCCESS)
    {
        bSDM = Format.FormatType == kASIODSDFormat;
        if (bSDM)
            Log(' ', " default format is DSD");
        else
        {
            Log(' ', " default format is PCM");
            bPCMCapable = true;
        }
    }
    DiscoverRates();
}

void clASIOEngine::Uninitialize()
{
    // The stream has to end while its driver is still loaded, so Stop comes before the release.
    Stop();
    ReleaseDriver();
    vecDriverNames.clear();
    clAudioEngine::Uninitialize();
}

// Returns whether the driver accepted the format. It does not test bDriverLoaded; the callers do.
bool clASIOEngine::SetIoFormat(ASIOIoFormatType FormatType)
{
    ASIOIoFormat Format{};
    Format.FormatType = FormatType;
    return ASIOFuture(kAsioSetIoFormat, &Format) == ASE_SUCCESS;
}

// Fills vecPCMRates for the current mode, then reads the channels. In one-bit mode the list holds
// one-bit rates, even when the driver itself runs at a PCM rate.
void clASIOEngine::DiscoverRates()
{
    if (bDriverLoaded)
    {
        vecPCMRates.clear();
        Log(' ', " rates available:");
        // uCandidate is the rate the driver is asked for, uScaled the one-bit rate it stands for.
        auto Accept = [&](uint32_t uCandidate, uint32_t uScaled)
        {
            if (ASIOCanSampleRate(static_cast<ASIOSampleRate>(uCandidate)) != ASE_OK)
                return;
            // One-bit rates must reach 2 MHz and, unless bAnyDSD is set, be multiples of 44100.
            // When packed in PCM, 176400 stands for 2822400 and is kept, 192000 stands for 3072000
            // and needs bAnyDSD, and 88200 stands for 1411200 and is left out.
            if (!bSDM)
                vecPCMRates.push_back(uCandidate);
            else if (uScaled >= 2000000 && (uScaled % 44100 == 0 || bAnyDSD))
                vecPCMRates.push_back(uScaled);
            // Logs what the driver accepts, including rates the filter above left out.
            Log(' ', clString("\t") + Decimal(uCandidate));
        };
        if (bSDM && iPackSDM != 1)
        {
            for (uint32_t uRate : g_aASIODSDRates)
                Accept(uRate, uRate);
        }
        else
        {
            // DSD carried in PCM runs the driver at a 16th of the one-bit rate.
            const uint32_t uScale = bSDM ? 16 : 1;
            for (uint32_t uRate : g_aWinPCMRates)
                Accept(uRate, uRate * uScale);
        }
        // An empty list is only logged; the channels are still read.
        if (vecPCMRates.empty())
            Log('!', " no sampling rates available");
    }
    // Runs without a driver too, and then throws.
    DiscoverChannels("clASIOEngine::DiscoverChannels()");
}

void clASIOEngine::DiscoverChannels(const char* pszWhere)
{
    long iInputs = 0;
    long iOutputs = 0;
    if (!bDriverLoaded || ASIOGetChannels(&iInputs, &iOutputs) != ASE_OK)
        throw clXASIOEngine(clString(pszWhere) + ": ASIOGetChannels()");
    iInputChannels = iInputs;
    iOutputChannels = iOutputs;
    Log(' ', clString(" channels: ") + Decimal(iInputs) + " in / " + Decimal(iOutputs) + " out");

    const int32_t iCount = iDirection == iDirInput ? iInputs : iOutputs;
    vecChannelInfos.assign(static_cast<size_t>(std::max(iCount, 0)), ASIOChannelInfo{});
    // The descriptions are those of the driver's channels now, not a history of every read.
    vecChannelDesc.clear();
    for (int32_t i = 0; i < iCount; ++i)
    {
        ASIOChannelInfo& Info = vecChannelInfos[static_cast<size_t>(i)];
        Info.channel = i;
        Info.isInput = iDirection == iDirInput ? ASIOTrue : ASIOFalse;
        if (ASIOGetChannelInfo(&Info) != ASE_OK)
            throw clXASIOEngine(clString(pszWhere) + ": ASIOGetChannelInfo()");
        Info.name[sizeof(Info.name) - 1] = '\0';
        vecChannelDesc.push_back(clString(Info.name));
        if (i == 0)
            Log(' ', " channel map:");
        Log(' ', clString("\t") + Decimal(i) + ": " + Info.name);
        if (i != 0)
            continue;
        if (!bSDM || iPackSDM == 1)
        {
            if (const uint32_t uBits = PCMDeviceBits(Info.type); uBits != 0)
                uDeviceBits = uBits;
            Log(' ', clString(" SampleFormat ") + Decimal(Info.type) + ", " + Decimal(uDeviceBits) + "-bit");
        }
        else
        {
            const char* pszName = "unknown";
            switch (Info.type)
            {
            case ASIOSTDSDInt8NER8:
                uDeviceBits = 8;
                pszName = "NER8";
                break;
            case ASIOSTDSDInt8MSB1:
                uDeviceBits = 1;
                pszName = "MSB1";
                break;
            case ASIOSTDSDInt8LSB1:
                uDeviceBits = 1;
                pszName = "LSB1";
                break;
            default:
                break;
            }
            Log(' ', clString(" DSD format ") + pszName);
        }
    }
}

uint32_t clASIOEngine::PCMChannelBits()
{
    // The device bits were read in DSD, where the channels have one-bit types.
    ASIOChannelInfo Info{};
    Info.channel = 0;
    Info.isInput = iDirection == iDirInput ? ASIOTrue : ASIOFalse;
    if (ASIOGetChannelInfo(&Info) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::DiscoverFormats(): ASIOGetChannelInfo()");
    const uint32_t uBits = PCMDeviceBits(Info.type);
    return uBits != 0 ? uBits : uDeviceBits;
}

void clASIOEngine::DiscoverFormats()
{
    if (!bDriverLoaded)
        return;
    vecFormats.clear();
    auto PCMLoop = [&](uint32_t uBits)
    {
        for (uint32_t uRate : g_aWinPCMRates)
        {
            if (ASIOCanSampleRate(static_cast<ASIOSampleRate>(uRate)) != ASE_OK)
                continue;
            vecFormats.push_back(stFormat{false, uRate, uBits, uStreamChannels});
            Log(' ', clString("\t") + Decimal(uRate) + "/" + Decimal(uBits) + "/" + Decimal(uStreamChannels));
        }
    };

    Log(' ', " PCM formats available:");
    if (SetIoFormat(kASIOPCMFormat))
        PCMLoop(bSDM && iPackSDM != 1 ? PCMChannelBits() : uDeviceBits);
    Log(' ', " DSD formats available:");
    if (SetIoFormat(kASIODSDFormat))
    {
        for (uint32_t uRate : g_aASIODSDRates)
        {
            if (ASIOCanSampleRate(static_cast<ASIOSampleRate>(uRate)) != ASE_OK)
                continue;
            vecFormats.push_back(stFormat{true, uRate, 1, uStreamChannels});
            Log(' ', clString("\t") + Decimal(uRate) + "/1/" + Decimal(uStreamChannels));
        }
    }
    // Back to the format the engine is in: a driver that started in DSD stays there, so that the
    // engine's mode and the driver's agree.
    SetIoFormat(bSDM && iPackSDM != 1 ? kASIODSDFormat : kASIOPCMFormat);

    if (vecFormats.empty())
    {
        Log(' ', " format selector not supported, assuming PCM");
        Log(' ', " PCM formats available:");
        PCMLoop(uDeviceBits);
    }
}

bool clASIOEngine::SupportsPCM()
{
    return bPCMCapable;
}

bool clASIOEngine::CanPackSDM()
{
    return iPackSDM == 1 || bDSDCapable;
}

// Initialize admits only 8 and 1, so the last branch marks a broken invariant.
void clASIOEngine::LogDSDDivider()
{
    if (iDSDDivider == 8)
        Log(' ', " DSD buffer size is in bits");
    else if (iDSDDivider == 1)
        Log(' ', " DSD buffer size is in bytes");
    else
        Log(' ', " DSD buffer size is invalid (BUG!)");
}

// Returns the mode in effect afterwards, which is the old one when the driver refuses the switch;
// callers must use the result, not their request.
bool clASIOEngine::SetSDM(bool bNewSDM)
{
    if (bNewSDM == bSDM)
        return bSDM;
    // In packed mode the driver stays in PCM, so only the engine's flag changes.
    if (iPackSDM == 1)
        bSDM = bNewSDM;
    else if (bNewSDM)
    {
        bSDM = bDriverLoaded && SetIoFormat(kASIODSDFormat);
        Log(' ', bSDM ? " format set to DSD" : " failed to change format to DSD");
        LogDSDDivider();
    }
    else
    {
        // Negated, because a refused switch to PCM leaves the driver in DSD.
        bSDM = !(bDriverLoaded && SetIoFormat(kASIOPCMFormat));
        Log(' ', bSDM ? " failed to change format to PCM" : " format set to PCM");
    }
    // The usable rates and the sample type depend on the mode, so both are read again.
    DiscoverRates();
    return bSDM;
}

// A rate other than zero is set and must be accepted by the driver. Zero means taking over the
// rate the driver reports.
void clASIOEngine::SetSampleRate(uint32_t uNewRate)
{
    if (uNewRate != 0)
        clAudioEngine::SetSampleRate(uNewRate);
    // The driver gets uDeviceRate, which can differ from uNewRate, for example by a factor of 16
    // when one-bit data is packed in PCM. The base call has to come first. The result matters only
    // for a rate other than zero.
    const ASIOError eSet =
        bDriverLoaded ? ASIOSetSampleRate(static_cast<ASIOSampleRate>(uDeviceRate)) : ASE_NotPresent;
    if (uNewRate != 0)
    {
        if (eSet != ASE_OK)
            throw clXASIOEngine("clASIOEngine::SetSampleRate(): ASIOSetSampleRate()");
        DiscoverChannels("clASIOEngine::DiscoverChannels()");
        return;
    }
    ASIOSampleRate dRate = 0.0;
    if (!bDriverLoaded || ASIOGetSampleRate(&dRate) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::SetSampleRate(): ASIOGetSampleRate()");
    // The driver reports a double; the cast drops any fraction of a hertz.
    SetDeviceRate(static_cast<uint32_t>(dRate));
    DiscoverChannels("clASIOEngine::DiscoverChannels()");
}

// A stream rate already set is returned without asking the driver. Otherwise the driver's rate is
// adopted through SetDeviceRate first, so this getter can change the engine's state, and it throws
// when no driver is loaded.
uint32_t clASIOEngine::GetSampleRate()
{
    if (uStreamRate != 0)
        return uStreamRate;
    ASIOSampleRate dRate = 0.0;
    if (!bDriverLoaded || ASIOGetSampleRate(&dRate) != ASE_OK)
        throw clXASIOEngine("clASIOEngine::GetSampleRate(): ASIOGetSampleRate()");
    SetDeviceRate(static_cast<uint32_t>(dRate));
    return uStreamRate;
}
