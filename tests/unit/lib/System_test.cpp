#include "lib/System.h"

#include <gtest/gtest.h>

#include <string>

#include "SystemCodes.h"

// Values come back as UTF-8 whatever the system keeps them in; unset and empty read alike.
TEST(SystemTest, EnvironmentValues)
{
    const struct
    {
        const char* pszValue;
        const char* pszRead;
    } Cases[] = {
        {"plain", "plain"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x99\xab",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x99\xab"},
        {nullptr, ""},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.pszRead);
        SystemCodes::SetVariable("ORVANE_SYSTEM_TEST", Case.pszValue);
        std::string strValue = "stale";
        EXPECT_EQ(clSystem::ReadEnvironment("ORVANE_SYSTEM_TEST", strValue), 0);
        EXPECT_EQ(strValue, Case.pszRead);
    }
}
