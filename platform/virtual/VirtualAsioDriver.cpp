/*
 * Plays the part of an ASIO driver from a description: it answers the host's queries, hands out
 * double buffers and calls the host back from a clock thread. The usual order is init,
 * createBuffers, start, stop, disposeBuffers, and the calls check the state they need. On each
 * tick RunClock fires due events, fills the input half, calls the host without the lock, then
 * records the output half and advances the position. Mutex guards the stream of this object, while
 * St.Mutex guards device state such as rate, format and preferred size, which lives outside the
 * object. Where both are needed, Mutex is taken first.
 */
#include "platform/virtual/VirtualAsioDriver.h"

#include "lib/LogFile.h"
#include "platform/AudioClient.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Copies at most uSize - 1 characters and always terminates, so a 32-byte field keeps 31
// characters. uSize must be at least 1, or the subtraction wraps.
void CopyText(char* pOut, size_t uSize, const std::string& str)
{
    const size_t uLen = std::min(str.size(), uSize - 1);
    std::memcpy(pOut, str.data(), uLen);
    pOut[uLen] = '\0';
}

// Mirrors the bit order: bit i moves to bit 7 - i, so 0x06 becomes 0x60. FillInputs needs it for
// buffers whose first sample sits in the lowest bit.
uint8_t Reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Contains(const std::vector<double>& v, double d)
{
    return std::find(v.begin(), v.end(), d) != v.end();
}
} // namespace

HRESULT VirtualCreateAsioDriver(const std::shared_ptr<const clVirtualHardware>& pHw,
                                const stVirtualAsioDriver& Drv, REFIID riid, void** ppv)
{
    if (!Drv.bServerPresent)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // ASIO hosts pass the driver's own class identifier as the interface identifier, so it is
    // compared with Clsid and not with a fixed interface. Nothing is written to ppv when this
    // fails.
    if (riid != Drv.Clsid)
        return E_NOINTERFACE;
    *ppv = static_cast<IASIO*>(new clVirtualAsioDriver(pHw, Drv));
    return S_OK;
}

// Describes how one sample of a given type lies in memory. A case sets only what differs from the
// defaults of stSampleLayout; createBuffers, FillInputs and the recorder take their sizes and byte
// order from the result.
stSampleLayout clVirtualAsioDriver::LayoutOf(ASIOSampleType Type)
{
    stSampleLayout l;
    // The ASIO type numbers put the MSB types below 16 and their LSB twins 16 higher, so one
    // comparison gives the byte order.
    l.bBigEndian = Type < 16;
    switch (Type)
    {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
        l.uBytes = 2;
        l.uValidBits = 16;
        break;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
        l.uBytes = 3;
        l.uValidBits = 24;
        break;
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
        l.bFloat = true;
        break;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
        l.bFloat = true;
        l.uBytes = 8;
        break;
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
        l.bRightAligned = true;
        // The last three bits of the type number pick the width: remainder 2 gives 16 + 2 * 2 =
        // 20. Remainder 3 would give 22 by that formula, so 24 is a case of its own.
        l.uValidBits = (Type % 8) == 3 ? 24 : 16 + 2 * static_cast<unsigned>(Type % 8); // 16, 18, 20, 24
        break;
    case ASIOSTDSDInt8LSB1:
        l.uBytes = 1;
        l.OneBit = stSampleLayout::LSB1;
        l.bBigEndian = false;
        break;
    case ASIOSTDSDInt8MSB1:
        l.uBytes = 1;
        l.OneBit = stSampleLayout::MSB1;
        l.bBigEndian = false;
        break;
    case ASIOSTDSDInt8NER8:
        l.uBytes = 1;
        l.OneBit = stSampleLayout::NER8;
        l.bBigEndian = false;
        break;
    default: // Int32
        break;
    }
    return l;
}

// pHw keeps the description alive for the driver's lifetime. St refers to the state behind pState,
// so rate, format and fired events outlast this object.
clVirtualAsioDriver::clVirtualAsioDriver(std::shared_ptr<const clVirtualHardware> pHardware,
                                         const stVirtualAsioDriver& Driver)
    : pHw(std::move(pHardware)), Drv(Driver), St(*Driver.pState), dSpeed(Driver.dSpeed), Clock(Driver.dSpeed)
{
}

clVirtualAsioDriver::~clVirtualAsioDriver()
{
    // The clock thread runs a lambda that holds this, so it has to end before the members go.
    StopClock();
}

// Locks St.Mutex, as DSD and Rate do. That mutex is not recursive, so none of the three may be
// called while it is held; Check and TypeOf call them and fall under the same rule.
bool clVirtualAsioDriver::Vanished() const
{
    std::lock_guard<std::mutex> Lock(St.Mutex);
    return St.bVanished;
}

