// The ASIO engine: sample conversions of every type, the buffer-size choice, the listing's names, the
// driver messages, and the driver's single holder; a stream through a virtual driver on its thread.

#include "win/ASIOEngine/ASIODriverList.h"
#include "win/ASIOEngine/ASIOEngine.h"

#include "win/WinFixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace
{
// These are the two ends of full scale, 0x7FFFFFFF and 0x80000000. The buffer-size cases further
// down have members with the same names that mean frames, not samples.
constexpr int iMax = std::numeric_limits<int>::max();
constexpr int iMin = std::numeric_limits<int>::min();

// ------------------------------------------------------------------------------------------------
// Conversions

struct stSampleCase
{
    ASIOSampleType Type;
    int iEngine;                 // what the engine hands over on output
    std::vector<uint8_t> Driver; // what the driver holds then
    // Differs from iEngine where the container is narrower than 32 bits, since the bits cut off on
    // output come back as zeros.
    int iBack;                   // what the engine reads from those bytes on input
};

TEST(ASIOConvertTest, EverySampleTypeBothDirections)
{
    // All hex digits differ, so a swapped byte or a wrong shift shows. For the 18-bit container,
    // 0x12345678 >> 14 is 0x48D1 on output, and 0x48D1 << 14 is 0x12344000 on the way back.
    const int iValue = 0x12345678;
    // 0.5 as float is 0x3F000000, as double 0x3FE0000000000000.
    const std::vector<stSampleCase> Cases = {
        {ASIOSTInt16MSB, iValue, {0x12, 0x34}, 0x12340000},
        {ASIOSTInt16LSB, iValue, {0x34, 0x12}, 0x12340000},
        {ASIOSTInt16MSB, iMin, {0x80, 0x00}, iMin},
        {ASIOSTInt24MSB, iValue, {0x12, 0x34, 0x56}, 0x12345600},
        {ASIOSTInt24LSB, iValue, {0x56, 0x34, 0x12}, 0x12345600},
        {ASIOSTInt32MSB, iValue, {0x12, 0x34, 0x56, 0x78}, iValue},
        {ASIOSTInt32LSB, iValue, {0x78, 0x56, 0x34, 0x12}, iValue},
        {ASIOSTFloat32MSB, 0x40000000, {0x3F, 0x00, 0x00, 0x00}, 0x40000000},
        {ASIOSTFloat32LSB, 0x40000000, {0x00, 0x00, 0x00, 0x3F}, 0x40000000},
        {ASIOSTFloat32LSB, iMin, {0x00, 0x00, 0x80, 0xBF}, iMin},
        {ASIOSTFloat64MSB, 0x40000000, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}, 0x40000000},
        {ASIOSTFloat64LSB, 0x40000000, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0x40000000},
        // Right-aligned containers: the significant bits sit at the bottom.
        {ASIOSTInt32MSB16, iValue, {0x00, 0x00, 0x12, 0x34}, 0x12340000},
        {ASIOSTInt32MSB18, iValue, {0x00, 0x00, 0x48, 0xD1}, 0x12344000},
        {ASIOSTInt32MSB20, iValue, {0x00, 0x01, 0x23, 0x45}, 0x12345000},
        {ASIOSTInt32MSB24, iValue, {0x00, 0x12, 0x34, 0x56}, 0x12345600},
        {ASIOSTInt32LSB16, iValue, {0x34, 0x12, 0x00, 0x00}, 0x12340000},
        {ASIOSTInt32LSB18, iValue, {0xD1, 0x48, 0x00, 0x00}, 0x12344000},
        {ASIOSTInt32LSB20, iValue, {0x45, 0x23, 0x01, 0x00}, 0x12345000},
        {ASIOSTInt32LSB24, iValue, {0x56, 0x34, 0x12, 0x00}, 0x12345600},
        // Negative values keep their sign through the right alignment.
        {ASIOSTInt32LSB24, iMin, {0x00, 0x00, 0x80, 0xFF}, iMin},
        {ASIOSTInt32MSB16, -65536, {0xFF, 0xFF, 0xFF, 0xFF}, -65536},
    };
    for (const stSampleCase& c : Cases)
    {
        SCOPED_TRACE(::testing::Message() << "type " << c.Type << " value " << std::hex << c.iEngine);
        // Two samples, so that the stride per sample is checked too.
        std::vector<uint8_t> Buffer(2 * c.Driver.size(), 0xEE);
        // Only the first value is converted on output. The byte after it must keep its 0xEE, which
        // shows that the count is in samples and that no wider word is written.
        int aiOut[2] = {c.iEngine, 0};
        clASIOEngine::ConvertSamples(c.Type, false, Buffer.data(), aiOut, 1);
        EXPECT_EQ(std::vector<uint8_t>(Buffer.begin(), Buffer.begin() + c.Driver.size()), c.Driver);
        EXPECT_EQ(Buffer[c.Driver.size()], 0xEE) << "wrote past the sample";

        // The input direction gets the same sample twice, so the second result is right only if
        // the read position moves on by the size of the type.
        std::vector<uint8_t> Two = c.Driver;
        Two.insert(Two.end(), c.Driver.begin(), c.Driver.end());
        // No case expects 1, so a result that was not written cannot pass.
        int aiIn[2] = {1, 1};
        clASIOEngine::ConvertSamples(c.Type, true, Two.data(), aiIn, 2);
        EXPECT_EQ(aiIn[0], c.iBack);
        EXPECT_EQ(aiIn[1], c.iBack);
    }
}

