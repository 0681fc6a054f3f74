#pragma once
// The virtual hardware behind the platform layer: WASAPI endpoints, the device-node tree with its USB
// hubs, and ASIO drivers, read from an XML file (examples/virtual-hw.md documents the format).
//
// The description is read once per load and never changes; what changes while devices run (a vanished
// device, scripted events already fired, the rate and format an ASIO driver was set to, counters for
// tests) lives in each device's state object. Objects handed out by the layer keep the description
// they were made from alive, so loading another file while an old stream still runs is safe.

#include "lib/Exception.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class clXmlElement;

class clXVirtualHardware : public clException
{
public:
    using clException::clException;
    clXVirtualHardware(const clXVirtualHardware&) = default;
    clXVirtualHardware& operator=(const clXVirtualHardware&) = default;
    ~clXVirtualHardware() override;
};

// Overrides of single calls: the call name and what it answers instead (an HRESULT, an ASIOError or a
// Win32 error code, by call).
using faults_t = std::map<std::string, int32_t>;
// The result set for a call, or 0.
int32_t VirtualFault(const faults_t& Faults, const char* pszCall);

// A generated or file-based signal that a capture device produces.
struct stVirtualSource
{
    enum eType
    {
        Silence,
        Sine,
        DoP,
        DSD,
        Wav
    };
    eType Type = Silence;
    double dFrequency = 1000.0;
    double dAmplitude = 0.5;
    std::vector<uint8_t> Pattern{0x69};
    std::string strFile;
    bool bLoop = false;
};

// Where a playback device records what it receives.
struct stVirtualRecord
{
    std::string strFile; // empty: no recording; "%n" is replaced by the stream's ordinal
    bool bRaw = false;
    bool bWriteSilent = false;
};

struct stVirtualEvent
{
    enum eType
    {
        Stall,
        Vanish,
        BadPacket,
        Silent,
        RateChange,
        ResetRequest,
        ClockSourceChange,
        BufferSizeChange,
        Message
    };
    enum eNotify
    {
        NotifyNone = 0,
        NotifyTimeInfo = 1,
        NotifyCallback = 2,
        NotifyBoth = 3
    };
    eType Type = Stall;
    double dAtMs = 0.0;
    double dDurationMs = -1.0; // stall, silent: < 0 lasts until the stream stops
    uint32_t uFrames = 0;      // bad packet: the frame count reported
    double dRate = 0.0;        // rate change
    eNotify Notify = NotifyTimeInfo;
    int32_t iSelector = 0; // message
    int32_t iValue = 0;    // message, buffer size change
    bool bEveryStream = false;
};

// The running state of one device; shared by every object that works on that device.
struct stVirtualDeviceState
{
    std::mutex Mutex;
    bool bVanished = false;
    std::vector<bool> Fired;      // per scripted event, when it fires once per load
    uint32_t uStreams = 0;        // streams begun, for "%n" in record file names
    const void* pOwner = nullptr; // the client or driver that holds the device exclusively
    uint32_t uShared = 0;         // shared streams open on the device
    // ASIO only: the settings the driver keeps between loads of the driver object.
    double dRate = 0.0;
    bool bDSD = false;
    int32_t iPreferred = 0;
    // Counters for tests.
    std::atomic<uint64_t> uTicks{0};     // periods or buffer halves the clock ran
    std::atomic<uint64_t> uFrames{0};    // frames played or captured
    std::atomic<uint64_t> uUnderruns{0}; // render periods without a full buffer
    std::atomic<uint64_t> uOverruns{0};  // capture periods whose packet had no room
    std::atomic<uint64_t> uEventsFired{0};
    std::atomic<int32_t> iLastMessageResult{0};
};

struct stVirtualFormat
{
    unsigned uContainer = 32;
    std::vector<unsigned> Valid;
    std::vector<uint32_t> Rates;
    unsigned uChannels = 2;
    bool bFloat = false;
    bool bRefuseInit = false;
    HRESULT hrInit = AUDCLNT_E_UNSUPPORTED_FORMAT;
};