bool clVirtualAsioDriver::DSD() const
{
    std::lock_guard<std::mutex> Lock(St.Mutex);
    return St.bDSD;
}

double clVirtualAsioDriver::Rate() const
{
    std::lock_guard<std::mutex> Lock(St.Mutex);
    return St.dRate;
}

ASIOSampleType clVirtualAsioDriver::TypeOf(const stVirtualAsioChannel& Ch) const
{
    return DSD() ? Ch.iDsdType : Ch.iType;
}

// Common gate of the host calls. A fault set in the description for the named call wins over the
// real state, so it shows even before init. After that, a vanished device or a missing init gives
// ASE_NotPresent. Callers hold Mutex, since bInit is read here.
ASIOError clVirtualAsioDriver::Check(const char* pszCall, bool bNeedInit) const
{
    if (const int32_t e = Drv.Fault(pszCall); e != 0)
        return e;
    if (Vanished() || (bNeedInit && !bInit))
        return ASE_NotPresent;
    return ASE_OK;
}

// On failure the reason is left in strError, where the host can fetch it with getErrorMessage;
// success clears it.
ASIOBool clVirtualAsioDriver::init(void* sysHandle)
{
    (void)sysHandle;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Vanished())
    {
        strError = "device not present";
        return ASIOFalse;
    }
    if (Drv.bInitFails)
    {
        strError = Drv.strInitError;
        return ASIOFalse;
    }
    strError.clear();
    bInit = true;
    return ASIOTrue;
}

void clVirtualAsioDriver::getDriverName(char* name)
{
    if (name != nullptr)
        CopyText(name, 32, Drv.strDriverName);
}

long clVirtualAsioDriver::getDriverVersion()
{
    return Drv.iVersion;
}

void clVirtualAsioDriver::getErrorMessage(char* string)
{
    if (string == nullptr)
        return;
    std::lock_guard<std::mutex> Lock(Mutex);
    // The text is cut to 123 characters plus the terminator.
    CopyText(string, 124, strError);
}

