/*
 * Checks the virtual device tree: node properties, parent links, interface lists, and the hub
 * requests that yield a USB device's ids and strings. Most tests run on the small tree in cpTree,
 * while the last loads the example file and joins the calls into one walk. That walk goes from an
 * endpoint's interface path to its node, up the parents to the USB device, then to the hub's path
 * and the port named by the device's address. The static helpers of the fixture hold the two-step
 * property read and the descriptor layout, so the tests can compare plain strings.
 */
#include "PlatformTestUtil.h"

#include <algorithm>
#include <cwctype>

namespace
{
// The device's address="2" is the number of the hub port that describes it, which is how the two
// are joined. ROOT and the hubs have no address, and the interface with present="0" shows up only
// in lists that ask for all devices. The hub element itself supplies a present interface of the
// hub class. Port 3 exists but is empty, and the second hub exists but refuses to open with error
// 5.
const char* const cpTree = R"xml(<virtual-hardware>
  <devnode id="ROOT"/>
  <devnode id="USB\ROOT_HUB\1" parent="ROOT">
    <hub path="\\?\usb#root_hub#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}">
      <port number="2" vid="20b1" pid="3008" manufacturer="1" product="2" serial="3" languages="0409 0407">
        <string index="1" text="Acme"/>
        <string index="2" text="Acme DAC"/>
        <string index="2" lang="0407" text="Acme Wandler"/>
      </port>
      <port number="3" status="none"/>
    </hub>
    <interface path="\\?\old#hub" class="{F18A0E88-C30C-11D0-8815-00A0C906BED8}" present="0"/>
  </devnode>
  <devnode id="USB\VID_20B1&amp;PID_3008\0001" parent="USB\ROOT_HUB\1" bus-desc="Acme USB DAC" address="2">
    <interface path="\\?\usb#vid_20b1&amp;pid_3008#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global"
               class="{6994AD04-93EF-11D0-A3CC-00A0C9223196}"/>
  </devnode>
  <devnode id="USB\ROOT_HUB\2" parent="ROOT">
    <hub path="\\?\usb#root_hub#2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}" open="fail" error="5"/>
  </devnode>
</virtual-hardware>)xml";

// The class lists take the class as a writable identifier, as the SDK declares them.
GUID HubClass = GUID_DEVINTERFACE_USB_HUB;

// The same path as in cpTree, where XML needs the ampersand written as an entity.
const wchar_t* const cpDacInterface =
    L"\\\\?\\usb#vid_20b1&pid_3008#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";

