/*
 * Lists the audio endpoints with their names and USB identity and opens the requested one.
 * DeviceLookup empties the list and runs InitAudioBase in list-only mode; a full run also picks
 * and opens a device. For each endpoint, ListEndpoint follows the connector to the adapter, climbs
 * the device tree to the USB node and asks its hub for the descriptors, falling back on the
 * property store when there is no such node. The device map ties both runs together: it is filled
 * while listing and searched by the requested identifier on opening. ReleaseEndpoint has to come
 * between two runs of InitAudioBase. Missing details leave a field empty, while a failure to
 * enumerate or open throws.
 */
#include "win/WinEngine.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "platform/AudioSystem.h"
#include "platform/DeviceNode.h"
#include "platform/UsbHub.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>

namespace
{
clString Num(uint64_t uValue)
{
    clString s;
    s.FromUInt(uValue);
    return s;
}

clString Text(const std::wstring& str)
{
    return clString(str.c_str());
}

// A property store value that is present as a text.
bool ReadString(IPropertyStore* pStore, const PROPERTYKEY& Key, std::wstring& strOut)
{
    // Cleared on every path, whatever the type of the value. On false the caller's string keeps
    // what it held.
    PROPVARIANT Value;
    PropVariantInit(&Value);
    const HRESULT hr = pStore->GetValue(Key, &Value);
    const bool bText = SUCCEEDED(hr) && Value.vt == VT_LPWSTR && Value.pwszVal != nullptr;
    if (bText)
        strOut = Value.pwszVal;
    // Frees the text as well, so it has to follow the copy.
    PropVariantClear(&Value);
    return bText;
}

// The interface path of the adapter the endpoint's connector 0 leads to; empty when unknown.
std::wstring AdapterPath(IMMDevice* pEndpoint)
{
    IDeviceTopology* pRawTopology = nullptr;
    if (FAILED(pEndpoint->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&pRawTopology))) ||
        pRawTopology == nullptr)
        return std::wstring();
    // Each raw pointer gets an owner as soon as it is known to be good, so that the early returns
    // below release it.
    clComRef<IDeviceTopology> pTopology(pRawTopology);
    IConnector* pRawConnector = nullptr;
    if (FAILED(pTopology->GetConnector(0, &pRawConnector)) || pRawConnector == nullptr)
        return std::wstring();
    clComRef<IConnector> pConnector(pRawConnector);
    LPWSTR pwszId = nullptr;
    if (FAILED(pConnector->GetDeviceIdConnectedTo(&pwszId)) || pwszId == nullptr)
        return std::wstring();
    std::wstring strPath(pwszId);
    CoTaskMemFree(pwszId);
    // "{n}.<interface path>": the part after the braced prefix is the path.
    if (strPath.size() > 1 && strPath[0] == L'{')
    {
        // From "{2}.abc" the four characters up to and including the dot are cut, leaving "abc". A
        // text without such a prefix is kept whole.
        const size_t uEnd = strPath.find(L"}.");
        if (uEnd != std::wstring::npos)
            strPath.erase(0, uEnd + 2);
    }
    return strPath;
}

// A string property by the size protocol of the device-node calls: the size query must ask for a
// buffer, the value must be a string.
template <class Q> bool QueryString(Q&& Query, std::wstring& strOut)
{
    DEVPROPTYPE Type = DEVPROP_TYPE_EMPTY;
    ULONG uSize = 0;
    // A property that does not exist gives another code than the one for a short buffer, and ends
    // here.
    if (Query(&Type, nullptr, &uSize) != CR_BUFFER_SMALL)
        return false;
    // One zero character more than asked for, while the call is still told the size without it.
    std::vector<BYTE> Buffer(uSize + sizeof(wchar_t));
    if (Query(&Type, Buffer.data(), &uSize) != CR_SUCCESS || Type != DEVPROP_TYPE_STRING)
        return false;
    // The reported size includes the closing NUL. With 2-byte characters "AB" is 6 bytes and fills
    // 3 characters here; the assignment through c_str then drops the NUL and anything after it.
    std::wstring str(uSize / sizeof(wchar_t), L'\0');
    std::memcpy(str.data(), Buffer.data(), str.size() * sizeof(wchar_t));
    strOut = str.c_str();
    return true;
}