TEST(ASIOConvertTest, CapturedRealsScaleTruncateAndSaturate)
{
    struct stCase
    {
        double d;
        int iExpected;
    };
    // The last value is three quarters of the smallest step. Truncation makes it 0, while rounding
    // to nearest would make it 1.
    const stCase Cases[] = {
        {0.5, 0x40000000}, {-0.5, -0x40000000}, {1.0, iMax},       {-1.0, iMin},
        {2.0, iMax},       {-3.0, iMin},        {std::nan(""), 0}, {0.75 / 2147483648.0, 0},
    };
    for (const stCase& c : Cases)
    {
        SCOPED_TRACE(c.d);
        std::vector<uint8_t> v(8);
        // The host's own double is copied as it lies in memory, which matches the LSB type on a
        // little-endian host.
        std::memcpy(v.data(), &c.d, 8);
        int i = 7;
        clASIOEngine::ConvertSamples(ASIOSTFloat64LSB, true, v.data(), &i, 1);
        EXPECT_EQ(i, c.iExpected);

        // All the values in the table, the smallest included, are exact as floats, so the same
        // expected results hold for both real types. Only the first four bytes of the buffer are
        // used here.
        const float f = static_cast<float>(c.d);
        std::memcpy(v.data(), &f, 4);
        i = 7;
        clASIOEngine::ConvertSamples(ASIOSTFloat32LSB, true, v.data(), &i, 1);
        EXPECT_EQ(i, c.iExpected);
    }
}