class DeviceNodeTest : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        clVirtualHwFixture::SetUp();
        Load(cpTree);
    }

    // Finds a node by its instance id. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value, so after a failed lookup the test goes on with whatever was written to
    // dn, which starts as 0.
    static DEVINST Locate(const wchar_t* psz)
    {
        DEVINST dn = 0;
        EXPECT_EQ(VirtualAudioSystem().CM_Locate_DevNodeW(&dn, Writable(psz), CM_LOCATE_DEVNODE_NORMAL),
                  CR_SUCCESS);
        return dn;
    }

    // A string property read the way the WASAPI engine reads one: size query first.
    static std::wstring NodeString(DEVINST dn, const DEVPROPKEY& Key)
    {
        DEVPROPTYPE Type = 0;
        ULONG uSize = 0;
        EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &Key, &Type, nullptr, &uSize, 0),
                  CR_BUFFER_SMALL);
        EXPECT_EQ(Type, DEVPROP_TYPE_STRING);
        std::vector<BYTE> Buf(uSize);
        EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &Key, &Type, Buf.data(), &uSize, 0),
                  CR_SUCCESS);
        EXPECT_EQ(uSize, Buf.size());
        return std::wstring(reinterpret_cast<const wchar_t*>(Buf.data()));
    }

    // Outcome of one descriptor request. Buf keeps the whole exchange: the 12 request bytes come
    // first and the descriptor starts at offset 12.
    struct stDescriptor
    {
        BOOL bOk = FALSE;
        DWORD dwReturned = 0;
        std::vector<BYTE> Buf;
    };

    // A string descriptor request as the engine sends it: 12 bytes of header, 255 of data, in and out.
    static stDescriptor StringDescriptor(HANDLE h, ULONG uPort, unsigned uIndex, USHORT uLang)
    {
        stDescriptor d;
        d.Buf.assign(267, 0);
        USB_DESCRIPTOR_REQUEST Req{};
        Req.ConnectionIndex = uPort;
        // The high byte is the descriptor type, 3 for strings, and the low byte the string index,
        // so index 2 gives 0x0302. Index 0 asks for the list of languages.
        Req.SetupPacket.wValue = static_cast<USHORT>(0x0300 | uIndex);
        Req.SetupPacket.wIndex = uLang;
        Req.SetupPacket.wLength = 255;
        // The 12 bytes are the 4-byte connection index and the 8-byte setup packet. The rest of
        // the buffer stays zero until the answer is written over it.
        std::memcpy(d.Buf.data(), &Req, 12);
        d.bOk = VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                                     d.Buf.data(), 267, d.Buf.data(), 267, &d.dwReturned,
                                                     nullptr);
        return d;
    }

    // Decodes a descriptor whose first byte is its length, counting the two header bytes, and
    // whose second is its type. "Acme" has 4 UTF-16 units, so the length is 2 + 8 = 10 and the
    // call returns 12 + 10 = 22 bytes. The text has no closing NUL, which is why its count is
    // taken from the length. Call it only after a request that succeeded, or the length is not
    // meaningful.
    static std::u16string Text(const stDescriptor& d)
    {
        const BYTE L = d.Buf[12];
        EXPECT_EQ(d.Buf[13], USB_STRING_DESCRIPTOR_TYPE);
        EXPECT_EQ(d.dwReturned, 12u + L);
        return std::u16string(reinterpret_cast<const char16_t*>(d.Buf.data() + 14), (L - 2) / 2);
    }
};

TEST_F(DeviceNodeTest, PropertyQueriesFollowTheSizeProtocol)
{
    const DEVINST dn = Locate(L"usb\\vid_20b1&pid_3008\\0001"); // case does not matter
    EXPECT_EQ(NodeString(dn, DEVPKEY_Device_InstanceId), L"USB\\VID_20B1&PID_3008\\0001");
    EXPECT_EQ(NodeString(dn, DEVPKEY_Device_BusReportedDeviceDesc), L"Acme USB DAC");

    // Too small a buffer: the size needed again; the address is a 32-bit value.
    DEVPROPTYPE Type = 0;
    // Four bytes cannot hold the id, so the call must report the full need: 26 characters and the
    // NUL.
    BYTE Small[4];
    ULONG uSize = sizeof(Small);
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &DEVPKEY_Device_InstanceId, &Type, Small,
                                                            &uSize, 0),
              CR_BUFFER_SMALL);
    EXPECT_EQ(uSize, sizeof(WCHAR) * (26 + 1));
    uint32_t uAddress = 0;
    // The size is both input and output, so it has to be set again after the failed call above
    // changed it.
    uSize = sizeof(uAddress);
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &DEVPKEY_Device_Address, &Type,
                                                            reinterpret_cast<BYTE*>(&uAddress), &uSize, 0),
              CR_SUCCESS);
    EXPECT_EQ(Type, DEVPROP_TYPE_UINT32);
    EXPECT_EQ(uAddress, 2u);

    // Absent properties, bad nodes and bad calls.
    const DEVINST dnHub = Locate(L"USB\\ROOT_HUB\\1");
    // The hub has no address in cpTree. A missing property is reported as such even by a size
    // query, and differs from an unknown node, which gives CR_INVALID_DEVNODE.
    uSize = 0;
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dnHub, &DEVPKEY_Device_Address, &Type, nullptr,
                                                            &uSize, 0),
              CR_NO_SUCH_VALUE);
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(999, &DEVPKEY_Device_InstanceId, &Type, nullptr,
                                                            &uSize, 0),
              CR_INVALID_DEVNODE);
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &DEVPKEY_Device_InstanceId, &Type, nullptr,
                                                            &uSize, 1),
              CR_INVALID_FLAG);
    // A null buffer is allowed only with a size of 0; claiming 8 bytes without a buffer is an
    // error of its own.
    uSize = 8;
    EXPECT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &DEVPKEY_Device_InstanceId, &Type, nullptr,
                                                            &uSize, 0),
              CR_INVALID_POINTER);

    // The interface of an adapter names its node.
    uSize = 0;
    // The same size protocol as for nodes, but keyed by interface path. It is the step that leads
    // from an audio interface to a place in the tree.
    EXPECT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_PropertyW(
                  cpDacInterface, &DEVPKEY_Device_InstanceId, &Type, nullptr, &uSize, 0),
              CR_BUFFER_SMALL);
    std::vector<BYTE> Buf(uSize);
    EXPECT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_PropertyW(
                  cpDacInterface, &DEVPKEY_Device_InstanceId, &Type, Buf.data(), &uSize, 0),
              CR_SUCCESS);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(Buf.data())), L"USB\\VID_20B1&PID_3008\\0001");
    uSize = 0;
    EXPECT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_PropertyW(
                  L"\\\\?\\nothing", &DEVPKEY_Device_InstanceId, &Type, nullptr, &uSize, 0),
              CR_NO_SUCH_DEVICE_INTERFACE);
}

