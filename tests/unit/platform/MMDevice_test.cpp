/*
 * Exercises the simulated endpoint API through its COM interfaces: enumeration, default and named
 * look-up, property stores, topology, injected errors and QueryInterface. SetUp() loads one shared
 * description per test, and the tests then reach its endpoints through Enumerator(), Device() and
 * Client(). Calls hand out raw pointers, which the tests put in a clComRef so that one reference
 * is released at scope end. Texts go back through CoTaskMemFree() or PropVariantClear() once they
 * have been copied. A second Load() inside a test replaces the shared description.
 */
#include "PlatformTestUtil.h"

namespace
{
// The order of the endpoints matters, since the collection tests compare whole lists. r1 has every
// text the property tests read, while c1 has no key, adapter or connector and stands for the
// absent values. r5 fails when it is fetched from a collection; r6 can be fetched but fails on
// GetId and OpenPropertyStore. The raw string keeps single backslashes, while the XML parser turns
// &amp; into a plain ampersand.
const char* const cpEndpoints = R"xml(<virtual-hardware>
  <endpoint id="r1" flow="render" name="Speakers (A)" key="KEY-R1" matching-device-id="usb\vid_1234&amp;pid_5678"
            interface-name="A Adapter" connector="{2}.\\?\usb#a\global"/>
  <endpoint id="c1" flow="capture" name="Microphone (B)"/>
  <endpoint id="r2" flow="render" name="Line Out" default="1"/>
  <endpoint id="r3" flow="render" name="Unplugged" state="unplugged"/>
  <endpoint id="r4" flow="render" name="Disabled" state="disabled"/>
  <endpoint id="r5" flow="render">
    <fault call="Item" result="0x80004005"/>
  </endpoint>
  <endpoint id="r6" flow="render" name="No store">
    <fault call="OpenPropertyStore" result="0x80070005"/>
    <fault call="GetId" result="0x8007000E"/>
  </endpoint>
</virtual-hardware>)xml";

class MMDeviceTest : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        clVirtualHwFixture::SetUp();
        // Loaded anew for each test, because the base class's TearDown() resets the hardware.
        Load(cpEndpoints);
    }

    // p is borrowed, so the caller's reference must last through the call. GetId allocates the
    // text; it is copied into s before it is freed.
    static std::string Id(IMMDevice* p)
    {
        LPWSTR pszId = nullptr;
        EXPECT_EQ(p->GetId(&pszId), S_OK);
        std::string s = VirtualToUtf8(pszId);
        CoTaskMemFree(pszId);
        return s;
    }

    // The identifiers of a collection; "!" for an item that cannot be read, "?" for an unreadable id.
    static std::vector<std::string> Ids(EDataFlow Flow, DWORD dwMask)
    {
        IMMDeviceCollection* pc = nullptr;
        EXPECT_EQ(Enumerator()->EnumAudioEndpoints(Flow, dwMask, &pc), S_OK);
        clComRef<IMMDeviceCollection> Coll(pc);
        UINT u = 0;
        EXPECT_EQ(Coll->GetCount(&u), S_OK);
        std::vector<std::string> v;
        for (UINT i = 0; i < u; ++i)
        {
            IMMDevice* pd = nullptr;
            // An item can be counted and still fail to be fetched, as r5 does. The marker keeps
            // its place in the list, so the positions of later items stay comparable.
            if (FAILED(Coll->Item(i, &pd)))
            {
                v.push_back("!");
                continue;
            }
            clComRef<IMMDevice> Dev(pd);
            LPWSTR pszId = nullptr;
            // After a failed GetId pszId is still null, which CoTaskMemFree() accepts, so both
            // outcomes share one clean-up.
            v.push_back(SUCCEEDED(pd->GetId(&pszId)) ? VirtualToUtf8(pszId) : "?");
            CoTaskMemFree(pszId);
        }
        return v;
    }

    // Returns "<empty>" for VT_EMPTY, which keeps a value that is absent apart from one that is an
    // empty string.
    static std::string Text(IPropertyStore* p, const PROPERTYKEY& Key)
    {
        PROPVARIANT v;
        EXPECT_EQ(p->GetValue(Key, &v), S_OK);
        std::string s = v.vt == VT_LPWSTR ? VirtualToUtf8(v.pwszVal) : "<empty>";
        // Any other variant type would also have produced "<empty>" above, so this check is what
        // makes a wrong type fail.
        EXPECT_TRUE(v.vt == VT_LPWSTR || v.vt == VT_EMPTY);
        PropVariantClear(&v);
        return s;
    }
};