ASIOError clVirtualAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    if (numInputChannels == nullptr || numOutputChannels == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetChannels", true); e != ASE_OK)
        return e;
    *numInputChannels = Drv.ChannelCount(true);
    *numOutputChannels = Drv.ChannelCount(false);
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetLatencies", true); e != ASE_OK)
        return e;
    *inputLatency = Drv.iInputLatency;
    *outputLatency = Drv.iOutputLatency;
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                             long* granularity)
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetBufferSize", true); e != ASE_OK)
        return e;
    *minSize = Drv.iBufferMin;
    *maxSize = Drv.iBufferMax;
    {
        // The preferred size is shared state, not a constant of the description: RunClock changes
        // it when the host accepts a buffer size message.
        std::lock_guard<std::mutex> StateLock(St.Mutex);
        *preferredSize = St.iPreferred;
    }
    *granularity = Drv.iGranularity;
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOCanSampleRate", true); e != ASE_OK)
        return e;
    // The rate list depends on the current format, so the same rate can be accepted in PCM and
    // refused after a switch to DSD.
    return Contains(DSD() ? Drv.DsdRates : Drv.PcmRates, sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError clVirtualAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (sampleRate == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetSampleRate", true); e != ASE_OK)
        return e;
    *sampleRate = Rate();
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOSetSampleRate", true); e != ASE_OK)
        return e;
    // In ASIO a rate of 0 asks for external sync. It succeeds only if the description has an
    // external clock, and the stored rate stays as it was.
    if (sampleRate == 0.0)
        return Drv.bExternalClock ? ASE_OK : ASE_NoClock;
    if (!Contains(DSD() ? Drv.DsdRates : Drv.PcmRates, sampleRate))
        return ASE_NoClock;
    // Taken only after DSD() has been called, because DSD() locks the same mutex. A running clock
    // reads the rate again for its next period, so no restart is needed.
    std::lock_guard<std::mutex> StateLock(St.Mutex);
    St.dRate = sampleRate;
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    if (clocks == nullptr || numSources == nullptr || *numSources < 1)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetClockSources", true); e != ASE_OK)
        return e;
    // One source is reported, however many the array could hold. Its index stays 0 from the
    // memset, which is the one reference setClockSource accepts.
    std::memset(clocks, 0, sizeof(*clocks));
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    CopyText(clocks->name, sizeof(clocks->name), "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::setClockSource(long reference)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOSetClockSource", true); e != ASE_OK)
        return e;
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

// The position counts finished halves only, since RunClock adds a half after its callback
// returned. With halves of 256 samples, a call from inside the third callback gives 512. The time
// stamp is taken at the moment of the call.
ASIOError clVirtualAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (sPos == nullptr || tStamp == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetSamplePosition", true); e != ASE_OK)
        return e;
    if (!bRunning)
        return ASE_SPNotAdvancing;
    *sPos = AsioHalves<ASIOSamples>(uPosition);
    *tStamp = AsioHalves<ASIOTimeStamp>(static_cast<uint64_t>(NowNs()));
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (info == nullptr)
        return ASE_InvalidParameter;
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOGetChannelInfo", true); e != ASE_OK)
        return e;
    // isInput and channel are the host's question; the remaining fields are the answer.
    const bool bInput = info->isInput != ASIOFalse;
    const stVirtualAsioChannel* pCh = Drv.Channel(bInput, info->channel);
    if (pCh == nullptr)
        return ASE_InvalidParameter;
    info->isActive =
        std::any_of(Buffers.begin(), Buffers.end(),
                    [&](const stBuffer& b) { return b.bInput == bInput && b.iChannel == info->channel; })
            ? ASIOTrue
            : ASIOFalse;
    info->channelGroup = 0;
    // The type follows the current format, so a host has to ask again after switching between PCM
    // and DSD.
    info->type = TypeOf(*pCh);
    CopyText(info->name, sizeof(info->name), pCh->strName);
    return ASE_OK;
}

// Applies the size rule of the description. Minimum and maximum bound every case; the sign of
// iGranularity then chooses the rule.
bool clVirtualAsioDriver::SizeAllowed(int32_t iSize) const
{
    if (iSize < Drv.iBufferMin || iSize > Drv.iBufferMax)
        return false;
    int32_t iPreferred;
    {
        std::lock_guard<std::mutex> StateLock(St.Mutex);
        iPreferred = St.iPreferred;
    }
    // Negative granularity means powers of two: 256 & 255 is 0 and passes, 192 & 191 is 128 and is
    // refused unless 192 is one of the limits.
    if (Drv.iGranularity < 0)
        return (iSize & (iSize - 1)) == 0 || iSize == Drv.iBufferMin || iSize == Drv.iBufferMax;
    if (Drv.iGranularity == 0)
        return iSize == Drv.iBufferMin || iSize == iPreferred || iSize == Drv.iBufferMax;
    // With a granularity of 16, a size of 208 passes and 200 leaves 8 and is refused.
    return iSize % Drv.iGranularity == 0;
}

// Prepares the recording of one stream, or leaves pRecorder empty, which makes RecordOutputs do
// nothing. It reads Buffers and OutputBuffer, so createBuffers has to fill both first.
void clVirtualAsioDriver::OpenRecorder(uint32_t uStream)
{
    pRecorder.reset();
    RecordScratch.clear();
    if (Drv.Record.strFile.empty())
        return;
    const int32_t iOutputs = Drv.ChannelCount(false);
    // Without a single opened output there is nothing to record, so no recorder is made.
    if (iOutputs == 0 || std::all_of(OutputBuffer.begin(), OutputBuffer.end(), [](int i) { return i < 0; }))
        return;
    const stVirtualAsioChannel* pFirst = Drv.Channel(false, 0);
    // One file has one sample format, and output 0 decides it, even if the host opened other
    // outputs only.
    const stSampleLayout l = LayoutOf(TypeOf(*pFirst));
    std::vector<uint8_t> Fmt;
    // Fmt stays empty for raw recordings and one-bit data.
    if (!Drv.Record.bRaw && l.OneBit == stSampleLayout::NotOneBit)
    {
        const unsigned uBits = l.uBytes * 8;
        // Right-aligned containers are stored as the driver holds them, so all their bits count.
        const unsigned uValid = l.bRightAligned ? uBits : l.uValidBits;
        const bool bExt = iOutputs > 2 || uValid != uBits;
        const uint16_t uTag =
            bExt ? WAVE_FORMAT_EXTENSIBLE : (l.bFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
        // One mask bit per output: 2 outputs give 3, 6 give 63. From 32 outputs on, the shift
        // would be undefined, so the full mask is used.
        const uint32_t uMask = iOutputs >= 32 ? 0xFFFFFFFFu : (1u << iOutputs) - 1u;
        Fmt = clVirtualRecorder::FmtChunk(uTag, static_cast<unsigned>(iOutputs),
                                          static_cast<uint32_t>(Rate()), uBits, uValid, uMask, l.bFloat);
    }
    size_t uHalf = 0;
    for (const stBuffer& b : Buffers)
        if (!b.bInput)
            uHalf = std::max(uHalf, b.uHalfBytes);
    // Sized for the largest output half times all outputs, opened or not, so that RecordOutputs
    // can fill it on each tick without allocating.
    RecordScratch.assign(uHalf * static_cast<size_t>(iOutputs), 0);
    pRecorder =
        std::make_unique<clVirtualRecorder>(clVirtualRecorder::FileName(Drv.Record.strFile, uStream), Fmt);
}

// Works in two steps. Under the lock it checks the request, builds the buffers into a local list
// and commits them; then it asks the host about time information with the lock released. Only one
// set of buffers can exist, so a second call needs disposeBuffers first.
ASIOError clVirtualAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                             ASIOCallbacks* callbacks)
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (const ASIOError e = Check("ASIOCreateBuffers", true); e != ASE_OK)
            return e;
        if (bBuffers)
            return ASE_InvalidMode;
        if (bufferInfos == nullptr || numChannels <= 0 || callbacks == nullptr ||
            callbacks->bufferSwitch == nullptr || callbacks->sampleRateDidChange == nullptr ||
            callbacks->asioMessage == nullptr)
            return ASE_InvalidParameter;
        const bool bDSD = DSD();
        // In DSD the size must be a multiple of 8, because eight one-bit samples share a byte.
        if (!SizeAllowed(bufferSize) || (bDSD && bufferSize % 8 != 0))
            return ASE_InvalidMode;
        // Cleared before the channels are looked at, so a refused request leaves the host with
        // null pointers instead of stale ones.
        for (int32_t i = 0; i < numChannels; ++i)
            bufferInfos[i].buffers[0] = bufferInfos[i].buffers[1] = nullptr;
        std::vector<stBuffer> New;
        try
        {
            for (int32_t i = 0; i < numChannels; ++i)
            {
                const bool bInput = bufferInfos[i].isInput != ASIOFalse;
                const stVirtualAsioChannel* pCh = Drv.Channel(bInput, bufferInfos[i].channelNum);
                if (pCh == nullptr)
                    return ASE_InvalidParameter;
                // A channel may appear once per direction; input 0 and output 0 together are fine.
                for (const stBuffer& b : New)
                    if (b.bInput == bInput && b.iChannel == bufferInfos[i].channelNum)
                        return ASE_InvalidParameter;
                stBuffer b;
                b.bInput = bInput;
                b.iChannel = bufferInfos[i].channelNum;
                b.Type = TypeOf(*pCh);
                b.Layout = LayoutOf(b.Type);
                const size_t uSize = static_cast<size_t>(bufferSize);
                // One byte per sample for NER8; otherwise eight one-bit samples per byte, unless
                // bDsdBytes says the size already counts bytes. A size of 512 then gives 64 bytes,
                // or 512 with bDsdBytes. For PCM, 256 samples of 3 bytes give 768.
                if (b.Layout.OneBit == stSampleLayout::NER8)
                    b.uHalfBytes = uSize;
                else if (b.Layout.OneBit != stSampleLayout::NotOneBit)
                    b.uHalfBytes = Drv.bDsdBytes ? uSize : uSize / 8;
                else
                    b.uHalfBytes = uSize * b.Layout.uBytes;
                // Both halves lie in one block, the second starting at uHalfBytes, and they begin
                // as zeros.
                b.Data.assign(2 * b.uHalfBytes, 0);
                New.push_back(std::move(b));
            }
            // Committed only after each channel passed, so a bad entry cannot leave half a set
            // behind.
            Buffers = std::move(New);
            for (int32_t i = 0; i < numChannels; ++i)
            {
                // The host keeps these raw pointers until disposeBuffers, so Data must not be
                // resized or replaced while the buffers exist.
                bufferInfos[i].buffers[0] = Buffers[static_cast<size_t>(i)].Data.data();
                bufferInfos[i].buffers[1] =
                    Buffers[static_cast<size_t>(i)].Data.data() + Buffers[static_cast<size_t>(i)].uHalfBytes;
            }
            iBufferSize = bufferSize;
            // Samples per half drive the clock period and the position. A DSD size given in bytes
            // stands for eight times as many samples: 512 becomes 4096.
            uHalfSamples = bDSD && Drv.bDsdBytes ? static_cast<uint64_t>(bufferSize) * 8
                                                 : static_cast<uint64_t>(bufferSize);
            // Maps an output channel to its entry in Buffers, with -1 for one not opened. Opening
            // input 0 and then output 1 of two outputs gives -1, 1.
            OutputBuffer.assign(static_cast<size_t>(Drv.ChannelCount(false)), -1);
            for (size_t i = 0; i < Buffers.size(); ++i)
                if (!Buffers[i].bInput)
                    OutputBuffer[static_cast<size_t>(Buffers[i].iChannel)] = static_cast<int>(i);
            uint32_t uStream;
            {
                std::lock_guard<std::mutex> StateLock(St.Mutex);
                // The counter lives in the shared state, so creating buffers again gives the next
                // recording a new stream number.
                uStream = ++St.uStreams;
            }
            OpenRecorder(uStream);
            const int32_t iInputs = Drv.ChannelCount(true);
            pSource.reset();
            if (iInputs > 0)
                pSource = std::make_unique<clVirtualSourceSignal>(Drv.Source, static_cast<uint32_t>(Rate()));
            // Sized for all inputs of the device, not just the opened ones, because the source
            // delivers a value for each channel and the buffers pick theirs by channel number.
            FrameValues.assign(static_cast<size_t>(iInputs), 0);
            ByteValues.assign(static_cast<size_t>(iInputs), 0);
        }
        catch (const std::exception& e)
        {
            g_Log.WriteText(
                '#', "clVirtualAsioDriver::createBuffers(): driver '" + clString(Drv.strName.c_str()) + "'",
                e.what());
            // Undoes what was committed before the exception. bBuffers is still false here, so the
            // host may simply try again.
            Buffers.clear();
            pRecorder.reset();
            pSource.reset();
            for (int32_t i = 0; i < numChannels; ++i)
                bufferInfos[i].buffers[0] = bufferInfos[i].buffers[1] = nullptr;
            return ASE_NoMemory;
        }
        Callbacks = *callbacks;
        // Events marked for every stream are armed again here and not in start, so a stop and
        // start on the same buffers does not repeat them.
        LocalFired.assign(Drv.Events.size(), false);
        bBuffers = true;
    }
    // Like a real driver, ask the host whether it takes time information; without the lock, since the
    // host's answer may call back into the driver.
    bool bTI = Drv.bTimeInfo && callbacks->bufferSwitchTimeInfo != nullptr &&
               callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
               callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    // Both answers must be 1 for RunClock to use bufferSwitchTimeInfo; otherwise it calls
    // bufferSwitch. The lock is taken again just to store the result.
    std::lock_guard<std::mutex> Lock(Mutex);
    bTimeInfo = bTI;
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::disposeBuffers()
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // ASE_NotPresent is let through so that a host can still release its buffers after the
        // device vanished. The check of bInit below sorts out the driver that was never
        // initialised.
        if (const ASIOError e = Check("ASIODisposeBuffers", true); e != ASE_OK && e != ASE_NotPresent)
            return e;
        if (!bInit)
            return ASE_NotPresent;
        if (!bBuffers)
            return ASE_InvalidMode;
    }
    // StopClock locks Mutex itself, so the lock above has to be released first. The buffers go
    // only afterwards, because the clock reads and writes them.
    StopClock();
    std::lock_guard<std::mutex> Lock(Mutex);
    Buffers.clear();
    OutputBuffer.clear();
    bBuffers = false;
    pRecorder.reset();
    pSource.reset();
    return ASE_OK;
}

