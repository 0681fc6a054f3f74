#pragma once
// The engine tests' fixture: virtual hardware loaded per test, the log in a scratch file, and waits
// for log lines.

#include "audio/AudioEngine.h"
#include "lib/LogFile.h"
#include "lib/XmlElement.h"
#include "platform/VirtualHwFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The platform tests' fixture (a scratch directory, a description per test, no hardware afterwards)
// with the log in a scratch file.
class clWinFixture : public clVirtualHwFixture
{
protected:
    void SetUp() override
    {
        clVirtualHwFixture::SetUp();
        strLog = (Dir / "log.txt").string();
        g_Log.Open(strLog.c_str());
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& [m, t] : LogLines())
                std::printf("log: %c %s\n", m, t.c_str());
        g_Log.Close();
        clVirtualHwFixture::TearDown();
    }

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

    static clXmlElement Settings(std::initializer_list<std::pair<const char*, const char*>> Attrs)
    {
        clXmlElement El("device");
        for (const auto& [n, v] : Attrs)
            El.SetAttribute(n, v);
        return El;
    }

    std::string strLog;
};

// Waits (bounded) until the engine reports a reset request, and takes it.
inline bool WaitResetRequest(clAudioEngine& Engine)
{
    for (int i = 0; i < 400; ++i)
    {
        if (Engine.TakeResetRequest())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