TEST_F(MMDeviceTest, CollectionsFollowFlowStateAndOrder)
{
    const DWORD dwUsual = DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED;
    // r4 is missing because the mask leaves out disabled endpoints. r5 shows as "!" and r6 as "?",
    // which proves that a faulty endpoint still takes its place.
    EXPECT_EQ(Ids(eRender, dwUsual), (std::vector<std::string>{"r1", "r2", "r3", "!", "?"}));
    EXPECT_EQ(Ids(eCapture, dwUsual), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(Ids(eRender, DEVICE_STATE_DISABLED), (std::vector<std::string>{"r4"}));
    // eAll keeps the order of the description across directions, so c1 stands between r1 and r2.
    // The active-only mask drops r3 and r4.
    EXPECT_EQ(Ids(eAll, DEVICE_STATE_ACTIVE), (std::vector<std::string>{"r1", "c1", "r2", "!", "?"}));

    IMMDeviceCollection* pc = nullptr;
    // An empty state mask is an error, not a request for an empty collection.
    EXPECT_EQ(Enumerator()->EnumAudioEndpoints(eRender, 0, &pc), E_INVALIDARG);
    // eAll has the value 2, so 3 is the first value past the valid directions.
    EXPECT_EQ(Enumerator()->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &pc),
              E_INVALIDARG);
}

TEST_F(MMDeviceTest, DefaultEndpointAndLookUp)
{
    clComRef<IMMDeviceEnumerator> pEnum = Enumerator();
    IMMDevice* p = nullptr;
    // r1 comes first in the description, but the default="1" of r2 takes precedence.
    ASSERT_EQ(pEnum->GetDefaultAudioEndpoint(eRender, eMultimedia, &p), S_OK);
    // The temporary clComRef lives until the end of the statement and then releases the reference,
    // which leaves p free for the next call.
    EXPECT_EQ(Id(clComRef<IMMDevice>(p).get()), "r2");
    ASSERT_EQ(pEnum->GetDefaultAudioEndpoint(eCapture, eMultimedia, &p), S_OK); // first active one
    EXPECT_EQ(Id(clComRef<IMMDevice>(p).get()), "c1");
    // A default belongs to one direction, so eAll is refused here although enumeration accepts it.
    EXPECT_EQ(pEnum->GetDefaultAudioEndpoint(eAll, eMultimedia, &p), E_INVALIDARG);

    // By identifier or by the key property.
    ASSERT_EQ(pEnum->GetDevice(L"KEY-R1", &p), S_OK);
    EXPECT_EQ(Id(clComRef<IMMDevice>(p).get()), "r1");
    // An unplugged endpoint can still be looked up and asked for its state; it is Activate that
    // refuses it.
    ASSERT_EQ(pEnum->GetDevice(L"r3", &p), S_OK);
    clComRef<IMMDevice> Unplugged(p);
    DWORD dwState = 0;
    EXPECT_EQ(Unplugged->GetState(&dwState), S_OK);
    EXPECT_EQ(dwState, DEVICE_STATE_UNPLUGGED);
    void* pv = nullptr;
    EXPECT_EQ(Unplugged->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &pv), AUDCLNT_E_DEVICE_INVALIDATED);
    // p still holds r3's pointer from the look-up above, so the null check that follows proves
    // that a failed GetDevice clears its output.
    EXPECT_EQ(pEnum->GetDevice(L"nope", &p), E_NOTFOUND);
    EXPECT_EQ(p, nullptr);
}

TEST_F(MMDeviceTest, PropertyStoreTextsAndAbsentValues)
{
    IPropertyStore* p = nullptr;
    // The temporary device is released at the end of this statement, so the store has to work
    // without the caller holding the device.
    ASSERT_EQ(Device("r1")->OpenPropertyStore(STGM_READ, &p), S_OK);
    clComRef<IPropertyStore> Store(p);
    EXPECT_EQ(Text(p, PKEY_AudioEndpoint_Key), "KEY-R1");
    EXPECT_EQ(Text(p, PKEY_Device_FriendlyName), "Speakers (A)");
    // StoreKey() turns the device property key into the PROPERTYKEY that Text() takes.
    EXPECT_EQ(Text(p, StoreKey(DEVPKEY_Device_MatchingDeviceId)), "usb\\vid_1234&pid_5678");
    EXPECT_EQ(Text(p, PKEY_DeviceInterface_FriendlyName), "A Adapter");
    EXPECT_EQ(Text(p, StoreKey(DEVPKEY_Device_InstanceId)), "<empty>");

    ASSERT_EQ(Device("c1")->OpenPropertyStore(STGM_READ, &p), S_OK);
    // p now points to c1's store and is owned by Bare, while Store keeps r1's store until the end
    // of the test.
    clComRef<IPropertyStore> Bare(p);
    EXPECT_EQ(Text(p, PKEY_AudioEndpoint_Key), "<empty>");
    EXPECT_EQ(Text(p, StoreKey(DEVPKEY_Device_MatchingDeviceId)), "<empty>");
    // The store is read-only: asking for write access fails even on an endpoint without faults.
    EXPECT_EQ(Device("c1")->OpenPropertyStore(STGM_READWRITE, &p), E_ACCESSDENIED);
}

TEST_F(MMDeviceTest, FaultsOfOneEndpoint)
{
    // Fetching r6 by its identifier succeeds, as its faults name two other calls. The codes
    // expected below are those of the description: 0x80070005 is E_ACCESSDENIED and 0x8007000E is
    // E_OUTOFMEMORY.
    clComRef<IMMDevice> Dev = Device("r6");
    IPropertyStore* ps = nullptr;
    EXPECT_EQ(Dev->OpenPropertyStore(STGM_READ, &ps), E_ACCESSDENIED);
    EXPECT_EQ(ps, nullptr);
    LPWSTR pszId = nullptr;
    EXPECT_EQ(Dev->GetId(&pszId), E_OUTOFMEMORY);
    EXPECT_EQ(pszId, nullptr);
}

