// The log file is opened by its UTF-8 name with writing by other handles denied, reading allowed.

#include "lib/LogFile.h"
#include "tests/unit/lib/TempDir.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
// GetLastError of opening the file with the access asked for and full sharing; 0 when it opened.
DWORD OpenError(const std::wstring& wstrPath, DWORD dwAccess)
{
    HANDLE h = CreateFileW(wstrPath.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(h);
    return 0;
}
} // namespace

TEST(LogFileShareTest, OthersMayReadButNotWriteWhileItIsOpen)
{
    TempDir Dir;
    // "log-\u00e9.txt" in UTF-8: the name reaches the system as the same characters.
    const std::string strPath = Dir.Dir() + "\\log-\xc3\xa9.txt"; // the folder's name is ASCII
    const std::wstring wstrPath = std::filesystem::path(Dir.Dir()).wstring() + L"\\log-\u00e9.txt";
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    EXPECT_TRUE(Log.Write(' ', "a line"));
    EXPECT_EQ(OpenError(wstrPath, GENERIC_READ), 0u);
    EXPECT_EQ(OpenError(wstrPath, GENERIC_WRITE), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    Log.Close();
    EXPECT_EQ(OpenError(wstrPath, GENERIC_WRITE), 0u);
}
