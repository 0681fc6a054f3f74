/*
 * Lays out the buffers exchanged with a USB hub and builds the control codes that select a
 * request. The structures are packed to single bytes because their fields sit at fixed offsets,
 * and the assertions below stop the build if a size drifts. Two requests end in a one-element
 * array that stands for data of variable length, so buffers are sized from the header part plus
 * the real payload.
 */
#pragma once
// Look-alikes of the SDK's USB hub request structures and control codes, with the published layouts.

#include "platform/Handle.h"

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // This and the next two are string descriptor indexes, not text; 0 means the device has no
    // such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

struct USB_ENDPOINT_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};

// 7 bytes plus 4 make 11; natural alignment would pad this to 12 and shift each later array entry.
struct USB_PIPE_INFO
{
    USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
    ULONG ScheduleOffset;
};

enum USB_CONNECTION_STATUS : ULONG
{
    NoDeviceConnected = 0,
    DeviceConnected = 1,
    DeviceFailedEnumeration = 2,
    DeviceGeneralFailure = 3,
    DeviceCausedOvercurrent = 4,
    DeviceNotEnoughPower = 5
};

// Followed by NumberOfOpenPipes entries of USB_PIPE_INFO.
struct USB_NODE_CONNECTION_INFORMATION_EX
{
    ULONG ConnectionIndex;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    UCHAR CurrentConfigurationValue;
    UCHAR Speed;
    BOOLEAN DeviceIsHub;
    USHORT DeviceAddress;
    ULONG NumberOfOpenPipes;
    USB_CONNECTION_STATUS ConnectionStatus;
    // One entry is already inside sizeof, so n pipes take 35 + n * 11 bytes: 57 for two.
    USB_PIPE_INFO PipeList[1];
};

// Followed by the descriptor's bytes.
struct USB_DESCRIPTOR_REQUEST
{
    ULONG ConnectionIndex;
    struct
    {
        UCHAR bmRequest;
        UCHAR bRequest;
        // For a descriptor request the high byte is the type and the low byte the index, so string
        // 2 is 0x0302.
        USHORT wValue;
        USHORT wIndex;
        USHORT wLength;
    } SetupPacket;
    UCHAR Data[1];
};

struct USB_STRING_DESCRIPTOR
{
    // Counts the whole descriptor in bytes, these two header bytes included: 6 for a text of two
    // UTF-16 units, which has no terminator.
    UCHAR bLength;
    UCHAR bDescriptorType;
    char16_t bString[1]; // UTF-16 on the wire, whatever the platform's wide text is
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_PIPE_INFO) == 11);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) - sizeof(USB_PIPE_INFO) == 35);
static_assert(sizeof(USB_DESCRIPTOR_REQUEST) - 1 == 12);

constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;

constexpr DWORD FileDeviceCode(DWORD dwDevice, DWORD dwFunction, DWORD dwMethod, DWORD dwAccess) noexcept
{
    // With device 0x22 and function 274 this gives 0x220000 | 0x448 = 0x220448; function 260 gives
    // 0x220410.
    return (dwDevice << 16) | (dwAccess << 14) | (dwFunction << 2) | dwMethod;
}
constexpr DWORD FILE_DEVICE_USB = 0x22;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX =
    FileDeviceCode(FILE_DEVICE_USB, 274, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION =
    FileDeviceCode(FILE_DEVICE_USB, 260, METHOD_BUFFERED, FILE_ANY_ACCESS);

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
