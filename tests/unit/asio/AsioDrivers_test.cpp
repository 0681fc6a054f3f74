/*
 * Runs the ASIO host calls against drivers described in an XML text, so no installed driver is
 * needed. The fixture loads that text before each test, and Open then makes one of the drivers
 * current and initialises it. The ASIO functions take no driver argument and act on the current
 * one, so opening another driver redirects the calls that follow. The last test needs no driver
 * and checks how 64-bit values are split into halves.
 */
#include "platform/VirtualHwFixture.h"

namespace
{
// The order of the entries matters: the listing test expects positions that count through this
// text from 0. Each entry differs in the attributes that a test depends on, such as granularity,
// init-error or io-format, so a changed value here shifts expected results further down.
const char* const cpDrivers = R"xml(<virtual-hardware>
  <asio-driver name="First" description="First ASIO Driver" clsid="{1111AAAA-0000-0000-0000-000000000001}"
               server="C:\drv\first.dll" driver-name="FirstDrv" version="7" formats="pcm dsd"
               pcm-rates="44100 48000 176400" dsd-rates="2822400 5644800" buffer-min="64" buffer-max="2048"
               buffer-preferred="512" granularity="-1" input-latency="100" output-latency="200" output-ready="0">
    <channel direction="input" name="In L" type="Int24LSB"/>
    <channel direction="output" name="Out L" type="Int32LSB" dsd-type="DSDInt8NER8"/>
    <channel direction="output" name="Out R" type="Int32LSB" dsd-type="DSDInt8NER8"/>
  </asio-driver>
  <asio-driver name="Gone" clsid="{22222222-0000-0000-0000-000000000002}" server="C:\drv\gone.dll"
               server-present="0"/>
  <asio-driver name="Orphan" clsid="{33333333-0000-0000-0000-000000000003}" registered="0"/>
  <asio-driver name="Plain Key" clsid="{44444444-0000-0000-0000-000000000004}" granularity="32"
               buffer-min="32" buffer-max="1024" io-format="0">
    <channel direction="output"/>
  </asio-driver>
  <asio-driver name="Broken" clsid="{55555555-0000-0000-0000-000000000005}" init-error="Hardware not found"/>
  <asio-driver name="Fixed" clsid="{66666666-0000-0000-0000-000000000006}" granularity="0" buffer-min="256"
               buffer-preferred="384" buffer-max="512" formats="pcm dsd" get-io-format="0">
    <channel direction="output"/>
    <fault call="ASIOGetLatencies" result="-999"/>
  </asio-driver>
</virtual-hardware>)xml";

// Gives each test the same set of drivers, plus two helpers for the call sequences that the tests
// repeat.
class AsioDriversTest : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        // This override replaces the base version, so the base has to be called explicitly.
        clVirtualHwFixture::SetUp();
        Load(cpDrivers);
    }

    // Loads and initialises a driver as the ASIO engine does.
    void Open(AsioDrivers& Drivers, const char* pszName)
    {
        // The fatal assertions return from the function they stand in, which is why this helper is
        // void. They end only the helper, not the test that called it.
        ASSERT_TRUE(Drivers.loadDriver(pszName));
        ASIODriverInfo Info{};
        Info.asioVersion = 2;
        ASSERT_EQ(ASIOInit(&Info), ASE_OK);
    }

    // Sends one format selector and hands back the driver's result code. For the "can do" and
    // "set" selectors Type is the request. For "get" it is only a start value, and the tests pass
    // kASIOFormatInvalid so that an answer can be told from an untouched field.
    static ASIOError Io(long iSelector, ASIOIoFormatType Type, ASIOIoFormatType* pOut = nullptr)
    {
        ASIOIoFormat f{};
        f.FormatType = Type;
        const ASIOError e = ASIOFuture(iSelector, &f);
        // Copied whatever the result code is, so after a failed call the caller sees what the
        // structure then holds.
        if (pOut != nullptr)
            *pOut = f.FormatType;
        return e;
    }
};

