#pragma once
// Test helpers: a private temporary directory, and the message of an expected exception.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class TempDir
{
public:
    TempDir()
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
        if (mkdtemp(strTemplate.data()) == nullptr)
            throw std::runtime_error("mkdtemp() failed");
        pathDir = strTemplate;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(pathDir, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const char* cpName) const { return (pathDir / cpName).string(); }
    std::string Dir() const { return pathDir.string(); }
    // Writes the bytes to a file in the directory and returns its path.
    std::string WriteFile(const char* cpName, const std::string& strBytes) const
    {
        const std::string strPath = Path(cpName);
        std::ofstream(strPath, std::ios::binary) << strBytes;
        return strPath;
    }

private:
    std::filesystem::path pathDir;
};

// The message of the exception of class X that fn throws; a marker text when it throws none or another.
template <class X, class F> std::string ThrownMessage(F&& fn)
{
    try
    {
        fn();
    }
    catch (const X& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}
