#include "lib/LogFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

// A device that is always full and a pipe without reader exist on POSIX systems.
TEST(LogFileStreamTest, WriteThatDoesNotGoOutReturnsFalse)
{
    // A full disk shows only when the buffered line is flushed.
    clLogFile Log;
    ASSERT_TRUE(Log.Open("/dev/full"));
    EXPECT_FALSE(Log.Write('+', "x"));
    EXPECT_FALSE(Log.WriteText('!', "x", "y"));
    Log.Close();

    // Standard error whose reader has gone, as `orvane 2>&1 | tee` when tee ends.
    int iPipe[2];
    ASSERT_EQ(pipe(iPipe), 0);
    close(iPipe[0]);
    const int iSaved = dup(2);
    ASSERT_GE(iSaved, 0);
    ASSERT_EQ(dup2(iPipe[1], 2), 2);
    close(iPipe[1]);
    void (*pOld)(int) = signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Log.OpenStdErr("orvane", 1));
    const bool bWritten = Log.Write('+', "x");
    Log.Close();
    signal(SIGPIPE, pOld);
    dup2(iSaved, 2);
    close(iSaved);
    EXPECT_FALSE(bWritten);
}