TEST(ASIOConvertTest, OneBitTypesBothDirections)
{
    // ConvertBits is called on an object, unlike ConvertSamples, but the engine needs no driver
    // and no Initialize for it.
    clASIOEngine Engine;
    struct stCase
    {
        ASIOSampleType Type;
        std::vector<uint8_t> Engine;
        std::vector<uint8_t> Driver;
    };
    // LSB1 reverses the bits of each byte: 0x69 is 01101001 and becomes 10010110, 0x96. NER8
    // spreads the same byte over eight driver bytes, 0xFF for a one and 0x00 for a zero, so its
    // driver side is eight times as long.
    const stCase Cases[] = {
        {ASIOSTDSDInt8MSB1, {0x69, 0x01}, {0x69, 0x01}},
        {ASIOSTDSDInt8LSB1, {0x69, 0x01, 0xF0}, {0x96, 0x80, 0x0F}},
        // One driver byte per sample, the first sample from the top bit.
        {ASIOSTDSDInt8NER8,
         {0x69, 0x80},
         {0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const stCase& c : Cases)
    {
        SCOPED_TRACE(c.Type);
        std::vector<uint8_t> Driver(c.Driver.size() + 1, 0xEE);
        // The table is const, while ConvertBits writes through one pointer or the other depending
        // on the direction, so it is given copies.
        std::vector<uint8_t> Bytes = c.Engine;
        // The count is that of the engine's bytes, not the driver's: two for the NER8 case, which
        // fills sixteen driver bytes.
        Engine.ConvertBits(c.Type, false, Driver.data(), Bytes.data(), Bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(Driver.begin(), Driver.end() - 1), c.Driver);
        EXPECT_EQ(Driver.back(), 0xEE) << "wrote past the half";

        std::vector<uint8_t> Back(c.Engine.size(), 0x55);
        std::vector<uint8_t> From = c.Driver;
        Engine.ConvertBits(c.Type, true, From.data(), Back.data(), Back.size());
        EXPECT_EQ(Back, c.Engine);
    }
}

TEST(ASIOConvertTest, UnknownTypesThrow)
{
    clASIOEngine Engine;
    std::vector<uint8_t> Buffer(16);
    int i = 0;
    unsigned char uc = 0;
    // Besides numbers without a sample type, the one-bit type is refused here, and the loop below
    // refuses ASIOSTInt32LSB in ConvertBits. Neither function takes over the other's types, so the
    // caller has to choose by mode.
    for (const ASIOSampleType Type : std::initializer_list<ASIOSampleType>{5, 12, 21, ASIOSTDSDInt8MSB1})
    {
        SCOPED_TRACE(Type);
        try
        {
            // A try block instead of EXPECT_THROW, because the text of the exception is compared
            // as well.
            clASIOEngine::ConvertSamples(Type, true, Buffer.data(), &i, 1);
            ADD_FAILURE() << "no exception";
        }
        catch (const clXASIOEngine& e)
        {
            EXPECT_STREQ(e.what(), "clASIOEngine::ConvertSamples(): unknown or invalid ASIO data format");
        }
    }
    for (const ASIOSampleType Type : std::initializer_list<ASIOSampleType>{ASIOSTInt32LSB, 34, 41})
    {
        SCOPED_TRACE(Type);
        try
        {
            Engine.ConvertBits(Type, false, Buffer.data(), &uc, 1);
            ADD_FAILURE() << "no exception";
        }
        catch (const clXASIOEngine& e)
        {
            EXPECT_STREQ(e.what(), "clASIOEngine::ConvertBits(): unknown ASIO data format");
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Buffer size and names

TEST(ASIOBufferSizeTest, PeriodToFramesPerHalf)
{
    struct stCase
    {
        int32_t iPeriod;
        uint32_t uRate;
        int32_t iMin, iMax, iPreferred, iGranularity;
        int32_t iExpected;
    };
    // The frames are the rate divided by the whole number of periods in a second. 3 ms gives 1000
    // / 3 = 333 periods and 48000 / 333 = 144 frames, then 256 as a power of two. A granularity
    // above 0 rounds down instead: 441 / 32 is 13, so 416. Period -1 takes the driver's minimum
    // and 0 its preferred size, which stays 384 although that is no power of two. The limits apply
    // after the rounding.
    const stCase Cases[] = {
        {10, 44100, 64, 2048, 512, -1, 512},    // 441 frames: the next power of two
        {10, 44100, 64, 2048, 512, 0, 512},     // granularity 0 also means powers of two
        {10, 44100, 64, 2048, 512, 32, 416},    // 13 x 32
        {10, 44100, 64, 2048, 512, 1000, 1000}, // below one granule: one granule
        {2000, 44100, 64, 2048, 512, -1, 2048}, // one period a second: the whole rate, limited
        {1, 44100, 128, 2048, 512, -1, 128},    // 44 frames: raised to the minimum
        {10, 44100, 64, 256, 512, 32, 256},     // lowered to the maximum
        {3, 48000, 64, 4096, 512, -1, 256},     // 333 periods a second: 144 frames
        {1000, 2822400, 64, 1 << 24, 512, -1, 1 << 22},
        {-1, 44100, 64, 2048, 512, -1, 64},
        {0, 44100, 64, 2048, 384, -1, 384},
    };
    for (const stCase& c : Cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << c.iPeriod << " ms at " << c.uRate << ", granularity " << c.iGranularity);
        EXPECT_EQ(
            clASIOEngine::ChooseBufferSize(c.iPeriod, c.uRate, c.iMin, c.iMax, c.iPreferred, c.iGranularity),
            c.iExpected);
    }
    try
    {
        // The target is 0x7FFFFFFF frames, and the next power of two, 2^31, does not fit an
        // int32_t. The maximum of 2048 does not prevent the exception, because the rounding comes
        // before the limit.
        clASIOEngine::ChooseBufferSize(1000, 0x7FFFFFFF, 64, 2048, 512, -1);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::range_error& e)
    {
        EXPECT_STREQ(e.what(), "_ToPowerOfTwo(): overflow");
    }
    // With a granularity the same target needs no power of two.
    EXPECT_EQ(clASIOEngine::ChooseBufferSize(1000, 0x7FFFFFFF, 64, 1 << 30, 512, 64), 1 << 30);
}

TEST(ASIONameTest, ListingShortensLongNames)
{
    // 31 characters is the longest name left alone. From 32 on, the first 28 and three dots are
    // kept, which makes 31 again.
    const std::string str31(31, 'a');
    EXPECT_EQ(clASIODriverList::ShortName(str31), str31);
    EXPECT_EQ(clASIODriverList::ShortName(std::string(32, 'b')), std::string(28, 'b') + "...");
    EXPECT_EQ(clASIODriverList::ShortName("An ASIO driver whose name is 40 chars!!!"),
              "An ASIO driver whose name is...");
}

// ------------------------------------------------------------------------------------------------
// Engines on virtual drivers. The driver list is read once per process, so every test loads the
// same drivers (only clocks and recording files differ between loads).

const char* const cpDrivers = R"xml(<virtual-hardware speed="@SPEED@">
  <asio-driver name="Main" clsid="{A5100000-0000-0000-0000-000000000001}" formats="pcm dsd"
               pcm-rates="44100 48000 88200 176400"
               dsd-rates="2048000 2822400 3072000 4096000 5644800 6144000 8192000 11289600 12000000 12288000 16384000 22579200 24000000 24576000 32768000 45158400 49152000 65536000 90316800 98304000"
               buffer-min="64" buffer-max="2048" buffer-preferred="512" granularity="-1">
    <channel direction="output" name="Out 1"/>
    <channel direction="output" name="Out 2"/>
    <channel direction="output" name="Out 3"/>
    <channel direction="output" name="Out 4"/>
    <channel direction="input" name="In 1"/>
    <record file="@RECORD@" format="raw"/>
    @EVENTS@
  </asio-driver>
  <asio-driver name="Long" description="An ASIO driver whose name is 40 chars!!!"
               clsid="{A5100000-0000-0000-0000-000000000002}">
    <channel direction="output"/>
  </asio-driver>
  <asio-driver name="Broken" clsid="{A5100000-0000-0000-0000-000000000003}" init-error="Hardware not found">
    <channel direction="output"/>
  </asio-driver>
  <asio-driver name="Wide" clsid="{A5100000-0000-0000-0000-000000000004}">
    <channel direction="output"/><channel direction="output"/><channel direction="output"/>
    <channel direction="output"/><channel direction="output"/><channel direction="output"/>
    <channel direction="output"/><channel direction="output"/><channel direction="output"/>
    <channel direction="output"/>
    <record file="@WIDE@" format="raw"/>
  </asio-driver>
  <asio-driver name="DSD first" clsid="{A5100000-0000-0000-0000-000000000005}" formats="pcm dsd"
               current-format="dsd">
    <channel direction="output" type="Int24LSB"/>
  </asio-driver>
</virtual-hardware>)xml";

class ASIOEngineTest : public clWinFixture
{
protected:
    // Fills the marks in the driver description and loads it. It may be called again within a test
    // to replace what SetUp loaded, and this has to happen before an engine takes a driver.
    void LoadDrivers(const char* pszSpeed = "1", const std::string& strEvents = std::string())
    {
        std::string s = cpDrivers;
        // Replaces the first occurrence only, so a mark may stand just once in the text. A mark
        // that is not there makes find return npos, and replace then throws std::out_of_range.
        auto Put = [&](const char* pszKey, const std::string& strValue)
        { s.replace(s.find(pszKey), std::strlen(pszKey), strValue); };
        Put("@SPEED@", pszSpeed);
        Put("@RECORD@", Path("out.raw"));
        Put("@WIDE@", Path("wide.raw"));
        Put("@EVENTS@", strEvents);
        Load(s);
    }

    void SetUp() override
    {
        // LoadDrivers goes through the base fixture's Path and Load, so the base is set up first.
        clWinFixture::SetUp();
        LoadDrivers();
    }

    // Turns the outcome of Initialize into text that a test can compare. A success also gives a
    // text, "no exception", so it cannot pass for an expected failure.
    static std::string Failure(clASIOEngine& Engine, const clString& strDevice, const clXmlElement& Settings)
    {
        try
        {
            Engine.Initialize(strDevice, 2, 0, clAudioEngine::iDirOutput, &Settings);
        }
        catch (const clXASIOEngine& e)
        {
            return e.what();
        }
        return "no exception";
    }
};

TEST_F(ASIOEngineTest, DeviceLookupListsDefaultThenShownNames)
{
    clASIOEngine Engine;
    Engine.DeviceLookup(clAudioEngine::iDirOutput);
    // The driver with a description is listed by that text, shortened, and not by its name "Long".
    // "Broken" is in the list too: its error only comes when the driver is initialized, which a
    // lookup does not do.
    const std::vector<clString> Expected = {"Main", "An ASIO driver whose name is...", "Broken", "Wide",
                                            "DSD first"};
    EXPECT_EQ(Engine.GetDeviceIds(), Expected);
    const auto& Table = Engine.GetDeviceTable();
    // Five drivers and the default entry, which the id list above leaves out. The assertion is
    // fatal because the next lines dereference begin().
    ASSERT_EQ(Table.size(), 6u);
    EXPECT_EQ(Table.begin()->first, "");
    EXPECT_EQ(Table.begin()->second.strName, "Default");
    EXPECT_TRUE(HasLine("ASIO output\t'An ASIO driver whose name is...' (1)"));
}

TEST_F(ASIOEngineTest, DriverLoadsByFullOrShownNameAndFailuresFailInitialize)
{
    const clXmlElement Settings("device");
    for (const char* pszName :
         {"An ASIO driver whose name is 40 chars!!!", "An ASIO driver whose name is..."})
    {
        // The engine lives for one round only. Its end releases the driver, without which the
        // second round would find it in use.
        clASIOEngine Engine;
        Engine.Initialize(pszName, 2, 0, clAudioEngine::iDirOutput, &Settings);
        EXPECT_TRUE(Engine.IsDriverLoaded()) << pszName;
        // The full name comes back even when the driver was asked for by its shortened one.
        EXPECT_EQ(Engine.GetInfo1(), "An ASIO driver whose name is 40 chars!!!");
    }

    clASIOEngine Engine;
    EXPECT_EQ(Failure(Engine, "Broken", Settings),
              "clASIOEngine::InitAudioBase(): ASIOInit(): (-1000) Hardware not found");
    EXPECT_FALSE(Engine.IsDriverLoaded());
    // This message also shows that the failed "Broken" was given back. Had it still been held, the
    // text would be the one for a driver in use.
    EXPECT_EQ(Failure(Engine, "No such driver", Settings),
              "clASIOEngine::InitAudioBase(): AsioDrivers::loadDriver()");
    EXPECT_TRUE(HasLine("ASIO output win\\ASIOEngine: AsioDrivers::loadDriver()", '#'));
    EXPECT_EQ(Failure(Engine, "Main", clWinFixture::Settings({{"channel_offset", "-1"}})),
              "clASIOEngine::InitAudioBase(): channel_offset < 0");
    // Without a settings element an init failure is no success either.
    EXPECT_THROW(Engine.Initialize("Broken", 2, 0, clAudioEngine::iDirOutput, nullptr), clXASIOEngine);
    // After four failed attempts in a row nothing may be left loaded.
    EXPECT_EQ(ASIOGetCurrentDriver(), nullptr);
}

TEST_F(ASIOEngineTest, OneEngineHoldsTheDriverAtATime)
{
    const clXmlElement Settings("device");
    // Held by pointer so that the test can end this engine at a chosen point, while the others are
    // bound to their scopes.
    auto pFirst = std::make_unique<clASIOEngine>();
    pFirst->Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
    IASIO* const pDriver = ASIOGetCurrentDriver();
    ASSERT_NE(pDriver, nullptr);

    {
        clASIOEngine Second;
        // Asking for a different driver is refused as well: the limit is one driver per process,
        // not one engine per driver. The refusal comes before "Broken" could report its own error.
        EXPECT_EQ(Failure(Second, "Broken", Settings),
                  "clASIOEngine::InitAudioBase(): AsioDrivers::loadDriver(): driver in use");
        // Neither the refused engine nor its end touches the holder's driver.
        EXPECT_EQ(ASIOGetCurrentDriver(), pDriver);
    }
    EXPECT_EQ(ASIOGetCurrentDriver(), pDriver);
    // A call through the first engine still reaches its driver after the second one has come and
    // gone.
    EXPECT_EQ(pFirst->GetSampleRate(), 44100u);

    pFirst.reset();
    EXPECT_EQ(ASIOGetCurrentDriver(), nullptr);
    clASIOEngine Third;
    Third.Initialize("An ASIO driver whose name is...", 2, 0, clAudioEngine::iDirOutput, &Settings);
    EXPECT_TRUE(Third.IsDriverLoaded());
}

TEST_F(ASIOEngineTest, SettingsPdmDivChannelMapAndPeriod)
{
    clASIOEngine Engine;
    // 4 is no accepted divider, so it is logged and 8 is used. The period of -1 is a valid setting
    // and wins over the 25 passed to Initialize.
    clXmlElement Settings = clWinFixture::Settings({{"pdm_div", "4"}, {"period_time", "-1"}});
    Engine.Initialize("Main", 2, 25, clAudioEngine::iDirOutput, &Settings);
    EXPECT_EQ(Engine.GetDSDDivider(), 8);
    EXPECT_EQ(CountLines("ASIO output clASIOEngine::InitAudioBase(): invalid value for pdm_div", '#'), 1u);
    EXPECT_EQ(Engine.GetPeriod(), -1);
    EXPECT_TRUE(HasLine("ASIO output period time set"));

    Settings = clWinFixture::Settings({{"pdm_div", "1"}});
    // The same engine is initialized again, and nothing of the first settings may remain. Without
    // period_time the 25 from the call counts, so GetPeriod changes from -1 to 25.
    Engine.Initialize("Main", 2, 25, clAudioEngine::iDirOutput, &Settings);
    EXPECT_EQ(Engine.GetDSDDivider(), 1);
    EXPECT_EQ(Engine.GetPeriod(), 25);
    EXPECT_TRUE(HasLine("ASIO output period time not set, using default"));
}

TEST_F(ASIOEngineTest, RateListsPerMode)
{
    clASIOEngine Engine;
    const clXmlElement Settings("device");
    Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
    EXPECT_EQ(Engine.GetRateList(), (std::vector<uint32_t>{44100, 48000, 88200, 176400}));
    // SetSDM returns the mode the engine is in afterwards, not whether the call worked. That is
    // why the switch back to PCM below is expected to return false.
    ASSERT_TRUE(Engine.SetSDM(true));
    // Native DSD without the any-DSD flag: the multiples of 44100 only.
    EXPECT_EQ(Engine.GetRateList(),
              (std::vector<uint32_t>{2822400, 5644800, 11289600, 22579200, 45158400, 90316800}));
    EXPECT_EQ(Engine.GetBits(), 1u);
    EXPECT_FALSE(Engine.SetSDM(false));
    EXPECT_EQ(Engine.GetRateList().size(), 4u);

    // DSD carried in PCM: the PCM rates times 16 from 2 MHz up.
    const clXmlElement Packed = clWinFixture::Settings({{"pack_sdm", "1"}});
    // The PCM rates times 16 are 705600, 768000, 1411200 and 2822400, and only the last one
    // reaches 2 MHz.
    Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Packed);
    ASSERT_TRUE(Engine.SetSDM(true));
    EXPECT_EQ(Engine.GetRateList(), (std::vector<uint32_t>{2822400}));
}

TEST_F(ASIOEngineTest, FormatDiscoveryLeavesADSDDriverInDSD)
{
    clASIOEngine Engine;
    const clXmlElement Settings("device");
    Engine.Initialize("DSD first", 2, 0, clAudioEngine::iDirOutput, &Settings);
    // The driver already starts in DSD, and the engine has to take that over from it. The rest of
    // the test depends on this starting point.
    ASSERT_TRUE(Engine.IsSDM());
    Engine.DiscoverFormats();
    EXPECT_FALSE(Engine.GetFormats().empty());
    // PCM formats carry the bits of the channels' PCM type, DSD formats one bit.
    for (const clAudioEngine::stFormat& f : Engine.GetFormats())
        EXPECT_EQ(f.uBits, f.bSDM ? 1u : 24u) << f.uRate;
    EXPECT_EQ(Engine.GetBits(), 1u);
    // The probe for PCM formats must not leave the driver in PCM while the engine believes DSD.
    ASIOIoFormat Format{};
    // Asks the driver itself, past the engine, since the engine's own idea of the mode is what
    // could be wrong here.
    ASSERT_EQ(ASIOFuture(kAsioGetIoFormat, &Format), ASE_SUCCESS);
    EXPECT_EQ(Format.FormatType, kASIODSDFormat);
    EXPECT_EQ(Engine.GetSampleRate(), 2822400u);
    // There is no check on this line, but an exception thrown by it would fail the test.
    Engine.SetSampleRate(2822400);
}

TEST_F(ASIOEngineTest, AsioMessageTable)
{
    struct stCase
    {
        int32_t iSelector;
        int32_t iValue;
        int32_t iExpected;
        const char* pszLine; // logged with marker cMarker, or null
        char cMarker;
        // The default lets the rows that expect no reset leave the member out.
        bool bReset = false; // a reset is requested
    };
    // For kAsioSelectorSupported the value is the selector being asked about: 7 is still known, 8
    // is not and gets logged. An overload is answered like an unknown message, with 0 and a line
    // naming its number.
    const stCase Cases[] = {
        {kAsioSelectorSupported, 1, 1, nullptr, 0},
        {kAsioSelectorSupported, 7, 1, nullptr, 0},
        {kAsioSelectorSupported, 8, 0, "ASIO output unknown selector: 8", '%'},
        {kAsioSelectorSupported, 0, 0, "ASIO output unknown selector: 0", '%'},
        {kAsioEngineVersion, 0, 2, nullptr, 0},
        {kAsioResetRequest, 0, 1, "ASIO output reset request", '%', true},
        {kAsioBufferSizeChange, 256, 1, "ASIO output buffer size changed, accepted", '%', true},
        {kAsioResyncRequest, 0, 1, "ASIO output resync request", '%'},
        {kAsioLatenciesChanged, 0, 1, nullptr, 0},
        {kAsioSupportsTimeInfo, 0, 1, nullptr, 0},
        {kAsioSupportsTimeCode, 0, 0, nullptr, 0},
        {kAsioOverload, 0, 0, "ASIO output unknown message: 15", '!'},
        {99, 0, 0, "ASIO output unknown message: 99", '!'},
    };
    clASIOEngine Engine;
    const clXmlElement Settings("device");
    Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
    for (const stCase& c : Cases)
    {
        SCOPED_TRACE(::testing::Message() << c.iSelector << "/" << c.iValue);
        // The count before the call lets a case prove that exactly one line was added, or none.
        // Looking for the text alone would also find lines from earlier cases.
        const size_t sizeBefore = LogLines().size();
        EXPECT_EQ(Engine.AsioMessage(c.iSelector, c.iValue), c.iExpected);
        // Taking the request clears it, so it has to be done in every round. Otherwise the request
        // of one case would be seen in the next.
        EXPECT_EQ(Engine.TakeResetRequest(), c.bReset);
        const auto Lines = LogLines();
        if (c.pszLine == nullptr)
            EXPECT_EQ(Lines.size(), sizeBefore);
        else
        {
            // Fatal, because back() on an empty list would be undefined.
            ASSERT_EQ(Lines.size(), sizeBefore + 1);
            EXPECT_EQ(Lines.back().second, c.pszLine);
            EXPECT_EQ(Lines.back().first, c.cMarker);
        }
    }

    // A host period of its own rejects the driver's new size.
    const clXmlElement Fixed = clWinFixture::Settings({{"period_time", "10"}});
    // With 10 ms in the settings the engine picks the buffer size itself, so the same message that
    // was accepted in the table now returns 0.
    Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Fixed);
    EXPECT_EQ(Engine.AsioMessage(kAsioBufferSizeChange, 256), 0);
    EXPECT_TRUE(HasLine("ASIO output buffer size changed, rejected", '%'));
    // The host's size stays, so there is nothing to rebuild.
    EXPECT_FALSE(Engine.TakeResetRequest());

    // Without a current engine the callback answers 0 and does nothing.
    ASSERT_EQ(clASIODriverList::CurrentEngine(), nullptr);
    // The same selector gave 2 through the engine above. That engine has been initialized but not
    // started, and Initialize alone does not make it the current one.
    EXPECT_EQ(clASIOEngine::ASIOEngine_message(kAsioEngineVersion, 0, nullptr, nullptr), 0);
}

// ------------------------------------------------------------------------------------------------
// Streams on the driver's thread

std::vector<int32_t> Column(const std::vector<uint8_t>& Raw, size_t sizeChannels, size_t sizeChannel)
{
    std::vector<int32_t> v;
    // The recording holds interleaved 32-bit samples. For channel 1 of 4 the offsets are 4, 20, 36
    // and so on. The condition drops an incomplete sample at the end of the file instead of
    // reading past it.
    for (size_t i = sizeChannel * 4; i + 4 <= Raw.size(); i += 4 * sizeChannels)
    {
        int32_t s = 0;
        // Copied with memcpy because the bytes have no guaranteed alignment for an int32_t. They
        // are taken in the host's byte order.
        std::memcpy(&s, &Raw[i], 4);
        v.push_back(s);
    }
    return v;
}

// Where Needle starts in Hay, or npos.
size_t Find(const std::vector<int32_t>& Hay, const std::vector<int32_t>& Needle)
{
    // An empty needle is found at 0 in any recording that is not empty, so callers have to pass
    // real samples for the result to mean anything.
    auto it = std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end());
    return it == Hay.end() ? std::string::npos : static_cast<size_t>(it - Hay.begin());
}

