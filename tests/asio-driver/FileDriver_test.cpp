// The ASIO engine over a driver found in the system's registry and made by the component runtime:
// our file driver (FileDriver.cpp), registered in the prefix before this program runs. Playback and
// capture, PCM and native DSD, must arrive bit for bit; a driver whose server file is missing is not
// listed.

#include "lib/LogFile.h"
#include "lib/XmlElement.h"
#include "platform/VirtualHwFixture.h"
#include "platform/virtual/VirtualHardware.h"
#include "win/ASIOEngine/ASIODriverList.h"
#include "win/ASIOEngine/ASIOEngine.h"
#include "win/WinFixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
const char* const pszDriver = "orvane file driver";
const char* const pszMissing = "orvane driver without its file";
const char* const pszMissingClsid = "{6F7276E1-A510-4D17-9E2A-3C1B5D0F7A22}";

void SetString(HKEY hRoot, const std::string& strKey, const char* pszValue, const std::string& strData)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(strData.c_str()),
                   static_cast<DWORD>(strData.size() + 1));
    RegCloseKey(hKey);
}

// A second registered driver whose server file does not exist, there before the list is read.
class clMissingDriver : public ::testing::Environment
{
public:
    void SetUp() override
    {
        SetString(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ASIO\\") + pszMissing, "CLSID", pszMissingClsid);
        SetString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + pszMissingClsid + "\\InprocServer32", nullptr,
                  "C:\\orvane\\no-such-driver.dll");
    }
    void TearDown() override
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\ASIO\\") + pszMissing).c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + pszMissingClsid).c_str());
    }
};
const auto* const g_pMissing = ::testing::AddGlobalTestEnvironment(new clMissingDriver);

// Bytes no stretch of silence or ramp looks like.
std::vector<uint8_t> Pattern(size_t sizeBytes, uint32_t uSeed)
{
    std::vector<uint8_t> v(sizeBytes);
    for (uint8_t& b : v)
    {
        uSeed = uSeed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(uSeed >> 24);
    }
    return v;
}

size_t Find(const std::vector<uint8_t>& Hay, const std::vector<uint8_t>& Needle)
{
    const auto it = std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end());
    return it == Hay.end() ? std::string::npos : static_cast<size_t>(it - Hay.begin());
}

// The log in the scratch directory; no virtual hardware, so the system's drivers are used.
class FileDriverTest : public clScratchDirFixture
{
protected:
    void SetUp() override
    {
        clScratchDirFixture::SetUp();
        SetEnvironmentVariableA("ORVANE_FILEDRV_DIR", Dir.string().c_str());
        SetEnvironmentVariableA("ORVANE_FILEDRV_RESET", nullptr);
        SetEnvironmentVariableA("ORVANE_FILEDRV_PLAIN", nullptr);
        g_Log.Open(Path("log.txt").c_str());
    }

    void TearDown() override
    {
        if (HasFailure())
        {
            std::ifstream f(Dir / "log.txt");
            for (std::string s; std::getline(f, s);)
                std::printf("log: %s\n", s.c_str());
        }
        g_Log.Close();
        clScratchDirFixture::TearDown();
    }

    static void Open(clASIOEngine& Engine, int32_t iDir)
    {
        const clXmlElement Settings("device");
        Engine.Initialize(pszDriver, 2, 0, iDir, &Settings);
        ASSERT_TRUE(Engine.IsDriverLoaded());
        Engine.DiscoverFormats();
    }

    // Two channels of Pattern bytes; PCM in 32-bit samples, native DSD in bytes.
    static std::vector<std::vector<uint8_t>> Channels(size_t sizeBytes)
    {
        return {Pattern(sizeBytes, 1), Pattern(sizeBytes, 2)};
    }
};

TEST_F(FileDriverTest, ListedFromTheRegistryWithoutDriversWhoseFileIsMissing)
{
    clASIOEngine Engine;
    Engine.DeviceLookup(clAudioEngine::iDirOutput);
    const std::vector<clString>& Ids = Engine.GetDeviceIds();
    EXPECT_NE(std::find(Ids.begin(), Ids.end(), clString(pszDriver)), Ids.end());
    EXPECT_EQ(std::find(Ids.begin(), Ids.end(), clString(pszMissing)), Ids.end());

    // The driver refuses to start without a window for its messages: loading it proves the engine
    // handed one over.
    Open(Engine, clAudioEngine::iDirOutput);
    EXPECT_EQ(Engine.GetInfo1(), pszDriver);
    EXPECT_TRUE(Engine.SupportsPCM());
    EXPECT_TRUE(Engine.CanPackSDM());
    const auto& Formats = Engine.GetFormats();
    EXPECT_EQ(std::count_if(Formats.begin(), Formats.end(), [](const auto& f) { return f.bSDM; }), 2);
    EXPECT_EQ(std::count_if(Formats.begin(), Formats.end(), [](const auto& f) { return !f.bSDM; }), 6);
}

TEST_F(FileDriverTest, SimulatorStandsInOnlyWhileTheSettingNamesHardware)
{
    auto Names = []
    {
        std::vector<std::string> v;
        for (const stAsioDriverEntry& e : clAsioDriverRegistry::List())
            v.push_back(e.strName);
        return v;
    };
    {
        std::ofstream f(Dir / "hw.xml");
        f << R"(<virtual-hardware><asio-driver name="Virtual" clsid="{A5100000-0000-0000-0000-00000000000A}">)"
             R"(<channel direction="output"/></asio-driver></virtual-hardware>)";
    }
    _putenv(("ORVANE_VIRTUAL_HW=" + Path("hw.xml")).c_str());
    clVirtualHardware::UseEnvironment();
    EXPECT_EQ(Names(), std::vector<std::string>{"Virtual"});

    _putenv("ORVANE_VIRTUAL_HW=");
    clVirtualHardware::UseEnvironment();
    EXPECT_EQ(Names(), std::vector<std::string>{pszDriver});
}

