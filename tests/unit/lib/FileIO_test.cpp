/*
 * Checks clFileIO against real files: opening, creation flags, reading, writing, seeking, mapping
 * and the refusals of each. Each test gets its own fixture and directory, so short names such as
 * "ro" can recur. Refusals are compared as whole messages: ThrownMessage runs a lambda and yields
 * the exception's text, while WithErrno builds the expected text from a code in SystemCodes.
 * Contents are checked by closing the file and reading it back through a second handle.
 */
#include "lib/FileIO.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SystemCodes.h"
#include "lib/Exception.h"
#include "tests/unit/lib/TempDir.h"

namespace
{

// Builds the text that a clXFileIO with a code carries. It asks clWinException for the system's
// wording, so the expectation follows the system and is not spelled out here. SystemText can
// return null, which must not be added to a std::string.
std::string WithErrno(const std::string& strMessage, int iCode)
{
    const char* pszText = clWinException::SystemText(iCode);
    return strMessage + ": " + (pszText ? pszText : "");
}

class FileIOTest : public ::testing::Test
{
protected:
    // Opens a handle of its own, so callers close theirs first. The check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    std::string ReadAll(const std::string& strPath)
    {
        clFileIO File;
        File.Open(strPath.c_str(), clFileIO::ACCESS_READ);
        std::string strData(static_cast<size_t>(File.Size()), '\0');
        EXPECT_EQ(File.Read(strData.data(), strData.size()), strData.size());
        return strData;
    }

    TempDir Dir;
};

TEST_F(FileIOTest, OpenRefusesBadArguments)
{
    clFileIO File;
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Open(nullptr, clFileIO::ACCESS_READ); }),
              "clFileIO::Open(): cpFileName == NULL");
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Open("", clFileIO::ACCESS_READ); }),
              "clFileIO::Open(): zero-length filename");
    const std::string strPath = Dir.WriteFile("f", "x");
    // The file exists and its path is good, so only the access value can cause this refusal.
    EXPECT_EQ(
        ThrownMessage<clXFileIO>([&] { File.Open(strPath.c_str(), static_cast<clFileIO::access_t>(3)); }),
        "clFileIO::Open(): BUG: unknown access_t");
    EXPECT_FALSE(File.IsOpen());
}

TEST_F(FileIOTest, OpenRefusalNamesThePathAndCarriesTheCode)
{
    const std::string strMissing = Dir.Path("missing.xml");
    clFileIO File;
    try
    {
        File.Open(strMissing.c_str(), clFileIO::ACCESS_READ);
        // Without this line an Open that succeeds would pass the test unnoticed.
        FAIL() << "no exception";
    }
    catch (const clXFileIO& e)
    {
        EXPECT_EQ(e.what(), WithErrno("clFileIO::Open(): CreateFile(\"" + strMissing + "\")",
                                      SystemCodes::kMissingFile));
        EXPECT_EQ(e.GetCode(), SystemCodes::kMissingFile);
    }
    // A directory is not a file.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Open(Dir.Dir().c_str(), clFileIO::ACCESS_READ); }),
              WithErrno("clFileIO::Open(): CreateFile(\"" + Dir.Dir() + "\")", SystemCodes::kOpenDirectory));
    // A refused Open leaves no path behind, although one was given.
    EXPECT_TRUE(File.GetPath().Length() == 0);
}