class ASIOEngineThreadTest : public ASIOEngineTest
{
protected:
    // Plays frames of a ramp (channel 0 positive, channel 1 negative) through Main and stops. Whole
    // buffer halves only: an underrun drops the part of a half that is there.
    std::vector<int> Play(clASIOEngine& Engine, const clXmlElement& Settings, size_t sizeFrames)
    {
        // sizeFrames should be a multiple of 512, the driver's preferred size, and at most 22050,
        // the frames of the half-second queue. The tests use 40 * 512 = 20480 and 20 * 512 =
        // 10240.
        Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
        Engine.DiscoverFormats();
        // The queue (0.5 s) takes the whole ramp before the driver starts, so a late pusher cannot
        // make the driver play silence inside it.
        Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 2}, 0.5);
        std::vector<int> Samples(2 * sizeFrames);
        for (size_t k = 0; k < sizeFrames; ++k)
        {
            // Starting at k + 1 keeps zero out of the ramp, so none of its frames looks like the
            // silence around it. Frame 0 carries 256 on the left and -256 on the right.
            Samples[2 * k] = static_cast<int>((k + 1) << 8);
            Samples[2 * k + 1] = -static_cast<int>((k + 1) << 8);
        }
        // The flag is passed by reference to each push, those in Drain included, so one variable
        // has to serve the whole stream.
        bool bPreFill = true;
        // Blocks of 10 ms do not divide the ramp evenly. Of 20480 frames, 46 full blocks take
        // 20286, and the last push has only 194, which min keeps inside the vector.
        for (size_t k = 0; k < sizeFrames; k += 441)
            EXPECT_TRUE(Engine.PushPCM(&Samples[2 * k], std::min<size_t>(441, sizeFrames - k), bPreFill));
        // Stopping straight after the last push would lose whatever is still queued, so the
        // silence has to push it through first. 22050 is 0.5 s at 44100.
        Drain(Engine, 2, 22050, bPreFill);
        Engine.Stop();
        return Samples;
    }

    // A stereo PCM stream on Main, started with a short queue.
    static void StartMain(clASIOEngine& Engine)
    {
        const clXmlElement Settings("device");
        Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
        Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 2}, 0.1);
        // No samples are pushed. The tests that use this look at the driver's events, which come
        // while it plays the silence of underruns.
        Engine.Start();
    }

    // Pushes silence until everything pushed before has been played: a queue-full and three buffer
    // halves of 512 frames, so that the last samples have left the queue and their halves have been
    // recorded by the time the last push returns, however slowly this thread runs.
    static void Drain(clASIOEngine& Engine, size_t sizeChannels, size_t sizeQueueFrames, bool& bPreFill)
    {
        const std::vector<int> Silence(sizeChannels * 512, 0);
        // With a queue of 22050 frames the bound is 23586, which takes 47 pushes. A failed
        // ASSERT_TRUE only leaves this function, so the caller goes on to its Stop.
        for (size_t k = 0; k < sizeQueueFrames + 3 * 512; k += 512)
            ASSERT_TRUE(Engine.PushPCM(Silence.data(), 512, bPreFill));
    }
};

