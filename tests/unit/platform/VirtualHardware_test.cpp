/*
 * Tests how a hardware description becomes current and what happens when it is missing, refused or
 * replaced. Descriptions arrive as a file, as a string or through an environment variable, and
 * become process-wide state that the endpoint, ASIO and device-node calls answer from. The tests
 * mostly count endpoints to see which description is in force. Because that state is shared, the
 * fixture resets it after each test, and a test that sets the variable clears it itself.
 */
#include "PlatformTestUtil.h"
#include "TestEnvironment.h"

#include <cstdlib>

namespace
{
// With the default mask disabled endpoints are not counted. u starts at 99, so a GetCount that
// writes nothing cannot pass for an empty collection.
UINT CountEndpoints(EDataFlow Flow, DWORD dwMask = DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED)
{
    IMMDeviceCollection* p = nullptr;
    EXPECT_EQ(Enumerator()->EnumAudioEndpoints(Flow, dwMask, &p), S_OK);
    clComRef<IMMDeviceCollection> Coll(p);
    UINT u = 99;
    EXPECT_EQ(Coll->GetCount(&u), S_OK);
    return u;
}

class VirtualHardwareTest : public clVirtualHwFixture
{
};

TEST_F(VirtualHardwareTest, ExampleFileLoads)
{
    clVirtualHardware::LoadFile((RepoRoot() / "examples" / "virtual-hw.xml").string().c_str());
    auto pHw = clVirtualHardware::Current();
    EXPECT_EQ(CountEndpoints(eRender), 3u);
    EXPECT_EQ(CountEndpoints(eCapture), 1u);
    ASSERT_EQ(pHw->AsioDrivers().size(), 1u);
    EXPECT_EQ(pHw->AsioDrivers()[0].ChannelCount(true), 2);
    EXPECT_EQ(pHw->AsioDrivers()[0].ChannelCount(false), 2);
    EXPECT_TRUE(pHw->AsioDrivers()[0].bDSD && pHw->AsioDrivers()[0].bPCM);
    // The driver list must agree with the description that was just loaded.
    EXPECT_EQ(AsioDrivers().asioGetNumDev(), 1);
    // Every node's parent and every endpoint's adapter interface is described.
    for (const stVirtualEndpoint& e : pHw->Endpoints())
    {
        ASSERT_TRUE(e.bHasConnector) << e.strId;
        const std::string strPath = e.strConnector.substr(e.strConnector.find("}.") + 2);
        EXPECT_NE(pHw->FindInterface(strPath), nullptr) << strPath;
    }
}

TEST_F(VirtualHardwareTest, NoHardwareWithoutDescription)
{
    // Without a description the calls still work: enumeration gives an empty collection, and it is
    // the request for one default endpoint that reports E_NOTFOUND.
    clVirtualHardware::Reset();
    EXPECT_EQ(CountEndpoints(eRender), 0u);
    EXPECT_EQ(CountEndpoints(eCapture), 0u);
    IMMDevice* p = nullptr;
    EXPECT_EQ(Enumerator()->GetDefaultAudioEndpoint(eRender, eMultimedia, &p), E_NOTFOUND);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(AsioDrivers().asioGetNumDev(), 0);
    DEVINST dn = 0;
    EXPECT_EQ(VirtualAudioSystem().CM_Locate_DevNodeW(&dn, Writable(L"HTREE\\ROOT\\0"), 0),
              CR_NO_SUCH_DEVNODE);
}

TEST_F(VirtualHardwareTest, EnvironmentNamesTheFile)
{
    const std::string strFile = Path("hw.xml");
    WriteBytes(strFile, std::vector<uint8_t>{});
    {
        // The inner scope closes the stream, so the text is on disk before UseEnvironment() reads
        // the file.
        std::ofstream f(strFile);
        f << "<virtual-hardware><endpoint id=\"a\" flow=\"render\" name=\"A\"/></virtual-hardware>";
    }
    SetTestEnvironment("ORVANE_VIRTUAL_HW", strFile.c_str());
    clVirtualHardware::UseEnvironment();
    EXPECT_EQ(CountEndpoints(eRender), 1u);

    // A file that cannot be read means no hardware, not a failure of the caller.
    SetTestEnvironment("ORVANE_VIRTUAL_HW", Path("missing.xml").c_str());
    // The description with one endpoint was in force until here, so a count of 0 shows that an
    // unreadable file also removes the previous hardware.
    clVirtualHardware::UseEnvironment();
    EXPECT_EQ(CountEndpoints(eRender), 0u);

    ClearTestEnvironment("ORVANE_VIRTUAL_HW");
    clVirtualHardware::UseEnvironment();
    EXPECT_EQ(CountEndpoints(eRender), 0u);

    // A test's own choice is not overridden by the environment.
    SetTestEnvironment("ORVANE_VIRTUAL_HW", strFile.c_str());
    // The variable names a valid file with one endpoint at this point, so a count of 0 proves that
    // Reset() does not read it.
    clVirtualHardware::Reset();
    EXPECT_EQ(CountEndpoints(eRender), 0u);
    // The variable belongs to the process and would otherwise remain set for later tests.
    ClearTestEnvironment("ORVANE_VIRTUAL_HW");
}

TEST_F(VirtualHardwareTest, BadDescriptionsAreRefusedAndChangeNothing)
{
    // This endpoint is the witness: it must still be found after each refused description.
    Load("<virtual-hardware><endpoint id=\"keep\" flow=\"render\"/></virtual-hardware>");
    struct stCase
    {
        const char* pszXml;
        const char* pszMessage;
    };
    // Each row breaks one rule, and its message is compared in full, so rewording an error in the
    // loader means changing the row here. The rows cover names, missing and invalid values,
    // duplicates, dangling parents, event types and a document that is cut short.
    const stCase Cases[] = {
        {"<hardware/>", "the root element must be <virtual-hardware>, not <hardware>"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"render\" rate=\"1\"/></virtual-hardware>",
         "unknown attribute 'rate' of <endpoint>"},
        {"<virtual-hardware><speaker/></virtual-hardware>",
         "unknown element <speaker> in <virtual-hardware>"},
        {"<virtual-hardware><endpoint flow=\"render\"/></virtual-hardware>",
         "missing attribute 'id' of <endpoint>"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"sideways\"/></virtual-hardware>",
         "invalid value 'sideways' for attribute 'flow' of <endpoint>"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"render\"><format container=\"20\" rates=\"48000\"/>"
         "</endpoint></virtual-hardware>",
         "invalid value '20' for attribute 'container' of <format>"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"render\"/><endpoint id=\"x\" flow=\"capture\"/>"
         "</virtual-hardware>",
         "endpoint id 'x' given twice"},
        {"<virtual-hardware><devnode id=\"A\" parent=\"B\"/></virtual-hardware>",
         "parent 'B' of device node 'A' is not described"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"render\"><event at=\"1\" type=\"reset-request\"/>"
         "</endpoint></virtual-hardware>",
         "event type 'reset-request' is not available for <event> of an endpoint"},
        {"<virtual-hardware><asio-driver name=\"d\" clsid=\"{nonsense}\"/></virtual-hardware>",
         "invalid value '{nonsense}' for attribute 'clsid' of <asio-driver>"},
        {"<virtual-hardware><endpoint id=\"x\" flow=\"render\"/>",
         "the description ends inside its root element"},
    };
    for (const stCase& c : Cases)
    {
        try
        {
            clVirtualHardware::LoadString(c.pszXml);
            // Reached when LoadString() did not throw, that is when a bad description was
            // accepted.
            ADD_FAILURE() << "accepted: " << c.pszXml;
        }
        catch (const clXVirtualHardware& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("clVirtualHardware::Load(): ") + c.pszMessage)
                << c.pszXml;
        }
        catch (...)
        {
            // Catching everything else records the failure and lets the remaining rows run.
            ADD_FAILURE() << "wrong exception for " << c.pszXml;
        }
        // A load that fails must leave the earlier description in force, not an empty one.
        EXPECT_NE(clVirtualHardware::Current()->FindEndpoint("keep"), nullptr) << c.pszXml;
    }
}

TEST_F(VirtualHardwareTest, ObjectsKeepTheirDescriptionAcrossReloads)
{
    Load("<virtual-hardware><endpoint id=\"a\" flow=\"render\" name=\"Old\"/></virtual-hardware>");
    clComRef<IMMDevice> pDev = Device("a");
    // From here on no endpoint is described, yet pDev was obtained before. Its store is opened
    // after the reload and still has to give "Old", so the device keeps its own description alive.
    Load("<virtual-hardware/>");
    IPropertyStore* p = nullptr;
    ASSERT_EQ(pDev->OpenPropertyStore(STGM_READ, &p), S_OK);
    clComRef<IPropertyStore> pStore(p);
    PROPVARIANT v;
    ASSERT_EQ(pStore->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
    ASSERT_EQ(v.vt, VT_LPWSTR);
    EXPECT_EQ(VirtualToUtf8(v.pwszVal), "Old");
    PropVariantClear(&v);
}
} // namespace