bool InterfaceString(const std::wstring& strPath, const DEVPROPKEY& Key, std::wstring& strOut)
{
    return QueryString(
        [&](DEVPROPTYPE* pType, BYTE* pBuffer, ULONG* pSize) {
            return AudioSystem().CM_Get_Device_Interface_PropertyW(strPath.c_str(), &Key, pType, pBuffer,
                                                                   pSize, 0);
        },
        strOut);
}

bool NodeString(DEVINST Node, const DEVPROPKEY& Key, std::wstring& strOut)
{
    return QueryString(
        [&](DEVPROPTYPE* pType, BYTE* pBuffer, ULONG* pSize)
        { return AudioSystem().CM_Get_DevNode_PropertyW(Node, &Key, pType, pBuffer, pSize, 0); },
        strOut);
}

// The size is fixed, so one call is enough. Type and returned size are both checked, and on
// failure the caller's value stays untouched.
bool NodeUInt32(DEVINST Node, const DEVPROPKEY& Key, uint32_t& uOut)
{
    DEVPROPTYPE Type = DEVPROP_TYPE_EMPTY;
    ULONG uSize = sizeof(uOut);
    uint32_t uValue = 0;
    if (AudioSystem().CM_Get_DevNode_PropertyW(Node, &Key, &Type, reinterpret_cast<BYTE*>(&uValue), &uSize,
                                               0) != CR_SUCCESS ||
        Type != DEVPROP_TYPE_UINT32 || uSize != sizeof(uValue))
        return false;
    uOut = uValue;
    return true;
}

// Device identifiers do not depend on case, and the searches on the result use capital letters.
std::wstring Upper(std::wstring str)
{
    for (wchar_t& c : str)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return str;
}

// wcstoul with base 16 on a 32-bit unsigned long: blanks, a sign and "0x" are taken, an overflow
// gives the maximum.
uint32_t HexNumber(const wchar_t* p)
{
    while (*p == L' ' || (*p >= L'\t' && *p <= L'\r'))
        ++p;
    bool bNegative = false;
    // Reads the sign and steps past it in one go; a plus is skipped in the same way.
    if (*p == L'+' || *p == L'-')
        bNegative = *p++ == L'-';
    auto Digit = [](wchar_t c) -> int
    {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    };
    // The prefix is skipped only when a hex digit follows. In "0xZ" the number is therefore the
    // leading 0, and parsing ends at the x.
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && Digit(p[2]) >= 0)
        p += 2;
    uint64_t uValue = 0;
    bool bOverflow = false;
    for (int d = Digit(*p); d >= 0; d = Digit(*++p))
    {
        uValue = uValue * 16 + static_cast<uint64_t>(d);
        // Held at the maximum in every round, so that the 64-bit value cannot overflow however
        // many digits follow.
        if (uValue > 0xFFFFFFFFu)
        {
            bOverflow = true;
            uValue = 0xFFFFFFFFu;
        }
    }
    if (bOverflow)
        return 0xFFFFFFFFu;
    // A minus wraps as unsigned arithmetic does: "-1" gives 0xFFFFFFFF. After an overflow the sign
    // no longer counts.
    const uint32_t u = static_cast<uint32_t>(uValue);
    return bNegative ? static_cast<uint32_t>(0u - u) : u;
}

// For the tag "VID_" in "VID_1234&PID_ABCD" the parsing ends at the "&" and gives 0x1234. A
// missing tag gives 0, and of more than four digits the low 16 bits remain.
uint16_t HexAfter(const std::wstring& strId, const wchar_t* pszTag)
{
    const size_t uPos = strId.find(pszTag);
    if (uPos == std::wstring::npos)
        return 0;
    return static_cast<uint16_t>(HexNumber(strId.c_str() + uPos + std::char_traits<wchar_t>::length(pszTag)));
}

// The node is the USB device itself (not one of its functions).
bool IsUsbDevice(const std::wstring& strUpperId)
{
    if (strUpperId.size() <= 7 || strUpperId.compare(0, 8, L"USB\\VID_") != 0)
        return false;
    // The search starts behind the backslash of "USB\" and so finds the one before the instance
    // part. Only the part in front of it is checked for "&MI_": USB\VID_1234&PID_ABCD&MI_00\x is a
    // function and is refused, while USB\VID_1234&PID_ABCD\x is the device.
    const size_t uSlash = strUpperId.find(L'\\', 4);
    const std::wstring strPart = uSlash == std::wstring::npos ? strUpperId : strUpperId.substr(0, uSlash);
    return strPart.size() < 4 || strPart.find(L"&MI_") == std::wstring::npos;
}