TEST_F(ASIOEngineThreadTest, OutputReachesTheDriverBitForBit)
{
    LoadDrivers("5");
    clASIOEngine Engine;
    // 40 * 512 is forty whole halves, as Play requires.
    const std::vector<int> Samples = Play(Engine, clXmlElement("device"), 40 * 512);
    EXPECT_TRUE(HasLine("ASIO output engine stopped", '-'));
    // Stop ends the stream but does not give up being the current engine. Only destruction does
    // that, as the last test shows.
    EXPECT_EQ(clASIODriverList::CurrentEngine(), &Engine);

    // Read only after Play has stopped the engine, so the recording is no longer growing.
    const std::vector<uint8_t> Raw = ReadBytes(Path("out.raw"));
    std::vector<int32_t> Left, Right;
    for (size_t k = 0; k < Samples.size(); k += 2)
    {
        Left.push_back(Samples[k]);
        Right.push_back(Samples[k + 1]);
    }
    // The position is searched for, since the recording may begin with silence. 4 is the number of
    // Main's output channels, all of which are in the file.
    const size_t sizeAt = Find(Column(Raw, 4, 0), Left);
    ASSERT_NE(sizeAt, std::string::npos);
    // Finding the right channel at the same position proves that the two are not shifted against
    // each other by a frame or a half.
    EXPECT_EQ(Find(Column(Raw, 4, 1), Right), sizeAt);
    // The driver's other channels have no buffer and stay silent.
    for (int32_t s : Column(Raw, 4, 3))
        ASSERT_EQ(s, 0);
}

