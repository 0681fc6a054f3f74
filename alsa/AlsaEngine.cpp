// Opening a device, format discovery, the rate and mode switches, and the set-up of one stream.

#include "alsa/AlsaEngine.h"

#include "lib/LogFile.h"
#include "win/WinRates.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>

namespace
{
clString Num(uint64_t u)
{
    return clString().FromUInt(u);
}

// Containers in the order they are probed and listed: the widest integer first.
constexpr std::array<snd_pcm_format_t, 5> aPCMLittle = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                                        SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE,
                                                        SND_PCM_FORMAT_FLOAT_LE};
// Same order as the little-endian list. It matters beyond the log: vecProbes is filled in this
// order, and Candidates keeps it between equals.
constexpr std::array<snd_pcm_format_t, 5> aPCMBig = {SND_PCM_FORMAT_S32_BE, SND_PCM_FORMAT_S24_BE,
                                                     SND_PCM_FORMAT_S24_3BE, SND_PCM_FORMAT_S16_BE,
                                                     SND_PCM_FORMAT_FLOAT_BE};
constexpr std::array<snd_pcm_format_t, 5> aDSD = {SND_PCM_FORMAT_DSD_U32_BE, SND_PCM_FORMAT_DSD_U32_LE,
                                                  SND_PCM_FORMAT_DSD_U16_BE, SND_PCM_FORMAT_DSD_U16_LE,
                                                  SND_PCM_FORMAT_DSD_U8};
// DSD64 to DSD1024 of both families.
constexpr std::array<uint32_t, 10> aSDMRates = {2822400,  3072000,  5644800,  6144000,  11289600,
                                                12288000, 22579200, 24576000, 45158400, 49152000};

// PCM types that convert, resample or mix behind the application's back.
bool IsConvertingType(snd_pcm_type_t eType)
{
    // Anything not named here passes, among others SND_PCM_TYPE_HW.
    switch (eType)
    {
    case SND_PCM_TYPE_PLUG:
    case SND_PCM_TYPE_RATE:
    case SND_PCM_TYPE_LINEAR:
    case SND_PCM_TYPE_LINEAR_FLOAT:
    case SND_PCM_TYPE_ROUTE:
    case SND_PCM_TYPE_MIX:
    case SND_PCM_TYPE_DROUTE:
    case SND_PCM_TYPE_SOFTVOL:
    case SND_PCM_TYPE_DMIX:
    case SND_PCM_TYPE_DSNOOP:
        return true;
    default:
        return false;
    }
}

// Keeps the order of first appearance; the linear search is enough for these short rate lists.
void AddOnce(std::vector<uint32_t>& vec, uint32_t u)
{
    if (std::find(vec.begin(), vec.end(), u) == vec.end())
        vec.push_back(u);
}

// Owns one parameter block, so that the many early returns in TryFormat and SetupStream cannot
// leak it. Copying is deleted because two owners would free the same block. The block describes
// nothing until snd_pcm_hw_params_any has filled it.
struct stHwParams
{
    stHwParams() { Alsa().snd_pcm_hw_params_malloc(&p); }
    ~stHwParams() { Alsa().snd_pcm_hw_params_free(p); }
    stHwParams(const stHwParams&) = delete;
    stHwParams& operator=(const stHwParams&) = delete;
    snd_pcm_hw_params_t* p = nullptr;
};

// The same ownership for software parameters, which SetupStream fills from the PCM's current ones.
struct stSwParams
{
    stSwParams() { Alsa().snd_pcm_sw_params_malloc(&p); }
    ~stSwParams() { Alsa().snd_pcm_sw_params_free(p); }
    stSwParams(const stSwParams&) = delete;
    stSwParams& operator=(const stSwParams&) = delete;
    snd_pcm_sw_params_t* p = nullptr;
};