// The USB device node above an adapter interface, looking at the node and at most 15 ancestors.
bool FindUsbNode(const std::wstring& strPath, DEVINST& UsbNode, std::wstring& strUpperId)
{
    // Goes from interface path to instance identifier to device node, and then upwards. For a
    // device with several functions the audio function's node is refused and an ancestor matches.
    // The outputs are written only on success.
    std::wstring strInstance;
    if (!InterfaceString(strPath, DEVPKEY_Device_InstanceId, strInstance))
        return false;
    DEVINST Node = 0;
    if (AudioSystem().CM_Locate_DevNodeW(&Node, strInstance.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
        return false;
    for (int i = 0; i < 16; ++i)
    {
        std::wstring strId;
        if (NodeString(Node, DEVPKEY_Device_InstanceId, strId))
        {
            strId = Upper(strId);
            if (IsUsbDevice(strId))
            {
                UsbNode = Node;
                strUpperId = strId;
                return true;
            }
        }
        // The parent of the last node would not be looked at any more, so it is not asked for.
        if (i == 15)
            break;
        DEVINST Parent = 0;
        if (AudioSystem().CM_Get_Parent(&Parent, Node, 0) != CR_SUCCESS)
            return false;
        Node = Parent;
    }
    return false;
}

// One string descriptor of the device on a hub port; index 0 (but for the language query) is empty.
// The descriptor's text is UTF-16 whatever the platform's wide text is.
std::u16string FetchString(HANDLE hHub, uint32_t uPort, uint8_t uIndex, uint16_t uLanguage,
                           bool bLanguageQuery)
{
    // In a device descriptor a string index of 0 means that there is no such string. The same
    // index in a request returns the list of languages, hence the extra flag.
    if (uIndex == 0 && !bLanguageQuery)
        return std::u16string();
    // 12 bytes of request header, then at most 255 bytes of descriptor, whose length field is a
    // single byte.
    constexpr DWORD uRequestSize = 12 + 255;
    alignas(4) uint8_t Buffer[uRequestSize];
    std::memset(Buffer, 0, sizeof(Buffer));
    auto* pRequest = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(Buffer);
    pRequest->ConnectionIndex = uPort;
    pRequest->SetupPacket.bmRequest = 0;
    pRequest->SetupPacket.bRequest = 0;
    // The descriptor type 3 (string) is in the high byte and the index in the low one, so index 2
    // gives 0x0302.
    pRequest->SetupPacket.wValue = static_cast<USHORT>(0x0300 | uIndex);
    pRequest->SetupPacket.wIndex = uLanguage;
    pRequest->SetupPacket.wLength = 255;
    DWORD uReturned = 0;
    if (!AudioSystem().DeviceIoControl(hHub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, Buffer,
                                       uRequestSize, Buffer, uRequestSize, &uReturned, nullptr))
        return std::u16string();
    const uint8_t* pDescriptor = Buffer + 12;
    const uint32_t uLength = pDescriptor[0];
    // At least the two header bytes must have arrived, and the length the device claims must lie
    // within what was returned, or the copy below would take bytes that were never delivered.
    if (uReturned <= 13 || uReturned > uRequestSize || pDescriptor[1] != USB_STRING_DESCRIPTOR_TYPE ||
        uLength < 2 || uLength > uReturned - 12)
        return std::u16string();
    // A length of 10 is 2 header bytes and 4 characters; an odd last byte is dropped.
    std::u16string str((uLength - 2) / 2, u'\0');
    std::memcpy(str.data(), pDescriptor + 2, str.size() * sizeof(char16_t));
    return str;
}

// Goes through UTF-8, so the result does not depend on the width of wchar_t. The text ends at the
// first NUL.
std::wstring DescriptorText(const std::u16string& str)
{
    const clString s(str.c_str());
    return Utf8ToWide(s.c_str(), s.Length());
}

// Filled in stages: first from the node's identifier and properties, then from the device's own
// descriptors where the hub delivers them. Zero or empty means unknown.
struct stUsbIdentity
{
    uint16_t uVendor = 0;
    uint16_t uProduct = 0;
    std::wstring strManufacturer;
    std::wstring strModel;
};

// Asks the hub the device hangs on for its descriptors: identifiers, manufacturer and product text.
void QueryHub(DEVINST UsbNode, uint32_t uPort, stUsbIdentity& Id)
{
    // Every early return leaves the identity as the caller filled it, so an unreachable hub costs
    // detail but not the entry.
    DEVINST Hub = 0;
    if (AudioSystem().CM_Get_Parent(&Hub, UsbNode, 0) != CR_SUCCESS)
        return;
    std::wstring strHubId;
    if (!NodeString(Hub, DEVPKEY_Device_InstanceId, strHubId))
        return;
    // The class lists take a writable class identifier, as the SDK declares them.
    GUID HubClass = GUID_DEVINTERFACE_USB_HUB;
    ULONG uLength = 0;
    // The size counts characters including the closing NULs of the list, so less than 2 cannot
    // hold a path.
    if (AudioSystem().CM_Get_Device_Interface_List_SizeW(
            &uLength, &HubClass, strHubId.data(), CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        uLength < 2)
        return;
    std::vector<wchar_t> List(uLength + 1, L'\0');
    if (AudioSystem().CM_Get_Device_Interface_ListW(&HubClass, strHubId.data(), List.data(), uLength,
                                                    CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        return;
    // The list is a row of NUL-terminated paths, and this takes the first one.
    const std::wstring strHubPath(List.data());
    if (strHubPath.empty())
        return;
    // Closed at the end of the function; there is no return in between.
    HANDLE hHub = AudioSystem().CreateFileW(strHubPath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
    if (hHub == INVALID_HANDLE_VALUE)
        return;
    // Room for 30 pipes; the same buffer goes in and out.
    constexpr DWORD uInfoSize = 365;
    alignas(4) uint8_t Buffer[uInfoSize];
    std::memset(Buffer, 0, sizeof(Buffer));
    auto* pInfo = reinterpret_cast<USB_NODE_CONNECTION_INFORMATION_EX*>(Buffer);
    pInfo->ConnectionIndex = uPort;
    DWORD uReturned = 0;
    if (AudioSystem().DeviceIoControl(hHub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, Buffer, uInfoSize,
                                      Buffer, uInfoSize, &uReturned, nullptr) &&
        pInfo->ConnectionStatus == DeviceConnected)
    {
        const USB_DEVICE_DESCRIPTOR Descriptor = pInfo->DeviceDescriptor;
        // The numbers from the device replace those read from its identifier text.
        Id.uVendor = Descriptor.idVendor;
        Id.uProduct = Descriptor.idProduct;
        // US English, used when the device does not list its languages; otherwise the first listed
        // language is taken.
        uint16_t uLanguage = 0x0409;
        const std::u16string strLanguages = FetchString(hHub, uPort, 0, 0, true);
        if (!strLanguages.empty())
            uLanguage = strLanguages[0];
        Id.strManufacturer =
            DescriptorText(FetchString(hHub, uPort, Descriptor.iManufacturer, uLanguage, false));
        // The serial number is read as the device expects it, and not used.
        (void)FetchString(hHub, uPort, Descriptor.iSerialNumber, uLanguage, false);
        const std::wstring strProduct =
            DescriptorText(FetchString(hHub, uPort, Descriptor.iProduct, uLanguage, false));
        // An empty product text must not wipe out the description the bus reported, which the
        // caller stored before.
        if (!strProduct.empty())
            Id.strModel = strProduct;
    }
    AudioSystem().CloseHandle(hHub);
}
} // namespace

// The format blocks are allocated by COM's task allocator, so delete must not be used on them.
void clWinEngine::clTaskMemFree::operator()(WAVEFORMATEX* p) const noexcept
{
    CoTaskMemFree(p);
}

clWinEngine::clWinEngine() {}

clWinEngine::~clWinEngine()
{
    try
    {
        // A virtual call made in a destructor does not reach a derived class, whose part is
        // already gone. Exceptions are swallowed, because one leaving a destructor would end the
        // process.
        Uninitialize();
    }
    catch (...)
    {
    }
    // The thread body uses this object: it must be gone before anything it touches.
    EnableQueue(false);
    try
    {
        // Cancel asks the thread to end and Wait lets it finish. The lists and the buffer below
        // are released after that, as the thread may still use them until then.
        if (IsRunning())
            Cancel();
        Wait();
    }
    catch (...)
    {
    }
    vecDeviceFormats.clear();
    vecWinPCMRates.clear();
    vecSDMRates.clear();
    InterleavedBuffer.Free();
}

void clWinEngine::ReportError(const char* pszWhere, const char* pszWhat)
{
    WinReportError(strLogPrefix, pszWhere, pszWhat);
}

// The device goes before the enumerator it came from. Emptying pEnumerator is what allows the next
// InitAudioBase; a second call finds nothing to do and logs nothing.
void clWinEngine::ReleaseEndpoint()
{
    pDevice.reset();
    if (pEnumerator)
    {
        pEnumerator.reset();
        Log(' ', " engine uninitialized");
    }
}

void clWinEngine::DeviceLookup(int32_t iLookupDirection)
{
    // Emptying the map is what makes InitAudioBase enumerate again; with entries left it would
    // keep the old list.
    vecDeviceIds.clear();
    mapDevices.clear();
    strLogPrefix = iDirection == iDirInput ? "WASAPI input" : "WASAPI output";
    InitAudioBase(iLookupDirection, true);
    ReleaseEndpoint();
    uBufferFrames = 0;
}

// An endpoint without an identifier, a property store or a friendly name is left out without an
// error, and uListed does not count it.
void clWinEngine::ListEndpoint(IMMDevice* pEndpoint, uint32_t& uListed)
{
    LPWSTR pwszId = nullptr;
    if (FAILED(pEndpoint->GetId(&pwszId)) || pwszId == nullptr)
        return;
    std::wstring strKey(pwszId);
    CoTaskMemFree(pwszId);
    IPropertyStore* pRawStore = nullptr;
    if (FAILED(pEndpoint->OpenPropertyStore(STGM_READ, &pRawStore)) || pRawStore == nullptr)
        return;
    clComRef<IPropertyStore> pStore(pRawStore);

    std::wstring strValue;
    // The key text takes the place of the identifier when the endpoint has one. The map is then
    // keyed by it, and a request finds its description only when it uses the same text.
    if (ReadString(pStore.get(), PKEY_AudioEndpoint_Key, strValue) && !strValue.empty())
        strKey = strValue;

    clString strUsbId;
    std::wstring strManufacturer;
    std::wstring strModel;
    bool bUsb = false;
    const std::wstring strPath = AdapterPath(pEndpoint);
    if (!strPath.empty())
    {
        DEVINST UsbNode = 0;
        std::wstring strUpperId;
        if (FindUsbNode(strPath, UsbNode, strUpperId))
        {
            bUsb = true;
            stUsbIdentity Id;
            if (strUpperId.size() > 3)
            {
                // A first value from the identifier text, which stands if the hub cannot be asked.
                Id.uVendor = HexAfter(strUpperId, L"VID_");
                Id.uProduct = HexAfter(strUpperId, L"PID_");
            }
            NodeString(UsbNode, DEVPKEY_Device_BusReportedDeviceDesc, Id.strModel);
            uint32_t uPort = 0;
            // The node's address is its port number on the hub; without it the hub cannot be asked
            // about this device.
            if (NodeUInt32(UsbNode, DEVPKEY_Device_Address, uPort))
                QueryHub(UsbNode, uPort, Id);
            char szId[16];
            // Vendor 0x1234 and product 0xABCD give "1234:abcd", 9 characters and the NUL.
            std::snprintf(szId, sizeof(szId), "%04x:%04x", Id.uVendor, Id.uProduct);
            strUsbId = szId;
            strManufacturer = Id.strManufacturer;
            strModel = Id.strModel;
        }
    }
    if (!bUsb)
    {
        if (ReadString(pStore.get(), StoreKey(DEVPKEY_Device_MatchingDeviceId), strValue))
        {
            clString strMatching = Text(strValue);
            // Lower case for the two searches, and for the same spelling as the identifiers
            // formatted above.
            strMatching.ToLower();
            const char* pszVid = strMatching.PosPtr("vid_");
            const char* pszPid = strMatching.PosPtr("pid_");
            if (pszVid != nullptr && pszPid != nullptr)
            {
                // Takes up to four characters behind each tag, or fewer if the text ends sooner:
                // "vid_1234&pid_abcd" gives "1234:abcd".
                strUsbId = clString(pszVid + 4, std::min<size_t>(4, std::strlen(pszVid + 4))) + ":" +
                           clString(pszPid + 4, std::min<size_t>(4, std::strlen(pszPid + 4)));
            }
        }
        // The interface name serves as the model only when no identifier was found.
        if (ReadString(pStore.get(), PKEY_DeviceInterface_FriendlyName, strValue) && strUsbId.Length() == 0)
            strModel = strValue;
    }

    std::wstring strName;
    // Checked before anything is stored, so that the name list and the map gain their entries
    // together.
    if (!ReadString(pStore.get(), PKEY_Device_FriendlyName, strName))
        return;
    stDeviceDesc Desc;
    Desc.strName = Text(strName);
    Desc.strUsbId = strUsbId;
    Desc.strManufacturer = Text(strManufacturer);
    Desc.strModel = Text(strModel);
    vecDeviceIds.push_back(Desc.strName);
    mapDevices.emplace(Text(strKey), Desc);
    g_Log.Write(' ', clString("\t'") + Desc.strName + "' (" + Num(uListed) + ") - " + Desc.strManufacturer +
                         " " + Desc.strModel + " [" + Desc.strUsbId + "]");
    ++uListed;
}

// With bListOnly it stops after the listing and opens nothing. In both modes the enumerator stays
// until ReleaseEndpoint, also when a later step throws.
void clWinEngine::InitAudioBase(int32_t iLookupDirection, bool bListOnly)
{
    clString strRequest = strRequested;
    const clXmlElement* pSettings = upSettings.get();

    // An enumerator still present means that the last run was not released; going on would replace
    // objects in use.
    if (pEnumerator)
        throw clXWinEngine("clWinMiniEngine::InitAudioBase(): multi-entry");

    IMMDeviceEnumerator* pRawEnumerator = nullptr;
    HRESULT hr =
        AudioSystem().CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(&pRawEnumerator));
    if (FAILED(hr))
        throw clXWinEngine("clWinEngine::InitAudioBase(): CoCreateInstance(IMMDeviceEnumerator)",
                           static_cast<int32_t>(HRESULT_CODE(hr)));
    pEnumerator.reset(pRawEnumerator);

    const EDataFlow Flow = iLookupDirection == iDirInput ? eCapture : eRender;
    // Entries left by an earlier run are reused, and opening a device then does not list them all
    // again.
    if (mapDevices.empty())
    {
        IMMDeviceCollection* pRawCollection = nullptr;
        // Endpoints with nothing plugged in are listed too; disabled ones and those no longer
        // present are not.
        hr = pEnumerator->EnumAudioEndpoints(Flow, DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED,
                                             &pRawCollection);
        if (FAILED(hr))
            throw clXWinEngine("clWinEngine::InitAudioBase(): IMMDeviceEnumerator::EnumAudioEndpoints()",
                               static_cast<int32_t>(HRESULT_CODE(hr)));
        clComRef<IMMDeviceCollection> pCollection(pRawCollection);
        UINT uCount = 0;
        hr = pCollection->GetCount(&uCount);
        if (FAILED(hr))
            throw clXWinEngine("clWinEngine::InitAudioBase(): IMMDeviceCollection::GetCount()",
                               static_cast<int32_t>(HRESULT_CODE(hr)));
        vecDeviceIds.clear();
        mapDevices.clear();
        vecDeviceIds.push_back(clString("Default endpoint"));
        stDeviceDesc Default;
        Default.strName = "Default endpoint";
        // The default entry is stored under a string of no length, so that a run without a request
        // finds it in the lookup below.
        mapDevices.emplace(clString(), Default);
        Log(' ', " found endpoints:");
        uint32_t uListed = 0;
        for (UINT i = 0; i < uCount; ++i)
        {
            IMMDevice* pRawEndpoint = nullptr;
            // One endpoint that cannot be fetched does not end the listing of the others.
            if (FAILED(pCollection->Item(i, &pRawEndpoint)) || pRawEndpoint == nullptr)
                continue;
            clComRef<IMMDevice> pEndpoint(pRawEndpoint);
            ListEndpoint(pEndpoint.get(), uListed);
        }
    }

    if (bListOnly)
        return;

    if (pSettings != nullptr)
    {
        const clString* pValue = nullptr;
        // The settings override the request made earlier, and "endpoint" goes before "device" when
        // both are given.
        if (pSettings->GetAttribute("endpoint", pValue))
            strRequest = *pValue;
        else if (pSettings->GetAttribute("device", pValue))
            strRequest = *pValue;
        if (pSettings->GetAttribute("period_time", pValue))
        {
            const int64_t iMs = pValue->ToInt();
            // Milliseconds to units of 100 ns: 10 ms become 100000. Zero and negative values are
            // not lengths and pass unscaled.
            hnsPeriod = iMs > 0 ? iMs * 10000 : iMs;
            Log(' ', " period time set");
        }
        else
        {
            hnsPeriod = 0;
            Log(' ', " period time not set, using default");
        }
    }

    IMMDevice* pRawDevice = nullptr;
    if (strRequest.Length() != 0)
    {
        Log(' ', clString(" open audio endpoint GUID: ") + clLogFile::Excerpt(strRequest));
        hr = pEnumerator->GetDevice(Utf8ToWide(strRequest.c_str(), strRequest.Length()).c_str(), &pRawDevice);
        if (FAILED(hr))
            throw clXWinEngine("clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice()",
                               static_cast<int32_t>(HRESULT_CODE(hr)));
    }
    else
    {
        Log(' ', " open default audio endpoint");
        hr = pEnumerator->GetDefaultAudioEndpoint(iDirection == iDirInput ? eCapture : eRender, eMultimedia,
                                                  &pRawDevice);
        if (FAILED(hr))
            throw clXWinEngine("clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDefaultAudioEndpoint()",
                               static_cast<int32_t>(HRESULT_CODE(hr)));
    }
    pDevice.reset(pRawDevice);

    // Set back first, so that an endpoint missing from the map does not keep the type and details
    // of the one before.
    eEndpointType = EndpointType::Default;
    strEndpointName.Clear();
    strInfo2.Clear();
    strInfo3.Clear();
    strInfo4.Clear();
    // A device can open without being found here, for example when it is requested by its
    // identifier but listed under its key text. It then runs with the default type and no name.
    auto itEntry = mapDevices.find(strRequest);
    if (itEntry != mapDevices.end())
    {
        const stDeviceDesc& Entry = itEntry->second;
        strEndpointName = Entry.strName;
        strInfo1 = Entry.strName;
        Log(' ', clString(" currently using: '") + Entry.strName + "'");
        const clString& n = Entry.strName;
        // The first match decides, so the order counts: "Digital Line" becomes Line, because that
        // word is tested before "Digital". A name with none of these words stays at Default.
        if (n.PosPtr("Speakers") != nullptr)
            eEndpointType = EndpointType::Speakers;
        else if (n.PosPtr("Headphones") != nullptr)
            eEndpointType = EndpointType::Headphones;
        else if (n.PosPtr("Microphone") != nullptr)
            eEndpointType = EndpointType::Microphone;
        else if (n.PosPtr("Line") != nullptr)
            eEndpointType = EndpointType::Line;
        else if (n.PosPtr("SPDIF") != nullptr || n.PosPtr("S/PDIF") != nullptr ||
                 n.PosPtr("Digital") != nullptr)
            eEndpointType = EndpointType::SPDIF;
        strInfo2 = Entry.strUsbId;
        strInfo3 = Entry.strManufacturer;
        strInfo4 = Entry.strModel;
    }

    // Indexed by the number of the enumerator, so the texts must keep the order of EndpointType,
    // and a new type needs its text here.
    static const char* const apszTypes[] = {" type: Default", " type: Speakers",   " type: Headphones",
                                            " type: Line",    " type: Microphone", " type: S/PDIF"};
    Log(' ', apszTypes[static_cast<int32_t>(eEndpointType)]);
    Log(' ', " engine initialized");
}