TEST_F(FileIOTest, CreationRules)
{
    // No file can have this size, so it can stand for a refusal in the size columns.
    constexpr int iFails = -1;
    struct Case
    {
        unsigned uFlags;
        int iSizeWhenExisting; // the existing file holds 5 bytes
        int iSizeWhenMissing;
    };
    // CREATE makes a missing file and TRUNCATE empties an existing one. NEW refuses an existing
    // file only together with CREATE, and adding TRUNCATE lifts that: the 5 bytes become 0. NEW
    // alone changes nothing, and neither do the flags in the last row.
    const Case aCases[] = {
        {0, 5, iFails},
        {clFileIO::FLAG_CREATE, 5, 0},
        {clFileIO::FLAG_CREATE | clFileIO::FLAG_TRUNCATE, 0, 0},
        {clFileIO::FLAG_CREATE | clFileIO::FLAG_NEW, iFails, 0},
        {clFileIO::FLAG_CREATE | clFileIO::FLAG_NEW | clFileIO::FLAG_TRUNCATE, 0, 0},
        {clFileIO::FLAG_TRUNCATE, 0, iFails},
        {clFileIO::FLAG_NEW, 5, iFails},
        {clFileIO::FLAG_WRITETHROUGH | clFileIO::FLAG_RANDOM | clFileIO::FLAG_SEQUENTIAL, 5, iFails},
    };
    // Counts through both loops, giving the names c0 to c15 for eight rows run twice. No name is
    // used again, so a file meant to be missing really is.
    int iCase = 0;
    for (const Case& c : aCases)
    {
        for (const bool bExisting : {true, false})
        {
            SCOPED_TRACE("flags " + std::to_string(c.uFlags) + (bExisting ? " existing" : " missing"));
            const std::string strName = "c" + std::to_string(iCase++);
            const std::string strPath = Dir.Path(strName.c_str());
            if (bExisting)
                Dir.WriteFile(strName.c_str(), "hello");
            const int iExpected = bExisting ? c.iSizeWhenExisting : c.iSizeWhenMissing;
            clFileIO File;
            if (iExpected == iFails)
            {
                EXPECT_THROW(File.Open(strPath.c_str(), clFileIO::ACCESS_READWRITE, c.uFlags), clXFileIO);
                // A refusal must neither create the file nor remove the one that was there.
                EXPECT_EQ(std::filesystem::exists(strPath), bExisting);
                continue;
            }
            File.Open(strPath.c_str(), clFileIO::ACCESS_READWRITE, c.uFlags);
            // The cast is sound only because the refusals left the loop above; -1 would turn into
            // a huge size.
            EXPECT_EQ(File.Size(), static_cast<uint64_t>(iExpected));
        }
    }
}

TEST_F(FileIOTest, ReadWriteSeekTell)
{
    const std::string strPath = Dir.Path("rw");
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READWRITE, clFileIO::FLAG_CREATE);
    EXPECT_EQ(File.GetPath(), strPath.c_str());
    File.Write("hello world", 11);
    EXPECT_EQ(File.Tell(), 11u);
    // Five bytes back from the end of 11 is position 6, the start of "world".
    EXPECT_EQ(File.Seek(clFileIO::SEEKPOINT_END, -5), 6u);
    char acBuf[16] = {};
    // Asks for 16 bytes with 5 left, so a short count is the normal result near the end. The
    // zeroed buffer supplies the terminator for the string comparison.
    EXPECT_EQ(File.Read(acBuf, sizeof(acBuf)), 5u);
    EXPECT_STREQ(acBuf, "world");
    // At the end of the file a read returns 0 and does not throw.
    EXPECT_EQ(File.Read(acBuf, sizeof(acBuf)), 0u);
    EXPECT_EQ(File.Seek(clFileIO::SEEKPOINT_BEGIN, 1), 1u);
    EXPECT_EQ(File.Seek(clFileIO::SEEKPOINT_CURRENT, 3), 4u);
    // The position is 1 + 3 = 4, so this overwrites the last letter of "hello".
    File.Write("O", 1);
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Seek(clFileIO::SEEKPOINT_BEGIN, -1); }),
              WithErrno("clFileIO::Seek(): SetFilePointerEx()", SystemCodes::kNegativeSeek));
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Seek(static_cast<clFileIO::seekpoint_t>(3), 0); }),
              "clFileIO::Seek(): BUG: unknown seekpoint_t");

    File.SetSize(20);
    EXPECT_EQ(File.Size(), 20u);
    // Cuts both the padding just added and the tail of the text, leaving the 8 bytes "hellO wo".
    File.SetSize(8);
    File.Close();
    EXPECT_EQ(ReadAll(strPath), "hellO wo");
}

TEST_F(FileIOTest, AccessLimitsWhatTheHandleDoes)
{
    const std::string strPath = Dir.WriteFile("ro", "data");
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READ);
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Write("x", 1); }),
              WithErrno("clFileIO::Write(): WriteFile()", SystemCodes::kWrongAccess));
    // Opens again without a Close in between. If the earlier read-only handle stayed in use, the
    // Read below would succeed.
    File.Open(strPath.c_str(), clFileIO::ACCESS_WRITE);
    char c;
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Read(&c, 1); }),
              WithErrno("clFileIO::Read(): ReadFile()", SystemCodes::kWrongAccess));
}