ASIOError clVirtualAsioDriver::start()
{
    std::unique_ptr<clVirtualClockThread> pOld;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (const ASIOError e = Check("ASIOStart", true); e != ASE_OK)
            return e;
        if (!bBuffers)
            return ASE_InvalidMode;
        if (bRunning)
            return ASE_OK;
        // A clock stopped from inside a callback is still held in pClock. It is taken out here and
        // waited for without the lock, since it needs Mutex to finish.
        pOld = std::move(pClock);
    }
    if (pOld)
        pOld->Wait();
    std::lock_guard<std::mutex> Lock(Mutex);
    uPosition = 0;
    dStreamMs = 0.0;
    // Reset only once the old clock has ended; earlier, that clock could miss its stop request and
    // run on.
    bStopClock = false;
    Clock.ClearStall();
    bRateChanged = bClockSourceChanged = false;
    pClock =
        std::make_unique<clVirtualClockThread>("clVirtualAsioDriver::RunClock()", [this] { RunClock(); });
    // RunClock begins by locking Mutex, so its first tick cannot come before bRunning is set and
    // this call lets go.
    pClock->Create();
    bRunning = true;
    return ASE_OK;
}

// Ends the clock and flushes the recording. It also works with no clock running, so stop,
// disposeBuffers and the destructor can call it without asking first.
void clVirtualAsioDriver::StopClock()
{
    std::unique_ptr<clVirtualClockThread> pOld;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // Set under Mutex, which the clock holds when it tests the flag, so the notify below
        // cannot fall between its test and its wait.
        bStopClock = true;
        bRunning = false;
        // Called from a callback: the clock ends once the callback returns; nobody waits for it here.
        if (std::this_thread::get_id() != ClockThread)
            pOld = std::move(pClock);
    }
    Cond.notify_all();
    // Waited for without the lock: the clock has to take Mutex again after a callback before it
    // can see the request.
    if (pOld)
        pOld->Wait();
    std::lock_guard<std::mutex> Lock(Mutex);
    try
    {
        if (pRecorder)
            pRecorder->Flush();
    }
    catch (const std::exception& e)
    {
        g_Log.WriteText('#', "clVirtualAsioDriver::stop(): recording", e.what());
        // A failed flush costs the recording only; stopping still goes on.
        pRecorder.reset();
    }
}