TEST_F(FileDriverTest, PlaybackReachesTheFilesBitForBit)
{
    // Both callbacks: the engine takes time information, and a driver may still call bufferSwitch.
    for (const auto& [bSDM, bPlain] : {std::pair{false, false}, {true, false}, {false, true}})
    {
        SCOPED_TRACE(std::string(bSDM ? "native DSD" : "PCM") + (bPlain ? ", bufferSwitch" : ""));
        SetEnvironmentVariableA("ORVANE_FILEDRV_PLAIN", bPlain ? "1" : nullptr);
        clASIOEngine Engine;
        Open(Engine, clAudioEngine::iDirOutput);
        Engine.Configure(bSDM ? clAudioEngine::stFormat{true, 2822400, 1, 2}
                              : clAudioEngine::stFormat{false, 44100, 32, 2},
                         0.5);
        ASSERT_EQ(Engine.IsSDM(), bSDM);
        // A frame is one byte per channel in DSD, one 32-bit sample per channel in PCM.
        const size_t sizeUnit = bSDM ? 1 : 4;
        const size_t sizeFrames = 20 * 512;
        const auto Data = Channels(sizeFrames * sizeUnit);
        std::vector<uint8_t> Interleaved(2 * sizeFrames * sizeUnit);
        for (size_t k = 0; k < sizeFrames; ++k)
            for (size_t c = 0; c < 2; ++c)
                std::memcpy(&Interleaved[(2 * k + c) * sizeUnit], &Data[c][k * sizeUnit], sizeUnit);

        // The queue takes the whole block before the driver starts; then silence pushes it through
        // the driver's halves.
        bool bPreFill = true;
        auto Push = [&](const uint8_t* p, size_t sizeCount)
        {
            return bSDM ? Engine.PushSDM(p, sizeCount, bPreFill)
                        : Engine.PushPCM(reinterpret_cast<const int*>(p), sizeCount, bPreFill);
        };
        for (size_t k = 0; k < sizeFrames; k += 512)
            ASSERT_TRUE(Push(&Interleaved[2 * k * sizeUnit], 512));
        const size_t sizeQueue = bSDM ? 2822400 / 8 / 2 : 44100 / 2;
        const std::vector<uint8_t> Silence(2 * 512 * sizeUnit, bSDM ? 0x69 : 0);
        for (size_t k = 0; k < sizeQueue + 8 * 512; k += 512)
            ASSERT_TRUE(Push(Silence.data(), 512));
        Engine.Stop();

        const std::vector<uint8_t> Left = ReadBytes(Dir / "out-0.raw");
        const std::vector<uint8_t> Right = ReadBytes(Dir / "out-1.raw");
        const size_t sizeAt = Find(Left, Data[0]);
        ASSERT_NE(sizeAt, std::string::npos);
        EXPECT_EQ(Find(Right, Data[1]), sizeAt);
    }
}

TEST_F(FileDriverTest, CaptureDeliversTheFilesBitForBit)
{
    for (const bool bSDM : {false, true})
    {
        SCOPED_TRACE(bSDM ? "native DSD" : "PCM");
        const size_t sizeUnit = bSDM ? 1 : 4;
        const size_t sizeFrames = 20 * 512;
        const auto Data = Channels(sizeFrames * sizeUnit);
        for (size_t c = 0; c < 2; ++c)
        {
            std::ofstream f(Dir / ("in-" + std::to_string(c) + ".raw"), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(Data[c].data()),
                    static_cast<std::streamsize>(Data[c].size()));
        }

        clASIOEngine Engine;
        Open(Engine, clAudioEngine::iDirInput);
        Engine.Configure(bSDM ? clAudioEngine::stFormat{true, 2822400, 1, 2}
                              : clAudioEngine::stFormat{false, 44100, 32, 2},
                         0.5);
        // The driver reads its files over and over, so two lengths hold a whole one wherever the
        // engine's first half began.
        std::vector<uint8_t> Got;
        std::vector<uint8_t> Block(2 * 512 * sizeUnit);
        for (size_t k = 0; k < 2 * sizeFrames; k += 512)
        {
            ASSERT_TRUE(bSDM ? Engine.PullSDM(Block.data(), 512)
                             : Engine.PullPCM(reinterpret_cast<int*>(Block.data()), 512));
            Got.insert(Got.end(), Block.begin(), Block.end());
        }
        Engine.Stop();

        std::vector<uint8_t> Left, Right;
        for (size_t i = 0; i + 2 * sizeUnit <= Got.size(); i += 2 * sizeUnit)
        {
            Left.insert(Left.end(), &Got[i], &Got[i + sizeUnit]);
            Right.insert(Right.end(), &Got[i + sizeUnit], &Got[i + 2 * sizeUnit]);
        }
        const size_t sizeAt = Find(Left, Data[0]);
        ASSERT_NE(sizeAt, std::string::npos);
        EXPECT_EQ(Find(Right, Data[1]), sizeAt);
    }
}

TEST_F(FileDriverTest, ResetRequestFromTheDriversThreadReachesTheEngine)
{
    SetEnvironmentVariableA("ORVANE_FILEDRV_RESET", "10");
    clASIOEngine Engine;
    Open(Engine, clAudioEngine::iDirOutput);
    Engine.Configure(clAudioEngine::stFormat{false, 44100, 32, 2}, 0.1);
    Engine.Start();
    EXPECT_TRUE(WaitResetRequest(Engine));
    Engine.Stop();
    EXPECT_EQ(clASIODriverList::CurrentEngine(), &Engine);
}
} // namespace