TEST_F(ASIOEngineThreadTest, MapEntriesThatNameNoBufferAreSilent)
{
    LoadDrivers("5");
    clASIOEngine Engine;
    clXmlElement Settings = clWinFixture::Settings({{"use_map", "1"}});
    // Main has outputs 0 to 3 and the stream has channels 0 and 1. So 0 to 9 names no output, 9 to
    // 0 names no stream channel, and only 1 to 2 can be played.
    for (const auto& [pszSrc, pszDst] : {std::pair{"0", "9"}, {"1", "2"}, {"9", "0"}})
    {
        auto pChannel = std::make_unique<clXmlElement>("channel");
        pChannel->SetAttribute("src", pszSrc);
        pChannel->SetAttribute("dst", pszDst);
        Settings.AddChild(std::move(pChannel));
    }
    const std::vector<int> Samples = Play(Engine, Settings, 20 * 512);
    const std::vector<uint8_t> Raw = ReadBytes(Path("out.raw"));
    std::vector<int32_t> Right;
    for (size_t k = 1; k < Samples.size(); k += 2)
        Right.push_back(Samples[k]);
    // Only presence matters here, not the position, so the result is compared with npos alone.
    EXPECT_NE(Find(Column(Raw, 4, 2), Right), std::string::npos);
    // Output 1 would carry stream channel 1 without a map. Its silence shows that the mapped
    // channel was moved and not copied.
    for (size_t c : {0u, 1u, 3u})
        for (int32_t s : Column(Raw, 4, c))
            ASSERT_EQ(s, 0) << "channel " << c;
}

