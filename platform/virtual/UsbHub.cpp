/*
 * Answers USB hub queries from a virtual hardware description instead of a kernel driver.
 * CreateFileW looks the path up among the described hubs and puts a hub object in the handle
 * table. DeviceIoControl turns the handle back into that object and passes the request on by
 * control code, either for the state of a port or for a string descriptor. Both handlers check the
 * buffer sizes first, copy the request into a local, and only then write the output. Failures
 * leave through SetLastError and FALSE or INVALID_HANDLE_VALUE, and exceptions are turned into an
 * error code because the entry points are noexcept.
 */
#include "platform/UsbHub.h"

#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualHardware.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace
{
// An opened hub: the description it was opened from stays alive with the handle.
class clHubObject : public clKernelObject
{
public:
    clHubObject(std::shared_ptr<const clVirtualHardware> p, const stVirtualHub& h) : pHw(std::move(p)), Hub(h)
    {
    }
    std::shared_ptr<const clVirtualHardware> pHw;
    // This is a reference into the description that pHw owns, so pHw must be held for as long as
    // Hub is used.
    const stVirtualHub& Hub;

    // Ports are matched by their stored number, not by their position in the list. The result is
    // null for an unknown number, and both handlers report that as an invalid parameter.
    const stVirtualPort* Port(ULONG uIndex) const
    {
        for (const stVirtualPort& p : Hub.Ports)
            if (p.uNumber == uIndex)
                return &p;
        return nullptr;
    }
};

// Returns FALSE so that a handler can set the error and leave in one statement.
BOOL Fail(DWORD dwError) noexcept
{
    SetLastError(dwError);
    return FALSE;
}

// Builds the whole answer in a zeroed local and copies out only the part before PipeList. A caller
// therefore needs no room for pipes, and the returned size is the same for an empty and an
// occupied port.
BOOL ConnectionInformation(const clHubObject& Hub, void* pIn, DWORD nIn, void* pOut, DWORD nOut,
                           DWORD* pReturned)
{
    constexpr DWORD uFixed = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList);
    if (pIn == nullptr || nIn < sizeof(ULONG))
        return Fail(ERROR_INVALID_PARAMETER);
    if (pOut == nullptr || nOut < uFixed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    ULONG uIndex;
    // The index is copied out rather than read through a cast pointer, since the caller's buffer
    // need not be aligned for a ULONG.
    std::memcpy(&uIndex, pIn, sizeof(uIndex));
    const stVirtualPort* pPort = Hub.Port(uIndex);
    if (pPort == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    USB_NODE_CONNECTION_INFORMATION_EX Info;
    std::memset(&Info, 0, sizeof(Info));
    Info.ConnectionIndex = uIndex;
    Info.ConnectionStatus = static_cast<USB_CONNECTION_STATUS>(pPort->uStatus);
    // A port in any other state reports its index and status only; the descriptor, speed and
    // address stay zero from the memset.
    if (pPort->uStatus == DeviceConnected)
    {
        USB_DEVICE_DESCRIPTOR& d = Info.DeviceDescriptor;
        d.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
        // Descriptor type 1 is the device descriptor in the USB standard.
        d.bDescriptorType = 1;
        d.bcdUSB = pPort->uBcdUsb;
        d.bDeviceClass = pPort->uClass;
        d.bMaxPacketSize0 = 64;
        d.idVendor = pPort->uVendor;
        d.idProduct = pPort->uProduct;
        d.bcdDevice = pPort->uBcdDevice;
        d.iManufacturer = pPort->uManufacturer;
        d.iProduct = pPort->uProductIndex;
        d.iSerialNumber = pPort->uSerial;
        d.bNumConfigurations = 1;
        Info.CurrentConfigurationValue = 1;
        Info.Speed = 2;
        Info.DeviceAddress = static_cast<USHORT>(uIndex);
    }
    std::memcpy(pOut, &Info, uFixed);
    if (pReturned != nullptr)
        *pReturned = uFixed;
    return TRUE;
}

// Answers a request for a string descriptor of the device on one port. The descriptor is built in
// full first and then cut to what the caller asked for and has room for, so a short buffer gives a
// truncated answer and not an error.
BOOL StringDescriptor(const clHubObject& Hub, void* pIn, DWORD nIn, void* pOut, DWORD nOut, DWORD* pReturned)
{
    constexpr DWORD uHeader = offsetof(USB_DESCRIPTOR_REQUEST, Data);
    if (pIn == nullptr || nIn < uHeader)
        return Fail(ERROR_INVALID_PARAMETER);
    if (pOut == nullptr || nOut < uHeader)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    USB_DESCRIPTOR_REQUEST Req;
    // Only the header is copied in; nOut and nIn have been checked against that size, and Req.Data
    // is not read afterwards.
    std::memcpy(&Req, pIn, uHeader);
    const stVirtualPort* pPort = Hub.Port(Req.ConnectionIndex);
    if (pPort == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (pPort->uStatus != DeviceConnected)
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    // wValue holds the descriptor type in its high byte and the string index in its low byte:
    // 0x0302 asks for type 3, index 2.
    const unsigned uType = Req.SetupPacket.wValue >> 8;
    const unsigned uIndex = Req.SetupPacket.wValue & 0xFF;
    if (uType != USB_STRING_DESCRIPTOR_TYPE)
        return Fail(ERROR_GEN_FAILURE);
    // The descriptor as the device would send it: length, type, UTF-16 units.
    uint8_t Desc[255];
    size_t uLen = 2;
    auto Put16 = [&](char16_t c)
    {
        // Units that no longer fit are dropped whole. Starting at 2 and growing by 2, uLen stops
        // at 254, so at most 126 units are kept and the length still fits the single byte in
        // Desc[0].
        if (uLen + 2 <= sizeof(Desc))
        {
            Desc[uLen++] = static_cast<uint8_t>(c);
            Desc[uLen++] = static_cast<uint8_t>(c >> 8);
        }
    };
    // Index 0 is no text in USB: it returns the list of language identifiers the device supports.
    if (uIndex == 0)
    {
        for (uint16_t uLang : pPort->Languages)
            Put16(static_cast<char16_t>(uLang));
    }
    else
    {
        const stVirtualString* pStr = nullptr;
        // A string of the language asked for wins over one written for every language.
        for (const stVirtualString& s : pPort->Strings)
        {
            if (s.uIndex != uIndex)
                continue;
            if (s.iLanguage == Req.SetupPacket.wIndex)
            {
                pStr = &s;
                break;
            }
            // A negative iLanguage marks text for every language. The first such entry is only
            // remembered, because an exact match may still follow in the list.
            if (s.iLanguage < 0 && pStr == nullptr)
                pStr = &s;
        }
        if (pStr == nullptr)
            return Fail(ERROR_GEN_FAILURE);
        for (char16_t c : pStr->Text)
            Put16(c);
    }
    // The length byte gives the full length even when less is copied. For a three-letter string it
    // is 2 + 3 * 2 = 8, so a caller that asked for 2 bytes can learn how much to ask for next.
    Desc[0] = static_cast<uint8_t>(uLen);
    Desc[1] = USB_STRING_DESCRIPTOR_TYPE;
    // nOut - uHeader cannot wrap below zero, because smaller output buffers were refused above.
    const size_t uCopy = std::min<size_t>({uLen, Req.SetupPacket.wLength, nOut - uHeader});
    auto pOutBytes = static_cast<uint8_t*>(pOut);
    // Input and output may be one buffer: the header goes back as it came.
    std::memcpy(pOutBytes, &Req, uHeader);
    std::memcpy(pOutBytes + uHeader, Desc, uCopy);
    if (pReturned != nullptr)
        *pReturned = static_cast<DWORD>(uHeader + uCopy);
    return TRUE;
}
} // namespace

HANDLE clVirtualAudioSystem::CreateFileW(LPCWSTR pszFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                         void* pSecurityAttributes, DWORD dwCreationDisposition,
                                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept
{
    (void)dwDesiredAccess;
    (void)dwShareMode;
    (void)pSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    try
    {
        // A hub can only be opened, not created, so any other disposition is refused before the
        // lookup.
        if (pszFileName == nullptr || dwCreationDisposition != OPEN_EXISTING)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto pHw = clVirtualHardware::Current();
        const stVirtualHub* pHub = pHw->FindHub(VirtualToUtf8(pszFileName));
        if (pHub == nullptr)
        {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // The description can hold a hub that exists but refuses to open, and it supplies the
        // error code to report.
        if (!pHub->bOpen)
        {
            SetLastError(pHub->dwOpenError);
            return INVALID_HANDLE_VALUE;
        }
        // The object gets the same pHw the hub was found in; pHub points into that description and
        // would dangle without it.
        HANDLE h = clHandleTable::Insert(std::make_shared<clHubObject>(pHw, *pHub));
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL clVirtualAudioSystem::DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuffer,
                                           DWORD nInBufferSize, void* pOutBuffer, DWORD nOutBufferSize,
                                           DWORD* pBytesReturned, void* pOverlapped) noexcept
{
    (void)pOverlapped;
    // Cleared before anything can fail, so each failing path reports zero bytes; the handlers set
    // it only on success.
    if (pBytesReturned != nullptr)
        *pBytesReturned = 0;
    try
    {
        // The lookup asks for a hub object by type, and an empty result is reported as an invalid
        // handle. The request is finished before the call returns, as pOverlapped is ignored.
        auto pHub = clHandleTable::LookupAs<clHubObject>(hDevice);
        if (!pHub)
            return Fail(ERROR_INVALID_HANDLE);
        switch (dwIoControlCode)
        {
        case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
            return ConnectionInformation(*pHub, pInBuffer, nInBufferSize, pOutBuffer, nOutBufferSize,
                                         pBytesReturned);
        case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
            return StringDescriptor(*pHub, pInBuffer, nInBufferSize, pOutBuffer, nOutBufferSize,
                                    pBytesReturned);
        default:
            return Fail(ERROR_INVALID_FUNCTION);
        }
    }
    catch (...)
    {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
