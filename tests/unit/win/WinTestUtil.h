#pragma once
// Shared pieces of the WASAPI engine tests: a fixture that loads a virtual hardware description,
// sends the log to a scratch file and resets everything afterwards, plus a few small helpers.

#include "lib/LogFile.h"
#include "lib/XmlElement.h"
#include "platform/VirtualHardware.h"
#include "win/WinEngine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The engine with its protected parts opened for tests.
class clTestWinEngine : public clWinEngine
{
public:
    using clWinEngine::InitAudioBase;
    using clWinEngine::uDeviceBits;
    using clWinEngine::uDeviceRate;
};

class clWinFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Dir = std::filesystem::temp_directory_path() /
              ("orvane-win-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
        strLog = (Dir / "log.txt").string();
        g_Log.Open(strLog.c_str());
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& [m, t] : LogLines())
                std::printf("log: %c %s\n", m, t.c_str());
        g_Log.Close();
        clVirtualHardware::Reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    void Load(const std::string& strXml) { clVirtualHardware::LoadString(strXml.c_str()); }

    std::string Path(const char* pszName) const { return (Dir / pszName).string(); }

    // (marker, text) of every log line written so far.
    std::vector<std::pair<char, std::string>> LogLines() const
    {
        std::vector<std::pair<char, std::string>> Lines;
        std::ifstream f(strLog);
        std::string s;
        while (std::getline(f, s))
        {
            if (s.size() >= 22 && s[1] == ' ' && s[21] == ' ')
                Lines.emplace_back(s[0], s.substr(22));
        }
        return Lines;
    }

    // The texts of the log lines, in order.
    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> v;
        for (const auto& l : LogLines())
            v.push_back(l.second);
        return v;
    }

    size_t CountLines(const std::string& strText, char cMarker = 0) const
    {
        size_t n = 0;
        for (const auto& [m, t] : LogLines())
            if (t == strText && (cMarker == 0 || m == cMarker))
                ++n;
        return n;
    }

    bool HasLine(const std::string& strText, char cMarker = 0) const
    {
        return CountLines(strText, cMarker) > 0;
    }

    // Waits (bounded) until the log holds the line.
    bool WaitLine(const std::string& strText, char cMarker = 0, int iMs = 5000) const
    {
        for (int i = 0; i < iMs / 5; ++i)
        {
            if (HasLine(strText, cMarker))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return HasLine(strText, cMarker);
    }

    // Waits (bounded) until the log holds the line n times.
    bool WaitCount(const std::string& strText, size_t n, int iMs = 5000) const
    {
        for (int i = 0; i < iMs / 5 && CountLines(strText) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return CountLines(strText) >= n;
    }

    static std::vector<uint8_t> ReadBytes(const std::string& strPath)
    {
        std::ifstream f(strPath, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    static clXmlElement Settings(std::initializer_list<std::pair<const char*, const char*>> Attrs)
    {
        clXmlElement El("device");
        for (const auto& [n, v] : Attrs)
            El.SetAttribute(n, v);
        return El;
    }

    std::filesystem::path Dir;
    std::string strLog;
};