// DoP carries 24 bits in an integer container.
bool CarriesDoP(const stAlsaContainer& C)
{
    // DoP puts 16 DSD bits and an 8-bit marker into each sample, so 16-bit containers are too
    // narrow. Floats are left out, as the payload must arrive as an integer bit pattern.
    return !C.bDSD && !C.bFloat && C.uBits >= 24;
}
} // namespace

clXAlsaEngine::clXAlsaEngine(const clString& strCall, int iError)
    : clException(strCall + ": " + Alsa().snd_strerror(iError))
{
}

clXAlsaEngine::~clXAlsaEngine() = default;

clAlsaEngine::clAlsaEngine() = default;

clAlsaEngine::~clAlsaEngine()
{
    try
    {
        Uninitialize();
    }
    catch (...)
    {
        // Nothing can be reported from a destructor; the handle is closed all the same.
    }
    // Also reached after an exception above. A second close does nothing, since the pointer is
    // then already empty.
    CloseStream();
}

void clAlsaEngine::ReportError(const char* pszWhere, const char* pszWhat)
{
    WinReportError(strLogPrefix, pszWhere, pszWhat);
}

// The first non-empty source wins: the "device" setting, the caller's request, the environment
// variable, the first hardware PCM, and last ALSA's "default". vecHardware is filled by
// DeviceLookup, which therefore has to run before this.
clString clAlsaEngine::ResolveDevice(const clString& strRequest)
{
    const clString* pSetting = nullptr;
    if (upSettings && upSettings->GetAttribute("device", pSetting) && pSetting->Length() != 0)
        return *pSetting;
    if (strRequest.Length() != 0)
        return strRequest;
    if (const char* p = std::getenv("ORVANE_ALSA_DEVICE"); p != nullptr && *p != '\0')
        return p;
    if (!vecHardware.empty())
        return vecHardware.front();
    return "default";
}

// Opens strOpened in the current direction, so both must be set beforehand. Ownership passes to
// the caller, which lets Initialize use a short-lived handle for probing and OpenStream one that
// it keeps.
clAlsaEngine::pcm_ptr clAlsaEngine::OpenPcm(const char* pszWhere) const
{
    snd_pcm_t* p = nullptr;
    // Non-blocking: a busy hardware device would otherwise hold the open until it is free. No automatic
    // conversion either, should the name lead to a plug-in that offers one.
    const int iErr = Alsa().snd_pcm_open(
        &p, strOpened.c_str(), iDirection == iDirInput ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
        SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT |
            SND_PCM_NO_SOFTVOL);
    if (iErr < 0)
        throw clXAlsaEngine(clString(pszWhere) + "snd_pcm_open(\"" + strOpened + "\")", iErr);
    // The owner takes the handle before the type is checked, so the throw below does not leave the
    // device open.
    pcm_ptr pPcm(p);
    if (IsConvertingType(Alsa().snd_pcm_type(p)))
        throw clXAlsaEngine(clString(pszWhere) + "\"" + strOpened + "\" is a converting PCM (" +
                            Alsa().snd_pcm_type_name(Alsa().snd_pcm_type(p)) + "), not opened");
    return pPcm;
}

