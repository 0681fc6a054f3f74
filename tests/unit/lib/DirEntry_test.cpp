/*
 * Runs a table of paths through clDirEntry::TransformPath() and compares the results: forward
 * slashes become backslashes, and paths taken as absolute or as network paths also gain a prefix.
 */
#include "lib/DirEntry.h"

#include <gtest/gtest.h>

#include "lib/Exception.h"
#include "tests/unit/lib/TempDir.h"

namespace
{

TEST(DirEntryTest, TransformPath)
{
    // A drive counts only when a separator follows the colon, so d:orvane.xml passes unchanged
    // while C:/dir/orvane.xml gains the prefix.
    const struct
    {
        const char* cpPath;
        const char* cpExpected;
    } aCases[] = {
        {"C:/dir/orvane.xml", "\\\\?\\C:\\dir\\orvane.xml"},
        {"C:\\dir\\orvane.xml", "\\\\?\\C:\\dir\\orvane.xml"},
        {"rel/d:/x", "\\\\?\\rel\\d:\\x"}, // a colon and separator anywhere makes it absolute
        {"//server/share/file.xml", "\\\\?\\UNC\\server\\share\\file.xml"},
        {"\\\\server\\share\\file.xml", "\\\\?\\UNC\\server\\share\\file.xml"},
        {"orvane.xml", "orvane.xml"},
        {"conf/orvane.xml", "conf\\orvane.xml"},
        {"/etc/orvane.xml", "\\etc\\orvane.xml"},
        {"/\\mixed", "\\\\mixed"}, // two different separators are no network path
        {"d:orvane.xml", "d:orvane.xml"},
        {"", ""},
    };
    for (const auto& Case : aCases)
        EXPECT_STREQ(clDirEntry::TransformPath(Case.cpPath).c_str(), Case.cpExpected) << Case.cpPath;

    // Null is refused by an exception, whereas the empty string in the table comes back empty.
    EXPECT_EQ(ThrownMessage<clXDirTree>([] { clDirEntry::TransformPath(nullptr); }),
              "clDirEntry::TransformPath(): cpPath == NULL");
}

} // namespace