TEST_F(MMDeviceTest, TopologyConnectorGivesTheAdapter)
{
    struct stCase
    {
        const char* pszId;
        HRESULT hr;
        const char* pszConnected;
    };
    // The first text is r1's connector attribute with its backslashes escaped for C++. c1 has no
    // connector attribute, so the query fails and the text reads back empty.
    for (const stCase& c : {stCase{"r1", S_OK, "{2}.\\\\?\\usb#a\\global"}, stCase{"c1", E_NOTFOUND, ""}})
    {
        IDeviceTopology* pt = nullptr;
        ASSERT_EQ(Device(c.pszId)->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr,
                                            reinterpret_cast<void**>(&pt)),
                  S_OK);
        clComRef<IDeviceTopology> Topo(pt);
        IConnector* pc = nullptr;
        // An endpoint's topology has a single connector, at index 0, so index 1 is already out of
        // range.
        EXPECT_EQ(Topo->GetConnector(1, &pc), E_INVALIDARG);
        ASSERT_EQ(Topo->GetConnector(0, &pc), S_OK);
        clComRef<IConnector> Conn(pc);
        LPWSTR psz = nullptr;
        EXPECT_EQ(Conn->GetDeviceIdConnectedTo(&psz), c.hr) << c.pszId;
        EXPECT_EQ(VirtualToUtf8(psz), c.pszConnected);
        CoTaskMemFree(psz);
    }
}

TEST_F(MMDeviceTest, CreationFaultsAndUnknownClasses)
{
    void* pv = nullptr;
    const GUID Unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(
        VirtualAudioSystem().CoCreateInstance(Unknown, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &pv),
        REGDB_E_CLASSNOTREG);
    // The class is known here but does not offer the requested interface, which gives a different
    // error from an unknown class.
    EXPECT_EQ(VirtualAudioSystem().CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                    IID_IAudioClient, &pv),
              E_NOINTERFACE);
    // A fault directly under the root applies to the system call and not to one endpoint. Loading
    // this also removes the endpoints of SetUp().
    Load(R"(<virtual-hardware><fault call="CoCreateInstance" result="0x800401F0"/></virtual-hardware>)");
    EXPECT_EQ(VirtualAudioSystem().CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                    IID_IMMDeviceEnumerator, &pv),
              static_cast<HRESULT>(0x800401F0u));
    EXPECT_EQ(pv, nullptr);
    // This load also drops the CoCreateInstance fault, without which Enumerator() below would
    // fail. The enumeration itself succeeds with no endpoints described, and the error appears at
    // GetCount, where 0x80004005 is E_FAIL.
    Load(R"(<virtual-hardware><fault call="GetCount" result="0x80004005"/></virtual-hardware>)");
    IMMDeviceCollection* pc = nullptr;
    ASSERT_EQ(Enumerator()->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &pc), S_OK);
    UINT u = 0;
    EXPECT_EQ(clComRef<IMMDeviceCollection>(pc)->GetCount(&u), E_FAIL);
}
// Each object answers for IUnknown and its own interface, with a reference the caller releases, and for
// nothing else.
TEST_F(MMDeviceTest, QueryInterfaceAnswersOwnInterfaceOnly)
{
    // Each clComRef holds the one reference to its object, which is what lets the test compare
    // absolute counts.
    clComRef<IMMDeviceEnumerator> pEnum = Enumerator();
    clComRef<IMMDevice> pDev = Device("r1");
    clComRef<IAudioClient> pClient = Client("r1");
    struct stCase
    {
        IUnknown* p;
        const IID& Own;
    };
    for (const stCase& c : {stCase{pEnum.get(), IID_IMMDeviceEnumerator}, stCase{pDev.get(), IID_IMMDevice},
                            stCase{pClient.get(), IID_IAudioClient}})
    {
        // The count starts at 1, QueryInterface makes it 2 and AddRef 3. The two releases bring it
        // back to 1, so the second interface starts from the same state.
        for (const IID* pIid : {&IID_IUnknown, &c.Own})
        {
            void* pv = nullptr;
            ASSERT_EQ(c.p->QueryInterface(*pIid, &pv), S_OK);
            EXPECT_EQ(pv, static_cast<void*>(c.p));
            // The answer holds its own reference: one more AddRef/Release pair leaves two.
            EXPECT_EQ(c.p->AddRef(), 3u);
            EXPECT_EQ(c.p->Release(), 2u);
            EXPECT_EQ(static_cast<IUnknown*>(pv)->Release(), 1u);
        }
        // Starting from a non-null value shows that a refused request clears the output.
        void* pv = &pv;
        EXPECT_EQ(c.p->QueryInterface(IID_IAudioCaptureClient, &pv), E_NOINTERFACE);
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(c.p->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    }
}
} // namespace
