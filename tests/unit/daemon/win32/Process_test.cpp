/*
 * Checks the Windows start-up steps against the system itself: the COM model is probed with a
 * conflicting request, and the lock-memory privilege is read back from the process token.
 */
#include "daemon/Process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <thread>
#include <vector>

TEST(ProcessTest, PreparationSucceeds)
{
    EXPECT_TRUE(Process_CheckVersion());
    EXPECT_TRUE(Process_EnableLockMemory());
}

// The main thread must be a single-threaded apartment: asking for another model afterwards is refused.
TEST(ProcessTest, ComIsASingleThreadedApartment)
{
    HRESULT hrOther = S_OK;
    bool bInit = false;
    // An apartment belongs to a thread, so a fresh one starts without COM and leaves the test
    // runner's thread untouched. The results are read after the join.
    std::thread Thread(
        [&]
        {
            bInit = Process_InitCom();
            // Asked while the first initialization still holds; after Process_ReleaseCom the other
            // model could be granted. Only a successful call needs its own CoUninitialize.
            hrOther = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (SUCCEEDED(hrOther))
                CoUninitialize();
            if (bInit)
                Process_ReleaseCom();
        });
    Thread.join();
    EXPECT_TRUE(bInit);
    EXPECT_EQ(hrOther, RPC_E_CHANGED_MODE);
}

TEST(ProcessTest, LockMemoryPrivilegeIsEnabledInTheToken)
{
    ASSERT_TRUE(Process_EnableLockMemory());
    HANDLE hToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken));
    LUID Luid = {};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &Luid));
    DWORD dwSize = 0;
    // The first call has no buffer and is expected to fail; it only reports the size needed in
    // dwSize.
    GetTokenInformation(hToken, TokenPrivileges, nullptr, 0, &dwSize);
    std::vector<unsigned char> Buffer(dwSize);
    ASSERT_TRUE(GetTokenInformation(hToken, TokenPrivileges, Buffer.data(), dwSize, &dwSize));
    CloseHandle(hToken);
    const auto* pPrivileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(Buffer.data());
    bool bFound = false;
    for (DWORD i = 0; i < pPrivileges->PrivilegeCount; ++i)
    {
        const LUID_AND_ATTRIBUTES& Entry = pPrivileges->Privileges[i];
        // A LUID is a struct without a comparison operator, so both halves are compared.
        if (Entry.Luid.LowPart == Luid.LowPart && Entry.Luid.HighPart == Luid.HighPart)
        {
            bFound = true;
            EXPECT_NE(Entry.Attributes & SE_PRIVILEGE_ENABLED, 0u);
        }
    }
    // Process_EnableLockMemory must return true even for an account without the right, so a
    // missing entry skips the test rather than failing it.
    if (!bFound)
        GTEST_SKIP() << "the account does not hold the lock-memory right";
}

TEST(ProcessTest, BaseNameTakesEitherSeparator)
{
    // A drive colon ends the directory part as well: "C:orvane.exe" gives "orvane.exe". Null gives
    // an empty string.
    struct
    {
        const char* cpPath;
        const char* cpBase;
    } Cases[] = {
        {"C:\\Program Files\\orvane\\orvane.exe", "orvane.exe"},
        {"build-win/orvane.exe", "orvane.exe"},
        {"C:orvane.exe", "orvane.exe"},
        {"orvane", "orvane"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& Case : Cases)
        EXPECT_STREQ(Process_BaseName(Case.cpPath), Case.cpBase) << (Case.cpPath ? Case.cpPath : "(null)");
}
