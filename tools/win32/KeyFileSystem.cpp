#include "tools/KeyFileSystem.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <string>

namespace
{

std::wstring Wide(const std::string& str)
{
    const int iLen = MultiByteToWideChar(CP_UTF8, 0, str.c_str(), -1, nullptr, 0);
    std::wstring wstr(iLen > 0 ? static_cast<size_t>(iLen) : 1, L'\0');
    if (iLen > 0)
        MultiByteToWideChar(CP_UTF8, 0, str.c_str(), -1, wstr.data(), iLen);
    wstr.resize(wstr.size() - 1);
    return wstr;
}

std::string ErrorText(DWORD dwError)
{
    wchar_t wszText[512];
    DWORD dwLen = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                                 0, wszText, 512, nullptr);
    while (dwLen > 0 &&
           (wszText[dwLen - 1] == L'\r' || wszText[dwLen - 1] == L'\n' || wszText[dwLen - 1] == L' '))
        --dwLen;
    if (dwLen == 0)
        return "error " + std::to_string(dwError);
    char szText[1024];
    const int iLen = WideCharToMultiByte(CP_UTF8, 0, wszText, static_cast<int>(dwLen), szText,
                                         sizeof(szText) - 1, nullptr, nullptr);
    return std::string(szText, iLen > 0 ? static_cast<size_t>(iLen) : 0);
}

struct clLocalFree
{
    void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor whose access list lets the current user alone in (nothing inherited from
// the folder above); for a folder also what is created in it. Null with the error set.
std::unique_ptr<void, clLocalFree> OwnerOnly(bool bFolder)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return nullptr;
    alignas(TOKEN_USER) unsigned char aUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    const BOOL bUser = GetTokenInformation(hToken, TokenUser, aUser, sizeof(aUser), &dwLen);
    const DWORD dwError = GetLastError();
    CloseHandle(hToken);
    if (!bUser)
    {
        SetLastError(dwError);
        return nullptr;
    }
    wchar_t* pwszSid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(aUser)->User.Sid, &pwszSid))
        return nullptr;
    std::unique_ptr<void, clLocalFree> SidText(pwszSid);
    const std::wstring wstrSddl =
        std::wstring(L"D:P(A;") + (bFolder ? L"OICI" : L"") + L";FA;;;" + pwszSid + L")";
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wstrSddl.c_str(), SDDL_REVISION_1, &pDescriptor,
                                                              nullptr))
        return nullptr;
    return std::unique_ptr<void, clLocalFree>(pDescriptor);
}

} // namespace

bool KeyFiles_MakeDir(const std::string& strDir)
{
    const std::wstring wstrDir = Wide(strDir);
    const DWORD dwAttributes = GetFileAttributesW(wstrDir.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES)
    {
        if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return true;
        std::fprintf(stderr, "orvane-keygen: %s is not a directory\n", strDir.c_str());
        return false;
    }
    DWORD dwError = GetLastError();
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
    {
        auto pDescriptor = OwnerOnly(true);
        SECURITY_ATTRIBUTES Attributes = {sizeof(Attributes), pDescriptor.get(), FALSE};
        if (pDescriptor && CreateDirectoryW(wstrDir.c_str(), &Attributes))
            return true;
        dwError = GetLastError();
    }
    std::fprintf(stderr, "orvane-keygen: cannot create directory %s: %s\n", strDir.c_str(),
                 ErrorText(dwError).c_str());
    return false;
}

bool KeyFiles_Exists(const std::string& strPath)
{
    return GetFileAttributesW(Wide(strPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool KeyFiles_WriteNew(const std::string& strPath, bool bPrivate, const std::string& strText)
{
    const std::wstring wstrPath = Wide(strPath);
    std::unique_ptr<void, clLocalFree> pDescriptor;
    if (bPrivate)
    {
        pDescriptor = OwnerOnly(false);
        if (!pDescriptor)
        {
            std::fprintf(stderr, "orvane-keygen: cannot set the access of %s: %s\n", strPath.c_str(),
                         ErrorText(GetLastError()).c_str());
            return false;
        }
    }
    SECURITY_ATTRIBUTES Attributes = {sizeof(Attributes), pDescriptor.get(), FALSE};
    HANDLE hFile = CreateFileW(wstrPath.c_str(), GENERIC_WRITE, 0, bPrivate ? &Attributes : nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        std::fprintf(stderr, "orvane-keygen: cannot create %s: %s\n", strPath.c_str(),
                     ErrorText(GetLastError()).c_str());
        return false;
    }
    DWORD dwWritten = 0;
    const BOOL bWritten =
        WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
    DWORD dwError = bWritten ? (dwWritten == strText.size() ? 0 : ERROR_DISK_FULL) : GetLastError();
    if (!CloseHandle(hFile) && dwError == 0)
        dwError = GetLastError();
    if (dwError != 0)
    {
        std::fprintf(stderr, "orvane-keygen: cannot write %s: %s\n", strPath.c_str(),
                     ErrorText(dwError).c_str());
        DeleteFileW(wstrPath.c_str());
        return false;
    }
    return true;
}

void KeyFiles_Remove(const std::string& strPath)
{
    DeleteFileW(Wide(strPath).c_str());
}