TEST_F(DeviceNodeTest, ParentsLeadToTheRoot)
{
    DEVINST dn = Locate(L"USB\\VID_20B1&PID_3008\\0001");
    std::vector<std::wstring> Chain;
    // The limit of 16 ends the test even if the parent links formed a loop. The normal way out is
    // the top node, whose parent query gives CR_NO_SUCH_DEVNODE.
    for (int i = 0; i < 16; ++i)
    {
        Chain.push_back(NodeString(dn, DEVPKEY_Device_InstanceId));
        DEVINST dnParent = 0;
        const CONFIGRET cr = VirtualAudioSystem().CM_Get_Parent(&dnParent, dn, 0);
        if (cr != CR_SUCCESS)
        {
            EXPECT_EQ(cr, CR_NO_SUCH_DEVNODE);
            break;
        }
        dn = dnParent;
    }
    EXPECT_EQ(Chain,
              (std::vector<std::wstring>{L"USB\\VID_20B1&PID_3008\\0001", L"USB\\ROOT_HUB\\1", L"ROOT"}));
    // Starts at 7 so that the check below proves a failed lookup clears the result instead of
    // leaving it untouched.
    DEVINST dnNone = 7;
    EXPECT_EQ(VirtualAudioSystem().CM_Locate_DevNodeW(&dnNone, Writable(L"USB\\VID_FFFF"), 0),
              CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(dnNone, 0u);
}

TEST_F(DeviceNodeTest, InterfaceListsOfAClass)
{
    ULONG uLen = 0;
    // Lengths here count characters, not bytes as in the property calls. The PRESENT flag is zero,
    // so the plain 0 passed further down asks for the same list.
    ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_List_SizeW(
                  &uLen, &HubClass, Writable(L"USB\\ROOT_HUB\\1"), CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    const std::wstring strHub = L"\\\\?\\usb#root_hub#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    EXPECT_EQ(uLen, strHub.size() + 2); // the path, its NUL and the list's NUL
    std::vector<wchar_t> Buf(uLen);
    // One character short, with no room for the list's own NUL, is refused as a whole.
    EXPECT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_ListW(&HubClass, Writable(L"USB\\ROOT_HUB\\1"),
                                                                 Buf.data(), uLen - 1, 0),
              CR_BUFFER_SMALL);
    ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_ListW(&HubClass, Writable(L"USB\\ROOT_HUB\\1"),
                                                                 Buf.data(), uLen, 0),
              CR_SUCCESS);
    EXPECT_EQ(std::wstring(Buf.data()), strHub);
    EXPECT_EQ(Buf[uLen - 1], 0);

    // A node without interfaces of the class has the empty list; absent interfaces count only when asked for.
    ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_List_SizeW(&uLen, &HubClass, Writable(L"ROOT"), 0),
              CR_SUCCESS);
    // An empty list is still one NUL long, so a caller has to test for a length above 1 before
    // using the first path.
    EXPECT_EQ(uLen, 1u);
    ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_List_SizeW(
                  &uLen, &HubClass, Writable(L"USB\\ROOT_HUB\\1"), CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES),
              CR_SUCCESS);
    // Both interfaces are counted now: the hub path and its NUL, the 11 characters of the absent
    // path and its NUL, and the NUL that ends the list.
    EXPECT_EQ(uLen, strHub.size() + 1 + 11 + 1 + 1);
    // An unknown node is an error, unlike a known node that has no such interface.
    EXPECT_EQ(
        VirtualAudioSystem().CM_Get_Device_Interface_List_SizeW(&uLen, &HubClass, Writable(L"NO\\SUCH"), 0),
        CR_INVALID_DEVICE_ID);
}