TEST_F(ASIOEngineThreadTest, UseMapCoversEightStreamChannels)
{
    LoadDrivers("5");
    clASIOEngine Engine;
    clXmlElement Settings = clWinFixture::Settings({{"use_map", "1"}, {"device", "Wide"}});
    auto pChannel = std::make_unique<clXmlElement>("channel");
    pChannel->SetAttribute("src", "0");
    pChannel->SetAttribute("dst", "9");
    Settings.AddChild(std::move(pChannel));
    // No driver name is given in the call, so it comes from the device setting, "Wide", whose
    // recording is read below.
    Engine.Initialize(clString(), 10, 0, clAudioEngine::iDirOutput, &Settings);
    Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 10}, 0.05);
    // Stream channel c carries c + 1 in every sample.
    const size_t sizeFrames = 20 * 512;
    // Samples are interleaved by ten channels, so k % 10 is the stream channel. Channel 0 carries
    // 1 << 8 and channel 9 carries 10 << 8, and none carries zero, which would look like silence.
    std::vector<int> Samples(10 * sizeFrames);
    for (size_t k = 0; k < Samples.size(); ++k)
        Samples[k] = static_cast<int>(k % 10 + 1) << 8;
    bool bPreFill = true;
    for (size_t k = 0; k < sizeFrames; k += 512)
        ASSERT_TRUE(Engine.PushPCM(&Samples[10 * k], 512, bPreFill));
    // 2205 is the queue's 0.05 s at 44100. The stream is longer than that, so the pushes have to
    // keep up with a running driver.
    Drain(Engine, 10, 2205, bPreFill);
    Engine.Stop();

    const std::vector<uint8_t> Raw = ReadBytes(Path("wide.raw"));
    // The samples of a channel are combined with OR. Silence adds nothing, so an underrun in the
    // middle does not upset the result, and a channel that got no data stays 0.
    std::vector<int32_t> Seen(10, 0);
    for (size_t c = 0; c < 10; ++c)
        for (int32_t s : Column(Raw, 10, c))
            Seen[c] |= s;
    // 0 -> 9, 1..7 stay; 8 and 9 lie beyond the map and are not played; driver channels 0, 8 get none.
    EXPECT_EQ(Seen,
              (std::vector<int32_t>{0, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8, 0, 1 << 8}));
}

