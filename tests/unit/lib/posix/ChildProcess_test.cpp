#include "lib/ChildProcess.h"

#include "lib/Exception.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

TEST(ChildProcessTest, ExitCodeOrSignalOfTheShell)
{
    struct
    {
        const char* pszCommand;
        int iResult;
    } const Cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"true; exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"no-such-command-here 2>/dev/null", 127},
        {"", 0},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(clChildProcess::RunShell(Case.pszCommand), Case.iResult) << Case.pszCommand;
}

TEST(ChildProcessTest, ChildGetsOnlyTheStandardStreamsAndDefaultSignals)
{
    // A descriptor that would survive an exec, and a signal ignored here.
    const int iFd = open("/dev/null", O_RDONLY);
    ASSERT_GT(iFd, 2);
    void (*pOld)(int) = signal(SIGPIPE, SIG_IGN);
    const std::string strFdGone = "test ! -e /proc/$$/fd/" + std::to_string(iFd);
    // Bit 13 of the ignored set is SIGPIPE.
    const int iFdResult = clChildProcess::RunShell(strFdGone.c_str());
    const int iSigResult = clChildProcess::RunShell(
        "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); test $((0x$mask & 0x1000)) -eq 0");
    signal(SIGPIPE, pOld);
    close(iFd);
    EXPECT_EQ(iFdResult, 0);
    EXPECT_EQ(iSigResult, 0);
}