ASIOError clVirtualAsioDriver::stop()
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // Does not go through Check, so a vanished device can still be stopped.
        if (!bInit)
            return ASE_NotPresent;
    }
    StopClock();
    // The fault is asked for after the clock has stopped, so a stop that reports an error has
    // stopped the stream all the same.
    const int32_t e = Drv.Fault("ASIOStop");
    return e != 0 ? e : ASE_OK;
}

ASIOError clVirtualAsioDriver::controlPanel()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return Check("ASIOControlPanel", true);
}

ASIOError clVirtualAsioDriver::outputReady()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOOutputReady", true); e != ASE_OK)
        return e;
    // ASE_NotPresent tells an ASIO host that the driver makes no use of this call.
    return Drv.bOutputReady ? ASE_OK : ASE_NotPresent;
}

ASIOError clVirtualAsioDriver::future(long selector, void* opt)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (const ASIOError e = Check("ASIOFuture", true); e != ASE_OK)
        return e;
    switch (selector)
    {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat:
    case kAsioGetIoFormat:
    case kAsioSetIoFormat:
        // The three format selectors share the checks that follow; the others are settled inside
        // the switch.
        break;
    default:
        return ASE_InvalidParameter;
    }
    if (!Drv.bIoFormat)
        return ASE_NotPresent;
    if (opt == nullptr)
        return ASE_InvalidParameter;
    auto* pFormat = static_cast<ASIOIoFormat*>(opt);
    if (selector == kAsioGetIoFormat)
    {
        if (!Drv.bGetIoFormat)
            return ASE_NotPresent;
        pFormat->FormatType = DSD() ? kASIODSDFormat : kASIOPCMFormat;
        return ASE_SUCCESS;
    }
    const bool bOffered = (pFormat->FormatType == kASIOPCMFormat && Drv.bPCM) ||
                          (pFormat->FormatType == kASIODSDFormat && Drv.bDSD);
    if (!bOffered)
        return ASE_NotPresent;
    // The query ends here, having passed the same test as a real switch but changed nothing.
    if (selector == kAsioCanDoIoFormat)
        return ASE_SUCCESS;
    // Sample types and buffer sizes were fixed by createBuffers, so the format cannot change until
    // the buffers are gone.
    if (bBuffers)
        return ASE_InvalidMode;
    const bool bToDSD = pFormat->FormatType == kASIODSDFormat;
    std::lock_guard<std::mutex> StateLock(St.Mutex);
    if (St.bDSD != bToDSD)
    {
        // The clock follows the format: 64 one-bit samples per PCM sample where both rates exist.
        const std::vector<double>& To = bToDSD ? Drv.DsdRates : Drv.PcmRates;
        const double dMapped = bToDSD ? St.dRate * 64.0 : St.dRate / 64.0;
        // From 44100 the switch to DSD maps to 2822400, and back again. If the other list lacks
        // the mapped rate, its first entry is taken. St.dRate is used directly because Rate()
        // would lock St.Mutex a second time.
        St.dRate = Contains(To, dMapped) ? dMapped : To.front();
        St.bDSD = bToDSD;
    }
    return ASE_SUCCESS;
}

