// The mode bits of a file are read off its access list: who besides the owner may read or write it.

#include "AccessMode.h"
#include "lib/FileIO.h"
#include "tests/unit/lib/TempDir.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
struct clLocalFree
{
    void operator()(void* p) const { LocalFree(p); }
};

std::wstring ProcessUserSid()
{
    HANDLE hToken = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken));
    alignas(TOKEN_USER) unsigned char aUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    EXPECT_TRUE(GetTokenInformation(hToken, TokenUser, aUser, sizeof(aUser), &dwLen));
    CloseHandle(hToken);
    wchar_t* pwsz = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(aUser)->User.Sid, &pwsz));
    std::unique_ptr<void, clLocalFree> Free(pwsz);
    return pwsz;
}

std::wstring WithMe(std::wstring wstrSddl)
{
    const std::wstring wstrMe = ProcessUserSid();
    for (size_t i = wstrSddl.find(L'$'); i != std::wstring::npos; i = wstrSddl.find(L'$', i + wstrMe.size()))
        wstrSddl.replace(i, 1, wstrMe);
    return wstrSddl;
}

std::unique_ptr<void, clLocalFree> Descriptor(const std::wstring& wstrSddl)
{
    PSECURITY_DESCRIPTOR p = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(WithMe(wstrSddl).c_str(),
                                                                     SDDL_REVISION_1, &p, nullptr));
    return std::unique_ptr<void, clLocalFree>(p);
}
} // namespace

// The SDDL texts: "$" stands for this process's account, O: names the owner.
TEST(FileModeTest, AccessListGivesTheModeBits)
{
    const struct
    {
        const wchar_t* pwszSddl;
        uint32_t uMode;
    } Cases[] = {
        {L"O:$D:P(A;;FA;;;$)", 0700},                         // what orvane-keygen writes
        {L"O:$D:P(A;;FR;;;$)", 0400},                         // read alone
        {L"O:BAD:P(A;;FA;;;$)", 0700},                        // this account, another owner
        {L"O:BUD:P(A;;FRFW;;;BU)", 0600},                     // the owner, not this account
        {L"O:$D:P(A;;FA;;;$)(A;;FA;;;SY)(A;;FA;;;BA)", 0700}, // system and administrators reach all
        {L"O:$D:P(A;;FA;;;$)(A;;FR;;;WD)", 0744},             // everyone reads
        {L"O:$D:P(A;;FA;;;$)(A;;FW;;;BU)", 0722},             // the users write
        {L"O:$D:P(A;;FA;;;$)(A;;WD;;;WD)", 0722},             // changing the list is writing
        {L"O:$D:P(A;;FA;;;$)(A;;FX;;;AU)", 0711},             // others run it
        {L"O:$D:P(A;;FA;;;$)(A;OICIIO;FA;;;WD)", 0700},       // only for what is created inside
        {L"O:$D:P(A;;FA;;;$)(D;;FA;;;WD)(A;;FR;;;WD)", 0744}, // denials are not subtracted
        {L"O:$D:P", 0},                                       // an empty list lets no one in
    };
    for (const auto& c : Cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pwszSddl)));
        const std::unique_ptr<void, clLocalFree> p = Descriptor(c.pwszSddl);
        PSID pOwner = nullptr;
        BOOL bDefaulted = FALSE, bPresent = FALSE;
        PACL pDacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorOwner(p.get(), &pOwner, &bDefaulted));
        ASSERT_TRUE(GetSecurityDescriptorDacl(p.get(), &bPresent, &pDacl, &bDefaulted));
        EXPECT_EQ(ModeFromAccessList(pOwner, bPresent ? pDacl : nullptr), c.uMode);
    }
    // No list at all lets everyone do everything.
    EXPECT_EQ(ModeFromAccessList(nullptr, nullptr), 0777u);
}

// Through the file system: the list orvane-keygen gives a key file, and the read-only attribute.
TEST(FileModeTest, KeyFileModeFromItsListAndAttributes)
{
    TempDir Dir;
    const std::string strFile = Dir.WriteFile("key.pem", "x");
    const std::wstring wstrPath(strFile.begin(), strFile.end());
    const std::unique_ptr<void, clLocalFree> pOwnerOnly = Descriptor(L"D:P(A;;FA;;;$)");
    ASSERT_TRUE(SetFileSecurityW(wstrPath.c_str(), DACL_SECURITY_INFORMATION, pOwnerOnly.get()));
    EXPECT_EQ(clFileIO::GetMode(strFile.c_str()), 0700u);
    ASSERT_TRUE(SetFileAttributesW(wstrPath.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(clFileIO::GetMode(strFile.c_str()), 0500u);
    SetFileAttributesW(wstrPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(ThrownMessage<clXFileIO>([&] { clFileIO::GetMode(Dir.Path("missing").c_str()); })
                  .find("clFileIO::GetMode(): GetNamedSecurityInfoW("),
              std::string::npos);
}