struct stVirtualMix
{
    uint32_t uRate = 48000;
    unsigned uBits = 32;
    bool bFloat = true;
    unsigned uChannels = 2;
    unsigned uMinChannels = 2; // channel counts shared-mode Initialize accepts
    unsigned uMaxChannels = 2;
};

struct stVirtualEndpoint
{
    std::string strId;
    std::string strKey; // the property {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},12; empty: absent
    bool bHasName = false;
    std::string strName;
    bool bHasMatchingId = false;
    std::string strMatchingId;
    bool bHasInterfaceName = false;
    std::string strInterfaceName;
    bool bHasConnector = false;
    std::string strConnector;
    int iFlow = 0; // 0 render, 1 capture
    DWORD dwState = 1;
    bool bDefault = false;
    unsigned uChannels = 2;
    double dSpeed = 1.0; // 0: as fast as the engine serves
    REFERENCE_TIME hnsDefaultPeriod = 100000;
    REFERENCE_TIME hnsMinimumPeriod = 30000;
    unsigned uBufferAlign = 1;
    bool bAlignError = false;
    bool bExclusive = true;
    std::vector<stVirtualFormat> Formats;
    stVirtualMix Mix;
    stVirtualRecord Record;
    stVirtualSource Source;
    std::vector<stVirtualEvent> Events;
    faults_t Faults;
    std::shared_ptr<stVirtualDeviceState> pState;

    // The fault set for a call, or 0.
    int32_t Fault(const char* pszCall) const;
};

struct stVirtualString
{
    unsigned uIndex = 0;
    int32_t iLanguage = -1; // -1: any language
    std::u16string Text;
};

struct stVirtualPort
{
    uint32_t uNumber = 0;
    uint32_t uStatus = 1; // USB_CONNECTION_STATUS
    uint16_t uVendor = 0;
    uint16_t uProduct = 0;
    uint16_t uBcdDevice = 0x0100;
    uint16_t uBcdUsb = 0x0200;
    uint8_t uClass = 0;
    uint8_t uManufacturer = 0;
    uint8_t uProductIndex = 0;
    uint8_t uSerial = 0;
    std::vector<uint16_t> Languages{0x0409};
    std::vector<stVirtualString> Strings;
};

struct stVirtualHub
{
    std::string strPath;
    bool bOpen = true;
    DWORD dwOpenError = ERROR_ACCESS_DENIED;
    std::vector<stVirtualPort> Ports;
};

struct stVirtualInterface
{
    std::string strPath;
    GUID ClassGuid{};
    bool bPresent = true;
    int iHub = -1; // index into the hubs when this is a hub's interface
};

struct stVirtualDevNode
{
    std::string strId;
    std::string strParent; // empty: a root
    bool bHasBusDesc = false;
    std::string strBusDesc;
    bool bHasAddress = false;
    uint32_t uAddress = 0;
    std::vector<stVirtualInterface> Interfaces;
};

struct stVirtualAsioChannel
{
    bool bInput = false;
    std::string strName;
    int32_t iType = 18;    // ASIOSTInt32LSB
    int32_t iDsdType = 33; // ASIOSTDSDInt8MSB1
};

struct stVirtualAsioDriver
{
    std::string strName; // the registry sub-key
    bool bHasDescription = false;
    std::string strDescription;
    std::string strClsid;
    GUID Clsid{};
    std::string strServer;
    bool bServerPresent = true;
    bool bRegistered = true;
    std::string strDriverName;
    int32_t iVersion = 1;
    bool bInitFails = false;
    std::string strInitError;
    double dSpeed = 1.0;
    double dRate = 44100.0;
    std::vector<double> PcmRates;
    std::vector<double> DsdRates;
    bool bPCM = true;
    bool bDSD = false;
    bool bIoFormat = true;    // answers the io-format selectors at all
    bool bGetIoFormat = true; // answers kAsioGetIoFormat
    bool bStartDSD = false;
    int32_t iBufferMin = 64;
    int32_t iBufferMax = 4096;
    int32_t iBufferPreferred = 512;
    int32_t iGranularity = -1;
    int32_t iInputLatency = 0;
    int32_t iOutputLatency = 0;
    bool bOutputReady = true;
    bool bTimeInfo = true;
    bool bDsdBytes = false; // one-bit buffer sizes count bytes, not samples
    bool bExternalClock = false;
    std::vector<stVirtualAsioChannel> Channels;
    stVirtualRecord Record;
    stVirtualSource Source;
    std::vector<stVirtualEvent> Events;
    faults_t Faults;
    std::shared_ptr<stVirtualDeviceState> pState;