// Applies each event whose time has come and which has not fired yet. Changes to the driver happen
// at once; calls to the host are only collected in Actions, because Mutex is held here and the
// host may call back into the driver.
void clVirtualAsioDriver::FireEvents(std::vector<stAction>& Actions)
{
    for (size_t i = 0; i < Drv.Events.size(); ++i)
    {
        const stVirtualEvent& Ev = Drv.Events[i];
        // Stream time moves in whole halves, so an event fires on the first tick at or after its
        // time. With halves of 10 ms, an event at 25 ms fires when dStreamMs reaches 30.
        if (dStreamMs < Ev.dAtMs)
            continue;
        {
            std::lock_guard<std::mutex> StateLock(St.Mutex);
            // The reference is a proxy for one bit, so setting Fired writes to the chosen list.
            // LocalFired lasts as long as the buffers, while St.Fired outlasts the driver object
            // and fires once over all its streams.
            std::vector<bool>::reference Fired = Ev.bEveryStream ? LocalFired[i] : St.Fired[i];
            if (Fired)
                continue;
            Fired = true;
            if (Ev.Type == stVirtualEvent::Vanish)
                St.bVanished = true;
            if (Ev.Type == stVirtualEvent::RateChange)
                St.dRate = Ev.dRate;
        }
        ++St.uEventsFired;
        stAction a;
        switch (Ev.Type)
        {
        case stVirtualEvent::Stall:
            Clock.Stall(Ev.dDurationMs);
            break;
        case stVirtualEvent::RateChange:
            // The rate has already changed above. Notify only decides how the host hears of it: by
            // a flag in the next time information, by sampleRateDidChange, by both or not at all.
            if ((Ev.Notify & stVirtualEvent::NotifyTimeInfo) != 0)
                bRateChanged = true;
            if ((Ev.Notify & stVirtualEvent::NotifyCallback) != 0)
            {
                a.Kind = stAction::RateCallback;
                a.dRate = Ev.dRate;
                Actions.push_back(a);
            }
            break;
        case stVirtualEvent::ClockSourceChange:
            bClockSourceChanged = true;
            break;
        case stVirtualEvent::ResetRequest:
            a.iSelector = kAsioResetRequest;
            Actions.push_back(a);
            break;
        case stVirtualEvent::BufferSizeChange:
            a.iSelector = kAsioBufferSizeChange;
            a.iValue = Ev.iValue;
            // Marks the message whose answer matters: RunClock takes over the new preferred size
            // only if the host returns 1.
            a.bBufferSize = true;
            Actions.push_back(a);
            break;
        case stVirtualEvent::Message:
            a.iSelector = Ev.iSelector;
            a.iValue = Ev.iValue;
            Actions.push_back(a);
            break;
        default:
            break;
        }
    }
}

