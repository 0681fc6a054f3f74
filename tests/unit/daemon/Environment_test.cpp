/*
 * Pins down how clEnvironment reads variables: an empty value counts as not set, an absent one
 * reads as an empty string, and a name that cannot exist throws instead of looking unset.
 */
#include "daemon/Environment.h"

#include "lib/Exception.h"
#include "lib/System.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(EnvironmentTest, SetMeansAtLeastOneCharacter)
{
    ASSERT_EQ(clSystem::WriteEnvironment("ORVANE_TEST_VALUE", "abc"), 0);
    ASSERT_EQ(clSystem::WriteEnvironment("ORVANE_TEST_EMPTY", ""), 0);
    ASSERT_EQ(clSystem::WriteEnvironment("ORVANE_TEST_UNSET", nullptr), 0);
    EXPECT_TRUE(clEnvironment::IsSet("ORVANE_TEST_VALUE"));
    EXPECT_FALSE(clEnvironment::IsSet("ORVANE_TEST_EMPTY"));
    EXPECT_FALSE(clEnvironment::IsSet("ORVANE_TEST_UNSET"));
    EXPECT_STREQ(clEnvironment::GetValue("ORVANE_TEST_VALUE").c_str(), "abc");
    EXPECT_STREQ(clEnvironment::GetValue("ORVANE_TEST_UNSET").c_str(), "");
}

TEST(EnvironmentTest, NameNoEnvironmentCanHoldThrows)
{
    // Caught by hand because both the error code and the text are checked.
    try
    {
        clEnvironment::IsSet("A=B");
        FAIL() << "no exception";
    }
    catch (const clXEnvironment& X)
    {
        EXPECT_EQ(X.GetCode(), clSystem::kErrInvalidArgument);
        // rfind from position 0 matches only a prefix, so whatever follows the call's name may
        // vary.
        EXPECT_EQ(std::string(X.what()).rfind("clEnvironment::IsSet(): GetEnvironmentVariable()", 0), 0u);
    }
    EXPECT_THROW(clEnvironment::GetValue(""), clXEnvironment);
}