TEST_F(ASIOEngineThreadTest, DriverReportsReachTheFlags)
{
    // A rate change in the time information, then a clock-source change.
    LoadDrivers("5", R"(<event at="100" type="rate-change" rate="48000"/>
                        <event at="200" type="clock-source-change"/>)");
    clASIOEngine Engine;
    StartMain(Engine);
    // The event comes on the driver's thread at its own time, so the test waits for the log line
    // before it takes the rate.
    ASSERT_TRUE(WaitLine("ASIO output sample rate change flagged: 48000", '%'));
    EXPECT_EQ(Engine.TakePendingRate(), 48000u);
    // The second event, the change of clock source, arrives as a request to reset and not as a
    // rate.
    EXPECT_TRUE(WaitResetRequest(Engine));
    Engine.Stop();
    EXPECT_EQ(clASIODriverList::CurrentEngine(), &Engine);
}

TEST_F(ASIOEngineThreadTest, AcceptedBufferSizeChangeRebuildsTheBuffersOnTheNextStart)
{
    LoadDrivers("5", R"(<event at="100" type="buffer-size-change" value="256"/>)");
    clASIOEngine Engine;
    StartMain(Engine);
    // No period was set, so the driver's preferred 512 is in use before the change.
    EXPECT_EQ(Engine.GetBufferSize(), 512);
    // Accepting the size only records the request. The buffers stay as they are until the next
    // Start, since they are in use while the driver runs.
    ASSERT_TRUE(WaitLine("ASIO output buffer size changed, accepted", '%'));
    ASSERT_TRUE(WaitResetRequest(Engine));
    // What the connection does on a reset request: start again, at the driver's new size.
    Engine.Start();
    EXPECT_EQ(Engine.GetBufferSize(), 256);
    EXPECT_TRUE(HasLine("ASIO output using ASIO buffer size: 256"));
    Engine.Stop();
}

TEST_F(ASIOEngineThreadTest, StartWaitsForTheTrigger)
{
    LoadDrivers("5");
    clASIOEngine Engine;
    const clXmlElement Settings("device");
    Engine.Initialize("Main", 2, 0, clAudioEngine::iDirOutput, &Settings);
    Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 2}, 0.1);
    Engine.SetWaitForTrigger(true);
    // Start does not return before the trigger, so it needs a thread of its own while this one
    // looks at the log and triggers.
    std::thread Starter([&] { Engine.Start(); });
    // The result is kept and asserted only after the join. A failed assertion here would return
    // with the thread still joinable, and its destructor would end the whole program.
    const bool bWaiting = WaitLine("ASIO output waiting for trigger", '*');
    EXPECT_FALSE(HasLine("ASIO output engine running at: 44100"));
    // Has to run even if the wait above failed, as otherwise Start might not return and the join
    // would hang.
    Engine.Trigger();
    Starter.join();
    ASSERT_TRUE(bWaiting);
    EXPECT_TRUE(HasLine("ASIO output engine running at: 44100", '+'));
    Engine.Stop();
}

TEST_F(ASIOEngineThreadTest, DestructionClearsTheCurrentEngine)
{
    LoadDrivers("5");
    {
        // The engine goes out of scope while streaming, without a Stop, so its destructor has to
        // end the stream, clear the current engine and unload the driver by itself.
        clASIOEngine Engine;
        StartMain(Engine);
        EXPECT_EQ(clASIODriverList::CurrentEngine(), &Engine);
    }
    EXPECT_EQ(clASIODriverList::CurrentEngine(), nullptr);
    EXPECT_EQ(ASIOGetCurrentDriver(), nullptr);
}
} // namespace