TEST_F(FileIOTest, ClosedHandleAndOversizedCounts)
{
    clFileIO File;
    File.Close(); // never opened: nothing happens
    char c = 0;
    // Tell reports its refusal under Seek's name, so the last two rows expect the same message.
    const struct
    {
        std::function<void()> fn;
        const char* cpMessage;
    } aCases[] = {
        {[&] { File.Size(); }, "clFileIO::Size(): invalid handle"},
        {[&] { File.SetSize(1); }, "clFileIO::SetSize(): invalid handle"},
        {[&] { File.Map(0, 0, clFileIO::ACCESS_READ); }, "clFileIO::Map(): invalid handle"},
        {[&] { File.Read(&c, 1); }, "clFileIO::Read(): invalid handle"},
        {[&] { File.Write(&c, 1); }, "clFileIO::Write(): invalid handle"},
        {[&] { File.Seek(clFileIO::SEEKPOINT_BEGIN, 0); }, "clFileIO::Seek(): invalid handle"},
        {[&] { File.Tell(); }, "clFileIO::Seek(): invalid handle"},
    };
    for (const auto& Case : aCases)
        EXPECT_EQ(ThrownMessage<clXFileIO>(Case.fn), Case.cpMessage);

    // The count is checked before anything is touched.
    File.Open(Dir.WriteFile("big", "x").c_str(), clFileIO::ACCESS_READWRITE);
    // The count is one more than 0xffffffff, while c is a single byte: a transfer started before
    // the check could run past it.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Read(&c, 0x100000000ULL); }),
              "clFileIO::Read(): sizeRead > 0xffffffff");
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Write(&c, 0x100000000ULL); }),
              "clFileIO::Write(): sizeWrite > 0xffffffff");
}

TEST_F(FileIOTest, MapViewsReadAndWriteTheFile)
{
    const std::string strPath = Dir.WriteFile("map", "0123456789");
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READWRITE);
    // Length 0 maps the whole file, here 10 bytes. Unmap still needs the real length.
    char* pView = static_cast<char*>(File.Map(0, 0, clFileIO::ACCESS_READWRITE));
    EXPECT_EQ(std::string(pView, 10), "0123456789");
    pView[0] = 'X';
    File.Unmap(pView, 10);
    // The first Unmap dropped the record of this view, so the same address is now unknown. The
    // pointer serves only as a key and is not read.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Unmap(pView, 10); }),
              "clFileIO::Unmap(): mapping not found");
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Map(0, 0, static_cast<clFileIO::access_t>(7)); }),
              "clFileIO::Map(): BUG: unknown access_t");
    // A view never reaches past the end of the file.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Map(0, 11, clFileIO::ACCESS_READ); }),
              WithErrno("clFileIO::Map(): MapViewOfFileEx()", SystemCodes::kViewRange));
    File.Close();
    // The X written through the view must have reached the file itself.
    EXPECT_EQ(ReadAll(strPath), "X123456789");
}

TEST_F(FileIOTest, UnmapWithAnotherLengthKeepsTheView)
{
    const std::string strPath = Dir.WriteFile("mm", "abcdef");
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READ);
    const char* pView = static_cast<const char*>(File.Map(0, 6, clFileIO::ACCESS_READ));
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Unmap(const_cast<char*>(pView), 5); }),
              "clFileIO::Unmap(): mapping size mismatch");
    // Reads through the view on purpose: if the refused Unmap had released it, this access would
    // be invalid.
    EXPECT_EQ(std::string(pView, 6), "abcdef");
    // Close unmaps what is left.
    File.Close();
    EXPECT_FALSE(File.IsOpen());
    EXPECT_EQ(File.GetPath().Length(), 0u);
}

TEST_F(FileIOTest, MappingObjectRefusals)
{
    clFileIO File;
    File.Open(Dir.WriteFile("empty", "").c_str(), clFileIO::ACCESS_READ);
    // An empty file has nothing to map, so the refusal comes while the mapping object is created,
    // before any view is asked for.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Map(0, 0, clFileIO::ACCESS_READ); }),
              WithErrno("clFileIO::Map(): CreateFileMapping()", SystemCodes::kEmptyMapping));

    // Read-only handle: no writable pages.
    File.Open(Dir.WriteFile("ro", "abc").c_str(), clFileIO::ACCESS_READ);
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Map(0, 0, clFileIO::ACCESS_WRITE); }),
              WithErrno("clFileIO::Map(): CreateFileMapping()", SystemCodes::kMappingAccess));

    // A read-only mapping object gives no writable views later.
    File.Open(Dir.WriteFile("rw", "abc").c_str(), clFileIO::ACCESS_READWRITE);
    File.Map(0, 0, clFileIO::ACCESS_READ);
    // The first Map settled the access of the mapping object. The handle would allow writing, yet
    // the refusal comes from the view step, which shows that the read-only object is used again.
    EXPECT_EQ(ThrownMessage<clXFileIO>([&] { File.Map(0, 0, clFileIO::ACCESS_READWRITE); }),
              WithErrno("clFileIO::Map(): MapViewOfFileEx()", SystemCodes::kViewAccess));
}

} // namespace