// Writes one half of test signal into each opened input. The source advances by the same amount
// whichever channels are open, so the signal of a channel does not depend on the others.
void clVirtualAsioDriver::FillInputs(int iHalf)
{
    if (!pSource)
        return;
    const unsigned uInputs = static_cast<unsigned>(FrameValues.size());
    if (!DSD())
    {
        for (int32_t f = 0; f < iBufferSize; ++f)
        {
            pSource->NextFrame(FrameValues.data(), uInputs);
            // Frame f of half iHalf starts at iHalf * uHalfBytes + f * uBytes. With 768-byte
            // halves of 3-byte samples, frame 10 of half 1 lies at 768 + 30 = 798.
            for (stBuffer& b : Buffers)
                if (b.bInput)
                    b.Layout.Put(b.Data.data() + static_cast<size_t>(iHalf) * b.uHalfBytes +
                                     f * b.Layout.uBytes,
                                 FrameValues[static_cast<size_t>(b.iChannel)]);
        }
        return;
    }
    // One source byte carries 8 one-bit samples of every channel.
    const uint64_t uBytes = uHalfSamples / 8;
    for (uint64_t k = 0; k < uBytes; ++k)
    {
        pSource->NextBytes(ByteValues.data(), uInputs);
        for (stBuffer& b : Buffers)
        {
            if (!b.bInput)
                continue;
            uint8_t* p = b.Data.data() + static_cast<size_t>(iHalf) * b.uHalfBytes;
            const uint8_t v = ByteValues[static_cast<size_t>(b.iChannel)];
            if (b.Layout.OneBit == stSampleLayout::NER8)
            {
                // The highest bit of a source byte is the earliest sample, and each bit becomes a
                // whole byte: 0xA0 gives FF 00 FF and then five times 00. The bound keeps the
                // writes inside this half.
                for (int i = 0; i < 8 && k * 8 + i < b.uHalfBytes; ++i)
                    p[k * 8 + i] = ((v >> (7 - i)) & 1) != 0 ? 0xFF : 0x00;
            }
            else if (k < b.uHalfBytes)
                p[k] = b.Layout.OneBit == stSampleLayout::LSB1 ? Reversed(v) : v;
        }
    }
}

// Interleaves the output half the host has just filled and passes it to the recorder. Channels
// that were not opened, have run out of data or use another sample size are written as zeros,
// which keeps the channel order in the file intact.
void clVirtualAsioDriver::RecordOutputs(int iHalf)
{
    if (!pRecorder)
        return;
    const size_t uOutputs = OutputBuffer.size();
    const stVirtualAsioChannel* pFirst = Drv.Channel(false, 0);
    const stSampleLayout First = LayoutOf(TypeOf(*pFirst));
    // Samples (PCM) or bytes (one-bit data) of every output channel, interleaved by channel.
    const size_t uUnit = First.OneBit != stSampleLayout::NotOneBit ? 1 : First.uBytes;
    size_t uUnits = 0;
    for (const stBuffer& b : Buffers)
        if (!b.bInput)
            uUnits = std::max(uUnits, b.uHalfBytes / uUnit);
    // pOut moves on in the loop header, so the continue for a silent channel skips its place as
    // well.
    uint8_t* pOut = RecordScratch.data();
    for (size_t k = 0; k < uUnits; ++k)
    {
        for (size_t c = 0; c < uOutputs; ++c, pOut += uUnit)
        {
            const int iBuffer = OutputBuffer[c];
            const stBuffer* pB = iBuffer >= 0 ? &Buffers[static_cast<size_t>(iBuffer)] : nullptr;
            if (pB == nullptr || (k + 1) * uUnit > pB->uHalfBytes ||
                (pB->Layout.OneBit == stSampleLayout::NotOneBit && pB->Layout.uBytes != uUnit))
            {
                std::memset(pOut, 0, uUnit);
                continue;
            }
            const uint8_t* pIn = pB->Data.data() + static_cast<size_t>(iHalf) * pB->uHalfBytes + k * uUnit;
            // A WAV file is little-endian: big-endian samples are turned round.
            if (pB->Layout.bBigEndian && !Drv.Record.bRaw)
                std::reverse_copy(pIn, pIn + uUnit, pOut);
            else
                std::memcpy(pOut, pIn, uUnit);
        }
    }
    try
    {
        pRecorder->Write(RecordScratch.data(), uUnits * uOutputs * uUnit);
    }
    catch (const std::exception& e)
    {
        g_Log.WriteText('#', "clVirtualAsioDriver::RunClock(): recording", e.what());
        // The recorder is dropped after a failed write, so the stream runs on unrecorded and the
        // error is logged once.
        pRecorder.reset();
    }
}