void clAlsaEngine::Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod,
                              int32_t iDir, const clXmlElement* pSettingsElement)
{
    // A running stream of the previous device is stopped and its probe results dropped before any
    // member is set for the new one.
    Uninitialize();
    strLogPrefix = iDir == iDirInput ? "ALSA input" : "ALSA output";
    clAudioEngine::Initialize(strDeviceName, uChannels, uPeriod, iDir, pSettingsElement);
    // Fills the device table and vecHardware, which the next two steps read.
    DeviceLookup(iDirection);
    strOpened = ResolveDevice(strDeviceName);
    // A name from the settings or the environment need not be in the table. It is still opened,
    // and shown under its own name.
    const auto It = mapDevices.find(strOpened);
    strInfo1 = It != mapDevices.end() ? It->second.strName : strOpened;
    if (It != mapDevices.end())
    {
        strInfo2 = It->second.strUsbId;
        strInfo3 = It->second.strManufacturer;
        strInfo4 = It->second.strModel;
    }
    Log(' ', clString(" open device: ") + strOpened + " (" + strInfo1 + ")");
    // Must be settled before probing, since TryFormat asks the device for exactly uDeviceChannels
    // channels.
    if (uDeviceChannels == 0)
        SetChannels(2);

    pcm_ptr pPcm = OpenPcm("clAlsaEngine::Initialize(): ");
    Log(' ', clString(" discover formats for ") + Num(uDeviceChannels) + " channels");
    ProbeFormats(pPcm.get());
    // The probing handle is given up here; OpenStream opens the device anew, and a hardware PCM
    // may refuse a second opener.
    pPcm.reset();

    // Native DSD where the device has it; DoP otherwise, unless the settings forbid packing.
    const clString* pPack = nullptr;
    // Only the presence of the attribute counts here, not its value: once the setting exists, DoP
    // is not switched on automatically.
    const bool bPackSetting = upSettings && upSettings->GetAttribute("pack_sdm", pPack);
    if (bNativeDSD)
        iPackSDM = 0;
    else if (iDirection == iDirOutput && !bPackSetting && !vecAlsaSDMRates.empty())
        iPackSDM = 1;
    // With neither native DSD nor DoP there is no way to carry SDM. The emptied list is what makes
    // SetSDM refuse the mode later.
    if (!bNativeDSD && iPackSDM != 1)
        vecAlsaSDMRates.clear();
    // Capture lists its DoP rates through the connection; playback offers them itself.
    if (!bNativeDSD && iDirection == iDirOutput)
        for (const uint32_t uRate : vecAlsaSDMRates)
            vecFormats.push_back(stFormat{true, uRate, 1, uStreamChannels});

    // vecPCMRates is the list for the mode in force and starts out with the PCM rates; SetSDM
    // exchanges it.
    vecPCMRates = vecAlsaPCMRates;
    if (vecAlsaPCMRates.empty() && vecAlsaSDMRates.empty())
        ReportError("clAlsaEngine::Initialize", "No rates available!");
    Log(' ', " format discovery complete");
}