    int32_t Fault(const char* pszCall) const;
    int32_t ChannelCount(bool bInput) const;
    const stVirtualAsioChannel* Channel(bool bInput, int32_t iIndex) const;
};

class clVirtualHardware
{
public:
    clVirtualHardware() = default;
    clVirtualHardware(const clVirtualHardware&) = delete;
    clVirtualHardware& operator=(const clVirtualHardware&) = delete;

    // The hardware in use. Until a test loads or resets, the file named by ORVANE_VIRTUAL_HW is read on
    // first use; without the setting (or when the file cannot be read, which is logged) there is none.
    static std::shared_ptr<const clVirtualHardware> Current();
    // Replace the hardware in use; a bad description throws clXVirtualHardware and changes nothing.
    static void LoadFile(const char* pszPath);
    static void LoadString(const char* pszText);
    // No hardware at all, whatever the environment says.
    static void Reset();
    // Forget what was loaded; the next use reads ORVANE_VIRTUAL_HW again.
    static void UseEnvironment();
    // Whether the simulator stands in for the system: ORVANE_VIRTUAL_HW is set, or a test loaded or
    // reset the hardware.
    static bool InUse();

    // Parses a description into a new object (used by the loaders; exposed for tests of the format).
    static std::shared_ptr<clVirtualHardware> Parse(const clXmlElement& Root);

    double GetSpeed() const { return dSpeed; }
    // A fault set on the root for a call of no device (CoCreateInstance, CreateEventW, ...), or 0.
    int32_t GlobalFault(const char* pszCall) const;

    const std::vector<stVirtualEndpoint>& Endpoints() const { return vecEndpoints; }
    const std::vector<stVirtualDevNode>& DevNodes() const { return vecDevNodes; }
    const std::vector<stVirtualHub>& Hubs() const { return vecHubs; }
    const std::vector<stVirtualAsioDriver>& AsioDrivers() const { return vecAsioDrivers; }

    // Look-ups; null when absent. Endpoints are found by id or by key; nodes, interfaces and hub paths
    // without regard to case, as the system compares them.
    const stVirtualEndpoint* FindEndpoint(const std::string& strIdOrKey) const;
    const stVirtualEndpoint* FindEndpointByState(const stVirtualDeviceState* pState) const;
    int FindDevNode(const std::string& strId) const;
    const stVirtualInterface* FindInterface(const std::string& strPath, int* piNode = nullptr) const;
    const stVirtualHub* FindHub(const std::string& strPath) const;
    const stVirtualAsioDriver* FindAsioDriver(const GUID& Clsid) const;

    // For tests: the state of a device by endpoint id or ASIO driver name; throws when absent.
    stVirtualDeviceState& EndpointState(const std::string& strId) const;
    stVirtualDeviceState& AsioDriverState(const std::string& strName) const;

private:
    static void Install(std::shared_ptr<clVirtualHardware> pHardware);

    double dSpeed = 1.0;
    faults_t Faults;
    std::vector<stVirtualEndpoint> vecEndpoints;
    std::vector<stVirtualDevNode> vecDevNodes;
    std::vector<stVirtualHub> vecHubs;
    std::vector<stVirtualAsioDriver> vecAsioDrivers;
};

// UTF-8 <-> wide text for the layer's texts.
std::wstring VirtualToWide(const std::string& str);
std::string VirtualToUtf8(const wchar_t* pwsz);
// Case-insensitive comparison of ASCII texts (instance ids, paths, class ids).
bool VirtualEqualNoCase(const std::string& strA, const std::string& strB) noexcept;