// Body of the clock thread. It holds Mutex except while it waits for a tick and while it calls the
// host, so the host may use the driver from a callback.
void clVirtualAsioDriver::RunClock()
{
    std::unique_lock<std::mutex> Lock(Mutex);
    // Lets StopClock recognise a call made from a callback, where waiting for this thread would
    // never end.
    ClockThread = std::this_thread::get_id();
    auto Step = [this]
    {
        // Real time per half: 480 samples at 48000 and speed 2 take 5 ms. A speed of zero or less
        // counts as 1 here, which avoids a division by zero.
        const double dSeconds = static_cast<double>(uHalfSamples) / Rate() / (dSpeed > 0.0 ? dSpeed : 1.0);
        return std::chrono::duration_cast<clVirtualClock::clock_t::duration>(
            std::chrono::duration<double>(dSeconds));
    };
    const std::function<bool()> StopAsked = [this] { return bStopClock; };
    // As fast as served: the next half as soon as the last callback returned.
    const std::function<bool()> Always = [] { return true; };
    std::vector<stAction> Actions;
    Actions.reserve(Drv.Events.size());
    int iHalf = 0;
    Clock.Begin(Step());
    while (Clock.WaitTick(Lock, Cond, StopAsked, Always, Step()))
    {
        Actions.clear();
        FireEvents(Actions);
        if (Vanished())
            break; // an unplugged device calls back no more
        // A stalled tick gives no callback and moves neither the position nor the stream time.
        if (Clock.Stalled())
            continue;
        FillInputs(iHalf);
        std::memset(&Time, 0, sizeof(Time));
        Time.timeInfo.speed = 1.0;
        Time.timeInfo.systemTime = AsioHalves<ASIOTimeStamp>(static_cast<uint64_t>(NowNs()));
        Time.timeInfo.samplePosition = AsioHalves<ASIOSamples>(uPosition);
        Time.timeInfo.sampleRate = Rate();
        Time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSpeedValid |
                              (bRateChanged ? kSampleRateChanged : 0ul) |
                              (bClockSourceChanged ? kClockSourceChanged : 0ul);
        // The change flags are reported in one half only, so they are cleared as soon as Time
        // holds them.
        bRateChanged = bClockSourceChanged = false;
        ASIOTime Passed = Time;
        // Copied under the lock, since the members must not be read once it is released. Passed is
        // a copy too, so the host can change its time structure without touching the driver's.
        const ASIOCallbacks Cb = Callbacks;
        const bool bTI = bTimeInfo;
        Lock.unlock();
        // The messages go out before the buffer switch of the same tick, so the host knows of a
        // change before it handles that half.
        for (const stAction& a : Actions)
        {
            if (a.Kind == stAction::RateCallback)
                Cb.sampleRateDidChange(a.dRate);
            else
            {
                const int32_t iResult = Cb.asioMessage(a.iSelector, a.iValue, nullptr, nullptr);
                St.iLastMessageResult = iResult;
                if (a.bBufferSize && iResult == 1)
                {
                    std::lock_guard<std::mutex> StateLock(St.Mutex);
                    St.iPreferred = a.iValue;
                }
            }
        }
        if (bTI)
            Cb.bufferSwitchTimeInfo(&Passed, iHalf, ASIOTrue);
        else
            Cb.bufferSwitch(iHalf, ASIOTrue);
        Lock.lock();
        // Done after the callback, because only then has the host written its output into this
        // half.
        RecordOutputs(iHalf);
        uPosition += uHalfSamples;
        // Stream time runs at the rate of each half, so a rate change does not move later events.
        dStreamMs += static_cast<double>(uHalfSamples) * 1000.0 / Rate();
        ++St.uTicks;
        St.uFrames += uHalfSamples;
        iHalf ^= 1;
        // The period is worked out anew, since the host or an event may have changed the rate
        // during this tick.
        Clock.Advance(Step());
    }
}
