#pragma once
// The ASIO driver interface: the driver object (IASIO), the host calls that forward to the one loaded
// driver, the buffer and channel records, the time information and the four callbacks the driver calls
// on its own thread once per buffer half. Integers are "long" as the published interface has them (32
// bits on Windows); 64-bit positions and times travel as hi/lo halves.
//
// Host calls answer ASE_NotPresent while no driver is loaded or before ASIOInit succeeded; ASIOFuture
// answers ASE_SUCCESS for a selector it carried out.

#include "platform/Com.h"

#include <cstdint>

using ASIOError = long;
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

using ASIOBool = long;
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

using ASIOSampleRate = double;
// Sample positions, and system times in nanoseconds: 64-bit values in two 32-bit halves.
struct ASIOSamples
{
    unsigned long hi;
    unsigned long lo;
};
struct ASIOTimeStamp
{
    unsigned long hi;
    unsigned long lo;
};
template <class T> constexpr uint64_t AsioWide(const T& Halves) noexcept
{
    return (static_cast<uint64_t>(Halves.hi & 0xFFFFFFFFu) << 32) | (Halves.lo & 0xFFFFFFFFu);
}
template <class T> constexpr T AsioHalves(uint64_t uValue) noexcept
{
    return T{static_cast<unsigned long>(uValue >> 32), static_cast<unsigned long>(uValue & 0xFFFFFFFFu)};
}

using ASIOSampleType = long;
constexpr ASIOSampleType ASIOSTInt16MSB = 0;
constexpr ASIOSampleType ASIOSTInt24MSB = 1;
constexpr ASIOSampleType ASIOSTInt32MSB = 2;
constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
// One-bit data: 8 samples per byte, the first in the least (LSB1) or most (MSB1) significant bit.
constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32;
constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33;
// One-bit data: one sample per byte, 0x00 or 0xFF.
constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

struct ASIODriverInfo
{
    long asioVersion;
    long driverVersion;
    char name[32];
    char errorMessage[124];
    void* sysRef;
};

struct ASIOClockSource
{
    long index;
    long associatedChannel;
    long associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo
{
    long channel;     // in: the channel number
    ASIOBool isInput; // in: its direction
    ASIOBool isActive;
    long channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo
{
    ASIOBool isInput; // in
    long channelNum;  // in
    void* buffers[2]; // out: the two buffer halves
};

enum AsioTimeInfoFlags : unsigned long
{
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5
};

struct AsioTimeInfo
{
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    unsigned long flags;
    char reserved[12];
};

struct ASIOTimeCode
{
    double speed;
    ASIOSamples timeCodeSamples;
    unsigned long flags;
    char future[64];
};

struct ASIOTime
{
    long reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks
{
    void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    long (*asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess);
};

// Selectors of asioMessage (driver to host).
constexpr long kAsioSelectorSupported = 1;
constexpr long kAsioEngineVersion = 2;
constexpr long kAsioResetRequest = 3;
constexpr long kAsioBufferSizeChange = 4;
constexpr long kAsioResyncRequest = 5;
constexpr long kAsioLatenciesChanged = 6;
constexpr long kAsioSupportsTimeInfo = 7;
constexpr long kAsioSupportsTimeCode = 8;
constexpr long kAsioMMCCommand = 9;
constexpr long kAsioSupportsInputMonitor = 10;
constexpr long kAsioSupportsInputGain = 11;
constexpr long kAsioSupportsInputMeter = 12;
constexpr long kAsioSupportsOutputGain = 13;
constexpr long kAsioSupportsOutputMeter = 14;
constexpr long kAsioOverload = 15;

// Selectors of ASIOFuture (host to driver).
constexpr long kAsioEnableTimeCodeRead = 1;
constexpr long kAsioDisableTimeCodeRead = 2;
constexpr long kAsioSetIoFormat = 0x23111961;
constexpr long kAsioGetIoFormat = 0x23111983;
constexpr long kAsioCanDoIoFormat = 0x23112004;

using ASIOIoFormatType = long;
constexpr ASIOIoFormatType kASIOFormatInvalid = -1;
constexpr ASIOIoFormatType kASIOPCMFormat = 0;
constexpr ASIOIoFormatType kASIODSDFormat = 1;

struct ASIOIoFormat
{
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

// The driver object, created by CoCreateInstance from the class identifier the registry lists (the
// interface identifier is the class identifier).
class IASIO : public IUnknown
{
public:
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0; // 32 bytes
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0; // 124 bytes
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};

// The loaded driver the host calls go to, or null, and its index in the driver list (-1 when none).
// Setting a driver takes over the reference passed; the previous driver is stopped, its buffers are
// disposed and it is released first.
IASIO* ASIOGetCurrentDriver() noexcept;
long ASIOGetCurrentDriverIndex() noexcept;
void ASIOSetCurrentDriver(IASIO* pDriver, long iIndex) noexcept;

// Host calls. ASIOInit calls the driver's init with the info's system reference; on failure it puts
// the driver's error message into the info and answers ASE_NotPresent (the driver stays loaded, for the
// caller to ask and release); on success the info gets the driver's name, its version and the message
// "No ASIO Driver Error".
ASIOError ASIOInit(ASIODriverInfo* info) noexcept;
// Stops, disposes of the buffers and releases the loaded driver.
ASIOError ASIOExit() noexcept;
ASIOError ASIOStart() noexcept;
ASIOError ASIOStop() noexcept;
ASIOError ASIOGetChannels(long* numInputChannels, long* numOutputChannels) noexcept;
ASIOError ASIOGetLatencies(long* inputLatency, long* outputLatency) noexcept;
ASIOError ASIOGetBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) noexcept;
// ASE_OK or ASE_NoClock.
ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate) noexcept;
ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate) noexcept;
ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate) noexcept;
ASIOError ASIOGetClockSources(ASIOClockSource* clocks, long* numSources) noexcept;
ASIOError ASIOSetClockSource(long reference) noexcept;
// ASE_SPNotAdvancing while stopped.
ASIOError ASIOGetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) noexcept;
ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info) noexcept;
// ASE_InvalidMode for a size the driver does not take (outside min..max, not a power of two with
// granularity -1, not a multiple of a positive granularity, not min/preferred/max with granularity 0)
// or when buffers exist; ASE_InvalidParameter for an unknown channel.
ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) noexcept;
ASIOError ASIODisposeBuffers() noexcept;
ASIOError ASIOControlPanel() noexcept;
ASIOError ASIOFuture(long selector, void* params) noexcept;
// ASE_OK when the driver uses output-ready notifications, else ASE_NotPresent.
ASIOError ASIOOutputReady() noexcept;
