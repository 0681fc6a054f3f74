/*
 * Gives a test its own scratch directory and, in the derived fixture, a hardware description that
 * lasts for that test. Clean-up runs from the derived class to the base: driver, hardware, then
 * directory. The byte helpers move whole files in and out of memory, where MakeWav16() builds a
 * WAV image and ParseWav() takes one apart into an stWav.
 */
#pragma once
// Shared pieces of the tests over virtual hardware: a fixture that loads a description and resets the
// hardware afterwards, a scratch directory, and WAV helpers.

#include "platform/AsioDrivers.h"
#include "platform/virtual/VirtualHardware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The first parent_path() drops the file name and the others drop platform, unit and tests, so
// moving this header to another depth changes the number of calls needed.
inline std::filesystem::path RepoRoot()
{
    // tests/unit/platform/<file> -> repository root
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& v)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

inline uint32_t Le32(const uint8_t* p)
{
    // The top byte is widened to unsigned first, since shifting a value of 0x80 or more by 24
    // would not fit an int. For example, the bytes 44 AC 00 00 give 44100.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The parts of a WAV file a test looks at.
struct stWav
{
    uint16_t uTag = 0;
    uint16_t uChannels = 0;
    uint32_t uRate = 0;
    uint16_t uBlock = 0;
    uint16_t uBits = 0;
    // Equals uBits unless an extensible header states its own number of valid bits.
    uint16_t uValid = 0;
    bool bFloatSub = false;
    std::vector<uint8_t> Data;
};

// Accepts a file whose fmt chunk comes before its data chunk, and stops at the data. On false, w
// may already be partly filled.
inline bool ParseWav(const std::vector<uint8_t>& v, stWav& w)
{
    if (v.size() < 12 || std::memcmp(v.data(), "RIFF", 4) != 0 || std::memcmp(v.data() + 8, "WAVE", 4) != 0)
        return false;
    // The RIFF size leaves out its own 8-byte header: a file of 48 bytes must state 40.
    if (Le32(v.data() + 4) != v.size() - 8)
        return false;
    size_t u = 12;
    bool bFmt = false;
    while (u + 8 <= v.size())
    {
        const uint32_t uLen = Le32(v.data() + u + 4);
        const uint8_t* b = v.data() + u + 8;
        if (std::memcmp(v.data() + u, "fmt ", 4) == 0)
        {
            w.uTag = Le16(b);
            w.uChannels = Le16(b + 2);
            w.uRate = Le32(b + 4);
            w.uBlock = Le16(b + 12);
            w.uBits = Le16(b + 14);
            w.uValid = w.uBits;
            // 0xFFFE marks the extensible format. Its valid bits are at offset 18 and its
            // subformat GUID at 24, where a first byte of 3 means IEEE float.
            if (w.uTag == 0xFFFE && uLen >= 40)
            {
                w.uValid = Le16(b + 18);
                w.bFloatSub = b[24] == 3;
            }
            bFmt = true;
        }
        else if (std::memcmp(v.data() + u, "data", 4) == 0)
        {
            if (u + 8 + uLen > v.size())
                return false;
            w.Data.assign(b, b + uLen);
            return bFmt;
        }
        u += 8 + uLen;
    }
    return false;
}

// A 16-bit PCM WAV file.
inline std::vector<uint8_t> MakeWav16(unsigned uChannels, uint32_t uRate, const std::vector<int16_t>& Samples)
{
    std::vector<uint8_t> v;
    auto Put32 = [&](uint32_t x)
    {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto Put16 = [&](uint16_t x)
    {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    const uint32_t uData = static_cast<uint32_t>(Samples.size() * 2);
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    // 36 is 4 bytes for WAVE, 24 for the fmt chunk and 8 for the data header. Four samples give 8
    // data bytes and a size of 44, in a file of 52 bytes.
    Put32(36 + uData);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(16);
    Put16(1);
    Put16(static_cast<uint16_t>(uChannels));
    Put32(uRate);
    Put32(uRate * uChannels * 2);
    Put16(static_cast<uint16_t>(uChannels * 2));
    Put16(16);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    Put32(uData);
    for (int16_t s : Samples)
        Put16(static_cast<uint16_t>(s));
    return v;
}

// A scratch directory per test, removed afterwards.
class clScratchDirFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart. Leftovers under the
        // same name are removed before the directory is created.
        Dir = std::filesystem::temp_directory_path() /
              ("orvane-platform-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
    }

    void TearDown() override
    {
        std::error_code ec;
        // The error-code overload does not throw, so a failed removal does not fail the test.
        std::filesystem::remove_all(Dir, ec);
    }

    std::string Path(const char* pszName) const { return (Dir / pszName).string(); }

    std::filesystem::path Dir;
};

// Loads a description for one test and leaves the process without hardware and driver afterwards.
class clVirtualHwFixture : public clScratchDirFixture
{
protected:
    // An override has to call this one, because SetUp() does not reset the hardware and the next
    // test would start with this test's description.
    void TearDown() override
    {
        ASIOExit();
        clVirtualHardware::Reset();
        clScratchDirFixture::TearDown();
    }

    // A refused description throws, which fails a test that does not catch it.
    void Load(const std::string& strXml) { clVirtualHardware::LoadString(strXml.c_str()); }
};