TEST_F(DeviceNodeTest, HubConnectionInformationAndStrings)
{
    // The path is in upper case while cpTree has it in lower case: opening ignores case too.
    HANDLE h =
        VirtualAudioSystem().CreateFileW(L"\\\\?\\USB#ROOT_HUB#1#{F18A0E88-C30C-11D0-8815-00A0C906BED8}",
                                         GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // The 365-byte buffer with room for 30 pipes, the same buffer in and out.
    std::vector<BYTE> Buf(365, 0);
    ULONG uPort = 2;
    // On input, the first four bytes select the port. Only they are rewritten for the later
    // requests, so the rest of the buffer still holds the previous answer.
    std::memcpy(Buf.data(), &uPort, 4);
    DWORD dwReturned = 0;
    ASSERT_TRUE(VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                                     Buf.data(), 365, Buf.data(), 365, &dwReturned, nullptr));
    // The answer is copied into a typed record, and the pipe list behind it is left out. The casts
    // below hand plain values to EXPECT_EQ, which takes references, as fields of a packed record
    // may be unaligned.
    USB_NODE_CONNECTION_INFORMATION_EX Info;
    std::memcpy(&Info, Buf.data(), sizeof(Info));
    EXPECT_EQ(static_cast<ULONG>(Info.ConnectionStatus), static_cast<ULONG>(DeviceConnected));
    EXPECT_EQ(static_cast<unsigned>(Info.DeviceDescriptor.idVendor), 0x20B1);
    EXPECT_EQ(static_cast<unsigned>(Info.DeviceDescriptor.idProduct), 0x3008);
    EXPECT_EQ(Info.DeviceDescriptor.iManufacturer, 1);
    EXPECT_EQ(Info.DeviceDescriptor.iProduct, 2);
    EXPECT_EQ(Info.DeviceDescriptor.iSerialNumber, 3);

    // An empty port is no failure: the call succeeds and the status says that nothing is
    // connected. A port the hub does not have, such as 9, makes the call itself fail.
    uPort = 3;
    std::memcpy(Buf.data(), &uPort, 4);
    ASSERT_TRUE(VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                                     Buf.data(), 365, Buf.data(), 365, &dwReturned, nullptr));
    std::memcpy(&Info, Buf.data(), sizeof(Info));
    EXPECT_EQ(static_cast<ULONG>(Info.ConnectionStatus), static_cast<ULONG>(NoDeviceConnected));
    uPort = 9;
    std::memcpy(Buf.data(), &uPort, 4);
    EXPECT_FALSE(VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                                      Buf.data(), 365, Buf.data(), 365, &dwReturned,
                                                      nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The language list, then strings by index and language.
    stDescriptor d = StringDescriptor(h, 2, 0, 0);
    ASSERT_TRUE(d.bOk);
    EXPECT_EQ(Text(d), (std::u16string{0x0409, 0x0407}));
    d = StringDescriptor(h, 2, 1, 0x0409);
    ASSERT_TRUE(d.bOk);
    EXPECT_EQ(Text(d), u"Acme");
    // Index 2 has a text for each language, so the pair of requests shows that the language takes
    // part in the choice.
    d = StringDescriptor(h, 2, 2, 0x0407);
    ASSERT_TRUE(d.bOk);
    EXPECT_EQ(Text(d), u"Acme Wandler");
    d = StringDescriptor(h, 2, 2, 0x0409);
    ASSERT_TRUE(d.bOk);
    EXPECT_EQ(Text(d), u"Acme DAC");
    // The two failures differ: a connected device without string 7 gives ERROR_GEN_FAILURE, an
    // empty port ERROR_DEVICE_NOT_CONNECTED. Each error is read straight after the request, before
    // another call can replace it.
    d = StringDescriptor(h, 2, 7, 0x0409);
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    d = StringDescriptor(h, 3, 1, 0x0409);
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    EXPECT_TRUE(VirtualAudioSystem().CloseHandle(h));
    // A closed handle has to be refused by requests and by a second close alike.
    EXPECT_FALSE(VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                                      Buf.data(), 365, Buf.data(), 365, &dwReturned,
                                                      nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(VirtualAudioSystem().CloseHandle(h));
}

TEST_F(DeviceNodeTest, HubThatCannotBeOpened)
{
    struct stCase
    {
        const wchar_t* pszPath;
        DWORD dwError;
    };
    // The first path belongs to a hub in cpTree whose error="5" becomes the last error; the second
    // matches nothing in the tree.
    for (const stCase& c :
         {stCase{L"\\\\?\\usb#root_hub#2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", ERROR_ACCESS_DENIED},
          stCase{L"\\\\?\\usb#root_hub#9", ERROR_FILE_NOT_FOUND}})
    {
        EXPECT_EQ(VirtualAudioSystem().CreateFileW(c.pszPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                                   OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.dwError);
    }
}

// The example file's chains, walked as the WASAPI engine walks them: from each endpoint's adapter to the
// USB device (passing over "&MI_" functions), its hub port and strings.
TEST_F(DeviceNodeTest, ExampleChainsLeadToTheirUsbIdentity)
{
    // From here on the example file answers the calls in place of cpTree, so its endpoint names,
    // ids and strings must stay in step with the table below.
    clVirtualHardware::LoadFile((RepoRoot() / "examples" / "virtual-hw.xml").string().c_str());
    struct stCase
    {
        const char* pszName;
        uint16_t uVendor, uProduct;
        // As the descriptors carry them: UTF-16.
        const char16_t* pszManufacturer;
        const char16_t* pszProduct;
    };
    // A vendor of 0 marks an endpoint whose chain has no USB device. Its remaining columns are not
    // compared, as the loop moves on before the hub is asked.
    const stCase Cases[] = {
        {"Speakers (Orvane USB DAC)", 0x20B1, 0x3008, u"Orvane Audio", u"Orvane USB DAC 384"},
        {"Microphone (Orvane Headset)", 0x046D, 0x0A44, u"Orvane", u"Orvane Headset H1"},
        {"Digital Audio (S/PDIF) (Realtek High Definition Audio)", 0, 0, u"", u""},
    };
    for (const stCase& c : Cases)
    {
        const stVirtualEndpoint* pEp = nullptr;
        for (const stVirtualEndpoint& e : clVirtualHardware::Current()->Endpoints())
            if (e.strName == c.pszName)
                pEp = &e;
        ASSERT_NE(pEp, nullptr) << c.pszName;
        // The connector id carries a prefix that ends in "}."; what follows is the interface path.
        const std::wstring strPath = Wide(pEp->strConnector.substr(pEp->strConnector.find("}.") + 2));
        DEVPROPTYPE Type = 0;
        ULONG uSize = 0;
        ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_PropertyW(
                      strPath.c_str(), &DEVPKEY_Device_InstanceId, &Type, nullptr, &uSize, 0),
                  CR_BUFFER_SMALL);
        std::vector<BYTE> Id(uSize);
        ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_PropertyW(
                      strPath.c_str(), &DEVPKEY_Device_InstanceId, &Type, Id.data(), &uSize, 0),
                  CR_SUCCESS);
        DEVINST dn = Locate(reinterpret_cast<const wchar_t*>(Id.data()));
        bool bUsb = false;
        // Climbs until the USB device is found, the top is passed, or 16 nodes have been seen. On
        // success dn stays on the device itself, because the parent is fetched only while bUsb is
        // false.
        for (int i = 0; i < 16 && !bUsb; ++i)
        {
            std::wstring s = NodeString(dn, DEVPKEY_Device_InstanceId);
            // The comparisons below are case-sensitive, whereas node ids may be written in either
            // case.
            std::transform(s.begin(), s.end(), s.begin(),
                           [](wchar_t ch) { return static_cast<wchar_t>(std::towupper(ch)); });
            // Cuts off the instance part: the search starts behind "USB\", so
            // "USB\VID_20B1&PID_3008\0001" leaves "USB\VID_20B1&PID_3008". An "&MI_" inside the
            // instance part can then not be mistaken for a function of a composite device.
            const std::wstring strHead = s.substr(0, s.find(L'\\', 4));
            bUsb =
                s.size() > 7 && s.rfind(L"USB\\VID_", 0) == 0 && strHead.find(L"&MI_") == std::wstring::npos;
            DEVINST dnParent = 0;
            if (!bUsb && VirtualAudioSystem().CM_Get_Parent(&dnParent, dn, 0) != CR_SUCCESS)
                break;
            if (!bUsb)
                dn = dnParent;
        }
        EXPECT_EQ(bUsb, c.uVendor != 0) << c.pszName;
        if (!bUsb)
            continue;
        // A USB device's address is its port number on the parent hub, so both the address and the
        // parent are needed to ask the hub about it.
        uint32_t uPortNo = 0;
        uSize = 4;
        ASSERT_EQ(VirtualAudioSystem().CM_Get_DevNode_PropertyW(dn, &DEVPKEY_Device_Address, &Type,
                                                                reinterpret_cast<BYTE*>(&uPortNo), &uSize, 0),
                  CR_SUCCESS);
        DEVINST dnHub = 0;
        ASSERT_EQ(VirtualAudioSystem().CM_Get_Parent(&dnHub, dn, 0), CR_SUCCESS);
        // Not const, because the list calls take the id as a writable string.
        std::wstring strHubId = NodeString(dnHub, DEVPKEY_Device_InstanceId);
        ULONG uLen = 0;
        ASSERT_EQ(
            VirtualAudioSystem().CM_Get_Device_Interface_List_SizeW(&uLen, &HubClass, strHubId.data(), 0),
            CR_SUCCESS);
        // A length of 1 is the empty list. At least 2 means there is a first path, which the open
        // call reads up to its NUL.
        ASSERT_GE(uLen, 2u);
        std::vector<wchar_t> List(uLen);
        ASSERT_EQ(VirtualAudioSystem().CM_Get_Device_Interface_ListW(&HubClass, strHubId.data(), List.data(),
                                                                     uLen, 0),
                  CR_SUCCESS);
        HANDLE h = VirtualAudioSystem().CreateFileW(List.data(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<BYTE> Buf(365, 0);
        std::memcpy(Buf.data(), &uPortNo, 4);
        DWORD dw = 0;
        ASSERT_TRUE(VirtualAudioSystem().DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                                         Buf.data(), 365, Buf.data(), 365, &dw, nullptr));
        USB_NODE_CONNECTION_INFORMATION_EX Info;
        std::memcpy(&Info, Buf.data(), sizeof(Info));
        EXPECT_EQ(static_cast<unsigned>(Info.DeviceDescriptor.idVendor), c.uVendor);
        EXPECT_EQ(static_cast<unsigned>(Info.DeviceDescriptor.idProduct), c.uProduct);
        // The string indexes come from the device descriptor just read, so a wrong port or
        // descriptor also shows up as a wrong text.
        EXPECT_EQ(Text(StringDescriptor(h, uPortNo, Info.DeviceDescriptor.iManufacturer, 0x0409)),
                  c.pszManufacturer);
        EXPECT_EQ(Text(StringDescriptor(h, uPortNo, Info.DeviceDescriptor.iProduct, 0x0409)), c.pszProduct);
        VirtualAudioSystem().CloseHandle(h);
    }
}
} // namespace
