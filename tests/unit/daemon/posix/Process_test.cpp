/*
 * Checks the POSIX start-up steps: parsing the kernel's major version, accepting the running
 * kernel, and raising the soft memory-lock limit.
 */
#include "daemon/Process.h"
#include "daemon/posix/KernelRelease.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

TEST(ProcessTest, KernelMajorReadsTheLeadingNumber)
{
    // The whole leading number counts, so "10.2" gives 10 and not 1; text without a leading digit,
    // empty or null gives -1.
    struct
    {
        const char* cpRelease;
        int iMajor;
    } Cases[] = {
        {"6.1.0-18-amd64", 6}, {"2.6.32", 2}, {"3.0", 3}, {"10.2", 10}, {"", -1}, {"x3.1", -1}, {nullptr, -1},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Process_KernelMajor(Case.cpRelease), Case.iMajor)
            << (Case.cpRelease ? Case.cpRelease : "(null)");
}

TEST(ProcessTest, RunningKernelPassesTheVersionCheck)
{
    EXPECT_TRUE(Process_CheckVersion());
}

TEST(ProcessTest, LockMemoryRaisesTheSoftLimitToTheHardOne)
{
    struct rlimit Before;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &Before), 0);
    // Start from a lower soft limit so that the raise is visible.
    if (Before.rlim_max != RLIM_INFINITY && Before.rlim_max > 0)
    {
        struct rlimit Lower = Before;
        // Only the soft limit is halved, for example 64 MiB to 32 MiB. The hard limit stays,
        // because an unprivileged process could not raise it again.
        Lower.rlim_cur = Before.rlim_max / 2;
        ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &Lower), 0);
    }
    ASSERT_TRUE(Process_EnableLockMemory());
    struct rlimit After;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &After), 0);
    EXPECT_EQ(After.rlim_cur, After.rlim_max);
}