bool clAlsaEngine::TryFormat(snd_pcm_t* pPcm, const stAlsaContainer& C, uint32_t uRate)
{
    stHwParams Hw;
    // Each attempt starts from the device's full configuration space, so nothing chosen for an
    // earlier format narrows this one.
    if (Alsa().snd_pcm_hw_params_any(pPcm, Hw.p) < 0)
        return false;
    // With resampling off, set_rate below succeeds only for rates the device itself runs at.
    Alsa().snd_pcm_hw_params_set_rate_resample(pPcm, Hw.p, 0);
    // Memory-mapped access is tried first and read/write second, the same order as in SetupStream,
    // so that a probe tests what a stream will use.
    if (Alsa().snd_pcm_hw_params_set_access(pPcm, Hw.p, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0 &&
        Alsa().snd_pcm_hw_params_set_access(pPcm, Hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return false;
    if (Alsa().snd_pcm_hw_params_set_format(pPcm, Hw.p, C.eFormat) < 0 ||
        Alsa().snd_pcm_hw_params_set_channels(pPcm, Hw.p, uDeviceChannels) < 0 ||
        Alsa().snd_pcm_hw_params_set_rate(pPcm, Hw.p, uRate, 0) < 0)
        return false;
    // Devices have rules the constraints do not show: only the full set-up tells.
    const bool bAccepted = Alsa().snd_pcm_hw_params(pPcm, Hw.p) == 0;
    // Releases the accepted set-up; the same handle goes on to the next format and rate.
    Alsa().snd_pcm_hw_free(pPcm);
    return bAccepted;
}

// Records each accepted pair of container and rate in vecProbes, from which Candidates later
// chooses, and derives from them the rate lists and the formats shown to the host. Everything is
// cleared first, so a repeated probe does not add to old results.
void clAlsaEngine::ProbeFormats(snd_pcm_t* pPcm)
{
    vecFormats.clear();
    vecPCMRates.clear();
    vecProbes.clear();
    vecAlsaPCMRates.clear();
    vecAlsaSDMRates.clear();
    bNativeDSD = false;
    uDeviceBits = 0;
    Log(' ', " formats available:");

    stHwParams Any;
    Alsa().snd_pcm_hw_params_any(pPcm, Any.p);
    // One byte order is enough: the big-endian list is used only if the device takes none of the
    // little-endian formats.
    bool bLittle = false;
    for (const snd_pcm_format_t e : aPCMLittle)
        bLittle = bLittle || Alsa().snd_pcm_hw_params_test_format(pPcm, Any.p, e) == 0;
    for (const snd_pcm_format_t e : bLittle ? aPCMLittle : aPCMBig)
    {
        const stAlsaContainer C = AlsaContainer(e);
        if (Alsa().snd_pcm_hw_params_test_format(pPcm, Any.p, e) < 0)
            continue;
        for (const uint32_t uRate : g_aWinPCMRates)
        {
            if (!TryFormat(pPcm, C, uRate))
                continue;
            // With dual wire the stream runs faster than the device: a shift of 1 makes a device
            // rate of 96000 a stream rate of 192000.
            const uint32_t uStream = uRate << ucDualWire;
            vecProbes.push_back(stProbe{C, uRate, uStream});
            AddOnce(vecAlsaPCMRates, uStream);
            uDeviceBits = std::max<uint32_t>(uDeviceBits, C.uBits);
            // DoP carries 16 DSD bits per sample and channel, so 176400 gives 176400 * 16 =
            // 2822400, which is DSD64, while 88200 stays below the limit. Rates outside the 44100
            // family count only with bAnyDSD.
            if (CarriesDoP(C) && uStream >= 125000 && (uStream % 44100 == 0 || bAnyDSD))
                AddOnce(vecAlsaSDMRates, uStream * 16);
            Log(' ', clString("\t") + Num(uStream) + "/" + Num(C.uBits) + " (" +
                         Alsa().snd_pcm_format_name(e) + ")");
            // Listed once per rate and bit depth: S24_LE and S24_3LE at 96000 make one entry in
            // vecFormats but two in vecProbes, as the choice between them is made when a stream is
            // opened.
            const bool bListed =
                std::any_of(vecFormats.begin(), vecFormats.end(),
                            [&](const stFormat& F) { return F.uRate == uStream && F.uBits == C.uBits; });
            if (!bListed)
                vecFormats.push_back(stFormat{false, uStream, C.uBits, uStreamChannels});
        }
    }

    std::vector<uint32_t> vecNative;
    for (const snd_pcm_format_t e : aDSD)
    {
        const stAlsaContainer C = AlsaContainer(e);
        if (Alsa().snd_pcm_hw_params_test_format(pPcm, Any.p, e) < 0)
            continue;
        for (const uint32_t uSDM : aSDMRates)
        {
            if (uSDM % 44100 != 0 && !bAnyDSD)
                continue;
            // A device frame holds 8 * uBytes DSD bits per channel: 2822400 runs at 88200 frames
            // per second in 32-bit words and at 352800 in single bytes. The probe stores both
            // rates, because the stream is asked for by the SDM rate.
            const uint32_t uRate = uSDM / (8u * C.uBytes);
            if (!TryFormat(pPcm, C, uRate))
                continue;
            vecProbes.push_back(stProbe{C, uRate, uSDM});
            Log(' ', clString("\t") + Num(uSDM) + "/1 (" + Alsa().snd_pcm_format_name(e) + " at " +
                         Num(uRate) + ")");
            AddOnce(vecNative, uSDM);
        }
    }
    // Native DSD replaces the DoP rates collected above. Sorting is needed because the rates come
    // in word size by word size.
    if (!vecNative.empty())
    {
        bNativeDSD = true;
        std::sort(vecNative.begin(), vecNative.end());
        vecAlsaSDMRates = vecNative;
        for (const uint32_t uSDM : vecNative)
            vecFormats.push_back(stFormat{true, uSDM, 1, uStreamChannels});
    }
}

void clAlsaEngine::Uninitialize()
{
    // Stop comes before the close, since a running stream still uses the handle and the buffers.
    Stop();
    CloseStream();
    vecProbes.clear();
    vecAlsaPCMRates.clear();
    vecAlsaSDMRates.clear();
    bNativeDSD = false;
    uDeviceBits = 0;
    clAudioEngine::Uninitialize();
}

bool clAlsaEngine::CanPackSDM()
{
    // A device with native DSD can take SDM although Initialize has set iPackSDM to 0 for it.
    return bNativeDSD || clAudioEngine::CanPackSDM();
}

bool clAlsaEngine::SetSDM(bool bNewSDM)
{
    // A refusal leaves the mode as it is. The return value is the mode in force, so a caller
    // learns of the refusal only by comparing.
    if (bNewSDM && vecAlsaSDMRates.empty())
        return bSDM;
    // The list of offered rates is exchanged only on a real change of mode.
    if (bNewSDM != bSDM)
        vecPCMRates = bNewSDM ? vecAlsaSDMRates : vecAlsaPCMRates;
    bSDM = bNewSDM;
    return bSDM;
}

void clAlsaEngine::SetSampleRate(uint32_t uNewRate)
{
    clAudioEngine::SetSampleRate(uNewRate);
    // Native DSD needs no PCM bit depth, so uDeviceBits is left alone.
    if (bSDM && iPackSDM != 1)
        return;
    // Takes the widest PCM container the device accepted at this rate, as a device may offer fewer
    // bits at its higher rates. If no probe matches, the previous value stays.
    uint32_t uBits = 0;
    for (const stProbe& P : vecProbes)
        if (!P.Container.bDSD && P.uDeviceRate == uDeviceRate)
            uBits = std::max<uint32_t>(uBits, P.Container.uBits);
    if (uBits != 0)
        uDeviceBits = uBits;
}

// Filters the probes down to those that can carry the current stream and sorts them best first. It
// depends on the mode, rate and bit depth already being set, and OpenStream tries the result from
// front to back.
std::vector<clAlsaEngine::stProbe> clAlsaEngine::Candidates() const
{
    std::vector<stProbe> vec;
    const bool bNative = bSDM && iPackSDM != 1;
    for (const stProbe& P : vecProbes)
    {
        // Native DSD is matched by stream rate, since its device rate varies with the word size.
        // PCM and DoP are matched by device rate, and DoP also needs a container with 24 integer
        // bits.
        if (bNative ? P.Container.bDSD && P.uStreamRate == uStreamRate
                    : !P.Container.bDSD && P.uDeviceRate == uDeviceRate && (!bSDM || CarriesDoP(P.Container)))
            vec.push_back(P);
    }
    // The smallest container that keeps every bit of the stream first, integers before floats; then the
    // wider ones; a narrower container, which drops low bits, only when nothing else is there.
    const uint32_t uWanted = bSDM ? 24 : (uDACBits != 0 ? uDACBits : 32);
    // Tuples compare from left to right and the smallest wins. For 24 wanted bits the order is
    // S24_3LE, S24_LE, FLOAT_LE, S32_LE, S16_LE. The minus sign turns the order round among
    // containers that are too narrow, so the widest of them leads.
    auto Rank = [uWanted](const stProbe& P)
    {
        const stAlsaContainer& C = P.Container;
        const bool bKeeps = C.uBits >= uWanted;
        return std::make_tuple(bKeeps ? 0 : 1, bKeeps ? int(C.uBits) : -int(C.uBits), C.bFloat ? 1 : 0,
                               int(C.uBytes));
    };
    // Stable, so that equal ranks keep the order of probing: of two DSD formats with the same word
    // size, the big-endian one stays first.
    std::stable_sort(vec.begin(), vec.end(),
                     [&](const stProbe& a, const stProbe& b) { return Rank(a) < Rank(b); });
    return vec;
}

void clAlsaEngine::Configure(const stFormat& Format, double dSeconds)
{
    // The device of a previous stream is closed before the queues are resized.
    Stop();
    // The mode comes before the rate because SetSampleRate reads bSDM, and OpenStream comes last
    // because Candidates reads what all these calls have set.
    SetSDM(Format.bSDM);
    SetChannels(Format.uChannels);
    SetSampleRate(Format.uRate);
    SetBits(Format.uBits);
    SetBufferTime(dSeconds);
    OpenStream();
    // Only capture is started here; for playback this method ends with the stream opened.
    if (iDirection == iDirInput)
        Start();
}

// Returns 0 or ALSA's negative error. A failure can leave the PCM partly configured, which the
// caller clears before trying the next candidate. The period and buffer sizes are stored in
// members, so they are valid only after a success.
int clAlsaEngine::SetupStream(snd_pcm_t* pPcm, const stProbe& P, bool& bUseMmap)
{
    stHwParams Hw;
    int iErr = Alsa().snd_pcm_hw_params_any(pPcm, Hw.p);
    if (iErr < 0)
        return iErr;
    Alsa().snd_pcm_hw_params_set_rate_resample(pPcm, Hw.p, 0);
    // Written for each candidate, so after the loop in OpenStream it belongs to the one that
    // succeeded.
    bUseMmap = Alsa().snd_pcm_hw_params_set_access(pPcm, Hw.p, SND_PCM_ACCESS_MMAP_INTERLEAVED) == 0;
    if (!bUseMmap &&
        (iErr = Alsa().snd_pcm_hw_params_set_access(pPcm, Hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return iErr;
    if ((iErr = Alsa().snd_pcm_hw_params_set_format(pPcm, Hw.p, P.Container.eFormat)) < 0 ||
        (iErr = Alsa().snd_pcm_hw_params_set_channels(pPcm, Hw.p, uDeviceChannels)) < 0 ||
        (iErr = Alsa().snd_pcm_hw_params_set_rate(pPcm, Hw.p, P.uDeviceRate, 0)) < 0)
        return iErr;
    // About 10 ms periods, four of them, unless the host or the settings ask for another period.
    unsigned int uPeriodUs = (uPeriodTime != 0 ? uPeriodTime : 10) * 1000;
    int iDir = 0;
    // Period and count are wishes that ALSA moves to the nearest values the device offers, so
    // their results are not tested; the final hw_params call decides.
    Alsa().snd_pcm_hw_params_set_period_time_near(pPcm, Hw.p, &uPeriodUs, &iDir);
    unsigned int uPeriods = 4;
    iDir = 0;
    Alsa().snd_pcm_hw_params_set_periods_near(pPcm, Hw.p, &uPeriods, &iDir);
    if ((iErr = Alsa().snd_pcm_hw_params(pPcm, Hw.p)) < 0)
        return iErr;
    // Read back what was granted, which may differ from the wish. Granted exactly, 10 ms at 44100
    // is 441 frames a period and 1764 a buffer.
    Alsa().snd_pcm_hw_params_get_period_size(Hw.p, &uPeriodFrames, &iDir);
    Alsa().snd_pcm_hw_params_get_buffer_size(Hw.p, &uBufferFrames);

    stSwParams Sw;
    snd_pcm_sw_params_t* pSw = Sw.p;
    // The software parameters can be read only now, after the hardware set-up is installed.
    if ((iErr = Alsa().snd_pcm_sw_params_current(pPcm, pSw)) < 0)
        return iErr;
    // Playback starts once its buffer is full, so the device begins on a whole buffer of the pre-filled
    // queue; capture is started explicitly.
    Alsa().snd_pcm_sw_params_set_start_threshold(pPcm, pSw, iDirection == iDirInput ? 1 : uBufferFrames);
    // A waiting thread is woken once a whole period can be moved, not for each few frames.
    Alsa().snd_pcm_sw_params_set_avail_min(pPcm, pSw, uPeriodFrames);
    return Alsa().snd_pcm_sw_params(pPcm, pSw);
}

void clAlsaEngine::OpenStream()
{
    // The old handle goes first; a hardware device still held by it could answer the new open with
    // "busy".
    CloseStream();
    uXruns = 0;
    const std::vector<stProbe> vecCandidates = Candidates();
    // Thrown before the device is opened, so an impossible format does not touch it.
    if (vecCandidates.empty())
        throw clXAlsaEngine(clString("clAlsaEngine::Configure(): \"") + strOpened + "\" has no format for " +
                            Num(uStreamRate) + (bSDM ? " DSD" : " PCM"));
    pcm_ptr pPcm = OpenPcm("clAlsaEngine::Configure(): ");
    int iErr = 0;
    // The first candidate that sets up wins. The list is not empty here, so after the loop iErr is
    // 0 on success or the error of the last attempt.
    for (const stProbe& P : vecCandidates)
    {
        Log(' ', clString(" initialize audio device using ") + Num(P.uDeviceRate) + "/" +
                     Num(P.Container.uBits) + " (" + Alsa().snd_pcm_format_name(P.Container.eFormat) + "), " +
                     Num(uDeviceChannels) + " channels");
        iErr = SetupStream(pPcm.get(), P, bMmap);
        if (iErr == 0)
        {
            Active = P;
            break;
        }
        Log('#',
            clString(" failed (") + Alsa().snd_strerror(iErr) + "), trying another format (if available)");
        // Drops what the failed attempt may have installed, so that the next candidate starts on
        // an unconfigured PCM.
        Alsa().snd_pcm_hw_free(pPcm.get());
    }
    if (iErr != 0)
        throw clXAlsaEngine(clString("clAlsaEngine::Configure(): snd_pcm_hw_params(\"") + strOpened + "\")",
                            iErr);

    // The stream buffers are sized once per stream: the device thread never allocates.
    sizeDeviceFrameBytes = static_cast<size_t>(uDeviceChannels) * Active.Container.uBytes;
    const bool bNative = bSDM && iPackSDM != 1;
    // A native DSD device frame holds uBytes SDM bytes per channel: 882 frames of stereo in 32-bit
    // words need 882 * 4 * 2 = 7056 bytes. PCM and DoP need one 32-bit sample per device channel,
    // so 441 stereo frames take 3528 bytes.
    const size_t sizeStream = bNative ? uPeriodFrames * Active.Container.uBytes * uStreamChannels
                                      : uPeriodFrames * uDeviceChannels * sizeof(int32_t);
    StreamBuffer.SetSizeZeroed(static_cast<int64_t>(sizeStream), 64);
    StreamBuffer.LockPages();
    DeviceBuffer.SetSizeZeroed(static_cast<int64_t>(uPeriodFrames * sizeDeviceFrameBytes), 64);
    DeviceBuffer.LockPages();
    Log(' ', clString(" engine set up: ") + Num(uPeriodFrames) + " frames period, " + Num(uBufferFrames) +
                 " frames buffer, " + (bMmap ? "mmap" : "read/write") + " access");
    // The member takes the handle only when everything is ready. Any exception before this closes
    // the local handle and leaves pStream empty.
    pStream = std::move(pPcm);
}

void clAlsaEngine::CloseStream() noexcept
{
    // Does nothing when no stream is open, so it may be called repeatedly, as the destructor does.
    pStream.reset();
}