TEST_F(AsioDriversTest, ListingNeedsARegisteredClassWithAServerFile)
{
    AsioDrivers Drivers;
    std::vector<std::string> Names;
    std::vector<long> Positions;
    for (const stAsioDriverEntry& e : Drivers.GetEntries())
    {
        Names.push_back(e.strName);
        Positions.push_back(e.iPosition);
    }
    // "Gone" has no server file, "Orphan" no class registration; a driver without description keeps its
    // sub-key's name.
    EXPECT_EQ(Names, (std::vector<std::string>{"First ASIO Driver", "Plain Key", "Broken", "Fixed"}));
    // Entries that are not listed still use up a position: "Gone" and "Orphan" hold 1 and 2, so
    // "Plain Key" follows at 3.
    EXPECT_EQ(Positions, (std::vector<long>{0, 3, 4, 5}));
    EXPECT_EQ(Drivers.GetEntries()[0].strServerPath, "C:\\drv\\first.dll");

    std::string strPath;
    EXPECT_TRUE(
        clAsioDriverRegistry::InprocServer("{1111aaaa-0000-0000-0000-000000000001}", strPath)); // any case
    EXPECT_EQ(strPath, "C:\\drv\\first.dll");
    // The registry lookup succeeds for "Gone" because its class is registered. That the file is
    // absent shows only in the next check, which uses the path this call stored.
    EXPECT_TRUE(clAsioDriverRegistry::InprocServer("{22222222-0000-0000-0000-000000000002}", strPath));
    EXPECT_FALSE(clAsioDriverRegistry::FileExists(strPath));
    EXPECT_FALSE(clAsioDriverRegistry::InprocServer("{33333333-0000-0000-0000-000000000003}", strPath));

    char szA[128], szB[128];
    char* Out[2] = {szA, szB};
    // The result is the number of listed drivers, 4, although the array has room for only two
    // names.
    EXPECT_EQ(Drivers.getDriverNames(Out, 2), 4);
    EXPECT_STREQ(szB, "Plain Key");

    // Creating a class whose file is gone, through the source the list came from.
    IASIO* p = nullptr;
    // The binary form of the clsid of "Gone": its last byte is the final 2 of the text form.
    const GUID Gone = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    EXPECT_EQ(clAsioDriverSource::Get().Create(Gone, &p), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(p, nullptr);
}

TEST_F(AsioDriversTest, LoadingByNameAndInitialisation)
{
    AsioDrivers Drivers;
    EXPECT_EQ(ASIOGetChannels(nullptr, nullptr), ASE_NotPresent);
    EXPECT_FALSE(Drivers.loadDriver("First")); // the listed name, not the sub-key
    EXPECT_EQ(Drivers.getCurrentDriverIndex(), -1);

    // Loading "Broken" succeeds, because its init-error takes effect only in ASIOInit.
    ASSERT_TRUE(Drivers.loadDriver("Broken"));
    // The index counts listed drivers only, so "Broken" has index 2 here while its position above
    // is 4.
    EXPECT_EQ(Drivers.getCurrentDriverIndex(), 2);
    ASIODriverInfo Info{};
    EXPECT_EQ(ASIOInit(&Info), ASE_NotPresent);
    EXPECT_STREQ(Info.errorMessage, "Hardware not found");
    char szMessage[124];
    // The failed initialisation left the driver loaded, so it can still be asked for its message
    // directly.
    Drivers.getCurrentDriver()->getErrorMessage(szMessage);
    EXPECT_STREQ(szMessage, "Hardware not found");
    long iIn = 0, iOut = 0;
    EXPECT_EQ(ASIOGetChannels(&iIn, &iOut), ASE_NotPresent); // not initialised

    // Loading another releases the previous one.
    ASSERT_TRUE(Drivers.loadDriver("First ASIO Driver"));
    EXPECT_EQ(Drivers.getCurrentDriverIndex(), 0);
    char szName[128];
    EXPECT_TRUE(Drivers.getCurrentDriverName(szName));
    EXPECT_STREQ(szName, "First ASIO Driver");
    // Info still holds the error text of "Broken", so the next check also proves that a successful
    // call overwrites it.
    ASSERT_EQ(ASIOInit(&Info), ASE_OK);
    EXPECT_STREQ(Info.errorMessage, "No ASIO Driver Error");
    EXPECT_STREQ(Info.name, "FirstDrv");
    EXPECT_EQ(Info.driverVersion, 7);
    ASSERT_EQ(ASIOGetChannels(&iIn, &iOut), ASE_OK);
    EXPECT_EQ(iIn, 1);
    EXPECT_EQ(iOut, 2);

    Drivers.removeCurrentDriver();
    EXPECT_EQ(Drivers.getCurrentDriverIndex(), -1);
    EXPECT_EQ(ASIOGetChannels(&iIn, &iOut), ASE_NotPresent);
}

TEST_F(AsioDriversTest, ChannelsRatesBuffersAndLatencies)
{
    AsioDrivers Drivers;
    Open(Drivers, "First ASIO Driver");
    ASIOChannelInfo Ch{};
    Ch.channel = 0;
    Ch.isInput = ASIOTrue;
    ASSERT_EQ(ASIOGetChannelInfo(&Ch), ASE_OK);
    EXPECT_EQ(Ch.type, ASIOSTInt24LSB);
    EXPECT_STREQ(Ch.name, "In L");
    EXPECT_EQ(Ch.isActive, ASIOFalse);
    // Channel numbers count separately for each direction. The driver has one input, so input 1 is
    // out of range even though output 1 exists.
    Ch.channel = 1;
    EXPECT_EQ(ASIOGetChannelInfo(&Ch), ASE_InvalidParameter);

    EXPECT_EQ(ASIOCanSampleRate(48000), ASE_OK);
    // 96000 is absent from the driver's pcm-rates, so both asking for it and setting it are
    // refused.
    EXPECT_EQ(ASIOCanSampleRate(96000), ASE_NoClock);
    EXPECT_EQ(ASIOSetSampleRate(96000), ASE_NoClock);
    EXPECT_EQ(ASIOSetSampleRate(0), ASE_NoClock); // no external clock
    ASSERT_EQ(ASIOSetSampleRate(176400), ASE_OK);
    ASIOSampleRate dRate = 0;
    ASSERT_EQ(ASIOGetSampleRate(&dRate), ASE_OK);
    EXPECT_EQ(dRate, 176400.0);

    long iMin, iMax, iPref, iGran, iIn, iOut;
    ASSERT_EQ(ASIOGetBufferSize(&iMin, &iMax, &iPref, &iGran), ASE_OK);
    EXPECT_EQ(iMin, 64);
    EXPECT_EQ(iMax, 2048);
    EXPECT_EQ(iPref, 512);
    EXPECT_EQ(iGran, -1);
    ASSERT_EQ(ASIOGetLatencies(&iIn, &iOut), ASE_OK);
    EXPECT_EQ(iIn, 100);
    EXPECT_EQ(iOut, 200);
    // This driver sets output-ready to 0. "Fixed" leaves the attribute out and answers ASE_OK
    // below.
    EXPECT_EQ(ASIOOutputReady(), ASE_NotPresent);
    ASIOSamples Pos;
    ASIOTimeStamp Ts;
    EXPECT_EQ(ASIOGetSamplePosition(&Pos, &Ts), ASE_SPNotAdvancing);
    EXPECT_EQ(ASIOStart(), ASE_InvalidMode); // no buffers

    Open(Drivers, "Fixed");
    // The fault entry of "Fixed" injects -999, which is the value of ASE_HWMalfunction.
    EXPECT_EQ(ASIOGetLatencies(&iIn, &iOut), ASE_HWMalfunction);
    EXPECT_EQ(ASIOOutputReady(), ASE_OK);
}

TEST_F(AsioDriversTest, IoFormatSelectorsSwitchBetweenPcmAndDsd)
{
    AsioDrivers Drivers;
    Open(Drivers, "First ASIO Driver");
    ASIOIoFormatType Type = kASIOFormatInvalid;
    // ASIOFuture reports success as ASE_SUCCESS, which is a different value from ASE_OK.
    EXPECT_EQ(Io(kAsioCanDoIoFormat, kASIODSDFormat), ASE_SUCCESS);
    EXPECT_EQ(Io(kAsioCanDoIoFormat, kASIOPCMFormat), ASE_SUCCESS);
    // Asking whether DSD is possible must not switch to it, so the current format is still PCM.
    EXPECT_EQ(Io(kAsioGetIoFormat, kASIOFormatInvalid, &Type), ASE_SUCCESS);
    EXPECT_EQ(Type, kASIOPCMFormat);

    ASSERT_EQ(Io(kAsioSetIoFormat, kASIODSDFormat), ASE_SUCCESS);
    EXPECT_EQ(Io(kAsioGetIoFormat, kASIOFormatInvalid, &Type), ASE_SUCCESS);
    EXPECT_EQ(Type, kASIODSDFormat);
    // Output 1 declares both a PCM type and a dsd-type, so the reported type shows which format is
    // in force.
    ASIOChannelInfo Ch{};
    Ch.channel = 1;
    Ch.isInput = ASIOFalse;
    ASSERT_EQ(ASIOGetChannelInfo(&Ch), ASE_OK);
    EXPECT_EQ(Ch.type, ASIOSTDSDInt8NER8);
    EXPECT_EQ(ASIOCanSampleRate(2822400), ASE_OK);
    EXPECT_EQ(ASIOCanSampleRate(44100), ASE_NoClock);
    ASIOSampleRate dRate = 0;
    ASSERT_EQ(ASIOGetSampleRate(&dRate), ASE_OK);
    EXPECT_EQ(dRate, 2822400.0); // 44100 x 64

    ASSERT_EQ(Io(kAsioSetIoFormat, kASIOPCMFormat), ASE_SUCCESS);
    // Ch is a snapshot, so it has to be fetched again after the switch back to PCM.
    ASSERT_EQ(ASIOGetChannelInfo(&Ch), ASE_OK);
    EXPECT_EQ(Ch.type, ASIOSTInt32LSB);
    EXPECT_EQ(ASIOFuture(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_EQ(ASIOFuture(0x12345, nullptr), ASE_InvalidParameter);

    // A driver without the selectors, and one that cannot tell its current format.
    Open(Drivers, "Plain Key");
    // io-format="0" makes all three selectors unavailable, whereas get-io-format="0" of "Fixed"
    // removes only the query for the current format.
    EXPECT_EQ(Io(kAsioCanDoIoFormat, kASIOPCMFormat), ASE_NotPresent);
    EXPECT_EQ(Io(kAsioGetIoFormat, kASIOFormatInvalid), ASE_NotPresent);
    EXPECT_EQ(Io(kAsioSetIoFormat, kASIOPCMFormat), ASE_NotPresent);
    Open(Drivers, "Fixed");
    EXPECT_EQ(Io(kAsioCanDoIoFormat, kASIODSDFormat), ASE_SUCCESS);
    EXPECT_EQ(Io(kAsioGetIoFormat, kASIOFormatInvalid), ASE_NotPresent);
}

long NoMessages(long, long, void*, double*)
{
    return 0;
}
void NoSwitch(long, ASIOBool) {}
void NoRate(ASIOSampleRate) {}

TEST_F(AsioDriversTest, BufferSizesTheDriverTakes)
{
    // Declared before Drivers, so the callbacks outlive the driver that is given their address.
    ASIOCallbacks Cb{NoSwitch, NoRate, NoMessages, nullptr};
    struct stCase
    {
        const char* pszDriver;
        long iSize;
        ASIOError e;
    };
    // Each refused size breaks one rule. For "Plain Key" 416 is 13 x 32, but 400 falls between 12
    // x 32 and 13 x 32. For "Fixed" 320 lies inside 256 to 512 but is none of the three permitted
    // sizes.
    const stCase Cases[] = {
        {"First ASIO Driver", 512, ASE_OK},
        {"First ASIO Driver", 2048, ASE_OK},
        {"First ASIO Driver", 500, ASE_InvalidMode}, // granularity -1: powers of two
        {"First ASIO Driver", 32, ASE_InvalidMode},  // below the minimum
        {"First ASIO Driver", 4096, ASE_InvalidMode},
        {"Plain Key", 416, ASE_OK},
        {"Plain Key", 400, ASE_InvalidMode}, // granularity 32: multiples of it
        {"Fixed", 384, ASE_OK},              // granularity 0: minimum, preferred or maximum
        {"Fixed", 320, ASE_InvalidMode},
    };
    AsioDrivers Drivers;
    for (const stCase& c : Cases)
    {
        // Opening the driver anew gives each case a start without buffers from the case before.
        Open(Drivers, c.pszDriver);
        ASIOBufferInfo Infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOTrue, 0, {nullptr, nullptr}}};
        // Only the first driver has an input, so the others are given just the first entry, which
        // is an output.
        const long iCount = std::string(c.pszDriver) == "First ASIO Driver" ? 2 : 1;
        EXPECT_EQ(ASIOCreateBuffers(Infos, iCount, c.iSize, &Cb), c.e) << c.pszDriver << " " << c.iSize;
        EXPECT_EQ(Infos[0].buffers[0] != nullptr, c.e == ASE_OK);
        if (c.e == ASE_OK)
        {
            // Each sample takes four bytes, so for 512 frames the second half starts 2048 bytes
            // after the first.
            EXPECT_EQ(static_cast<BYTE*>(Infos[0].buffers[1]) - static_cast<BYTE*>(Infos[0].buffers[0]),
                      4 * c.iSize); // Int32 halves, one after the other
            // A second creation is refused while buffers exist. The disposal after it then
            // succeeds, so the refusal left the first set in place.
            EXPECT_EQ(ASIOCreateBuffers(Infos, 1, c.iSize, &Cb), ASE_InvalidMode);
            EXPECT_EQ(ASIODisposeBuffers(), ASE_OK);
        }
    }
    Open(Drivers, "First ASIO Driver");
    // The driver has outputs 0 and 1, so channel 2 is the first number out of range.
    ASIOBufferInfo Bad[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 2, {nullptr, nullptr}}};
    EXPECT_EQ(ASIOCreateBuffers(Bad, 2, 512, &Cb), ASE_InvalidParameter);
    Bad[1].channelNum = 0;
    EXPECT_EQ(ASIOCreateBuffers(Bad, 2, 512, &Cb), ASE_InvalidParameter); // the same channel twice
    // Both creations were refused, so there is nothing to dispose of.
    EXPECT_EQ(ASIODisposeBuffers(), ASE_InvalidMode);
}
} // namespace

// Positions and times past 32 bits must survive the split into halves (a position passes 2^32 samples
// after a day at 48 kHz).
TEST(AsioHalvesTest, WideValuesRoundTripThroughHalves)
{
    // The values sit at the edges of the split: zero, the largest that fits the low half, the
    // first that needs the high half, one with the top bit set, and all bits set.
    for (const uint64_t u : {uint64_t{0}, uint64_t{0xFFFFFFFFu}, uint64_t{0x100000000u},
                             uint64_t{0x8000000000000005u}, ~uint64_t{0}})
    {
        SCOPED_TRACE(u);
        const ASIOSamples s = AsioHalves<ASIOSamples>(u);
        // The mask keeps 32 bits, so the comparison holds even where the field's type is wider.
        // For 0x100000000 the halves are 1 and 0.
        EXPECT_EQ(s.hi & 0xFFFFFFFFu, u >> 32);
        EXPECT_EQ(s.lo & 0xFFFFFFFFu, u & 0xFFFFFFFFu);
        EXPECT_EQ(AsioWide(s), u);
        EXPECT_EQ(AsioWide(AsioHalves<ASIOTimeStamp>(u)), u);
    }
}
