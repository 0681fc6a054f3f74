/*
 * Each command makes the shell exit with a given code, and RunShell must return that code
 * unchanged, up to 255.
 */
#include "lib/ChildProcess.h"

#include <gtest/gtest.h>

TEST(ChildProcessTest, ExitCodeOfTheCommandInterpreter)
{
    struct
    {
        const char* pszCommand;
        int iResult;
    } const Cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(clChildProcess::RunShell(Case.pszCommand), Case.iResult) << Case.pszCommand;
}
