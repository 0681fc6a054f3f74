// The ASIO host calls over a driver object, without any hardware: the same code on every platform,
// so this runs on Windows too, with the SDK's IUnknown underneath.

#include "platform/Asio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// A driver object that records what the host calls do to it. The tests create it on the stack, so
// Release only counts down and must not delete the object.
class clFakeDriver final : public IASIO
{
public:
    bool bInitOk = true;
    std::string strMessage;
    int iStops = 0, iDisposes = 0;
    // Starts at 1 for the reference that passes to the host with ASIOSetCurrentDriver. A value of
    // 0 after ASIOExit therefore means exactly one release.
    ULONG uRefs = 1;

    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++uRefs; }
    ULONG Release() override { return --uRefs; }

    ASIOBool init(void*) override { return bInitOk ? ASIOTrue : ASIOFalse; }
    void getDriverName(char* name) override { std::strcpy(name, "Fake"); }
    long getDriverVersion() override { return 7; }
    void getErrorMessage(char* string) override
    {
        // strncpy writes no terminator when the text has 123 characters or more, so the last byte
        // is set separately. The caller must provide 124 bytes.
        std::strncpy(string, strMessage.c_str(), 123);
        string[123] = '\0';
    }
    ASIOError start() override { return ASE_OK; }
    ASIOError stop() override
    {
        ++iStops;
        return ASE_OK;
    }
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override
    {
        *numInputChannels = 2;
        *numOutputChannels = 10;
        return ASE_OK;
    }
    // Differs from ASE_NotPresent, which the host itself returns without a driver, so a test can
    // tell that this answer came from the driver.
    ASIOError getLatencies(long*, long*) override { return ASE_HWMalfunction; }
    ASIOError getBufferSize(long*, long*, long*, long*) override { return ASE_NotPresent; }
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override
    {
        return sampleRate == 48000.0 ? ASE_OK : ASE_NoClock;
    }
    ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_NotPresent; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getClockSources(ASIOClockSource*, long*) override { return ASE_NotPresent; }
    ASIOError setClockSource(long) override { return ASE_NotPresent; }
    // Both values need more than 32 bits, so a lost or swapped half would show.
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override
    {
        *sPos = AsioHalves<ASIOSamples>(0x123456789ull);
        *tStamp = AsioHalves<ASIOTimeStamp>(0xFFFFFFFF00000001ull);
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_NotPresent; }
    ASIOError createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*) override { return ASE_NotPresent; }
    ASIOError disposeBuffers() override
    {
        ++iDisposes;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(long, void*) override { return ASE_NotPresent; }
    ASIOError outputReady() override { return ASE_NotPresent; }
};
} // namespace

TEST(AsioHostTest, WithoutADriverEveryCallIsNotPresent)
{
    // The current driver is shared by all host calls, so any left over is dropped first.
    ASIOExit();
    ASIODriverInfo Info{};
    EXPECT_EQ(ASIOInit(&Info), ASE_NotPresent);
    EXPECT_STREQ(Info.errorMessage, "No ASIO Driver Found");
    long iIn = 0, iOut = 0;
    EXPECT_EQ(ASIOGetChannels(&iIn, &iOut), ASE_NotPresent);
    EXPECT_EQ(ASIOStart(), ASE_NotPresent);
    EXPECT_EQ(ASIOGetCurrentDriverIndex(), -1);
}

TEST(AsioHostTest, FailedInitKeepsTheDriverAndItsMessage)
{
    clFakeDriver Driver;
    Driver.bInitOk = false;
    // Longer than the message field, so the test also covers truncation to 123 characters.
    Driver.strMessage = std::string(200, 'x');
    ASIOSetCurrentDriver(&Driver, 3);
    ASIODriverInfo Info{};
    EXPECT_EQ(ASIOInit(&Info), ASE_NotPresent);
    EXPECT_EQ(std::string(Info.errorMessage), std::string(123, 'x'));
    EXPECT_EQ(ASIOGetCurrentDriver(), &Driver);
    EXPECT_EQ(ASIOGetCurrentDriverIndex(), 3);
    // A driver whose initialisation failed still holds its reference, and ASIOExit has to give it
    // back before the local object goes away.
    ASIOExit();
    EXPECT_EQ(Driver.uRefs, 0u);
}

TEST(AsioHostTest, CallsReachTheDriverAndExitReleasesItOnce)
{
    clFakeDriver Driver;
    ASIOSetCurrentDriver(&Driver, 0);
    ASIODriverInfo Info{};
    ASSERT_EQ(ASIOInit(&Info), ASE_OK);
    EXPECT_STREQ(Info.name, "Fake");
    EXPECT_EQ(Info.driverVersion, 7);
    EXPECT_STREQ(Info.errorMessage, "No ASIO Driver Error");

    long iIn = 0, iOut = 0;
    EXPECT_EQ(ASIOGetChannels(&iIn, &iOut), ASE_OK);
    EXPECT_EQ(iIn, 2);
    EXPECT_EQ(iOut, 10);
    // The driver's own error code must come through unchanged.
    EXPECT_EQ(ASIOGetLatencies(&iIn, &iOut), ASE_HWMalfunction);
    EXPECT_EQ(ASIOCanSampleRate(44100.0), ASE_NoClock);
    ASIOSamples Pos{};
    ASIOTimeStamp Time{};
    ASSERT_EQ(ASIOGetSamplePosition(&Pos, &Time), ASE_OK);
    EXPECT_EQ(AsioWide(Pos), 0x123456789ull);
    EXPECT_EQ(AsioWide(Time), 0xFFFFFFFF00000001ull);

    // Exit stops the driver and disposes of its buffers even though this test neither started it
    // nor created any.
    ASIOExit();
    EXPECT_EQ(Driver.iStops, 1);
    EXPECT_EQ(Driver.iDisposes, 1);
    EXPECT_EQ(Driver.uRefs, 0u);
    EXPECT_EQ(ASIOGetCurrentDriver(), nullptr);
    // With no current driver left this must do nothing. A second release would wrap the unsigned
    // count from 0 to its maximum.
    ASIOExit();
    EXPECT_EQ(Driver.uRefs, 0u);
}
