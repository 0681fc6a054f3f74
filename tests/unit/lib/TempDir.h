#pragma once
// Test helpers: a private temporary directory, and the message of an expected exception.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

class TempDir
{
public:
    TempDir()
    {
        // A fresh name per try; create_directory refuses one that exists, so the folder is ours.
        std::random_device Random;
        const std::filesystem::path pathTemp = std::filesystem::temp_directory_path();
        for (int iTry = 0; iTry < 100; ++iTry)
        {
            const std::filesystem::path pathTry = pathTemp / ("orvane-test-" + std::to_string(Random()));
            std::error_code ec;
            if (std::filesystem::create_directory(pathTry, ec))
            {
                std::filesystem::permissions(pathTry, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                pathDir = pathTry;
                return;
            }
        }
        throw std::runtime_error("TempDir: no fresh directory");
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
