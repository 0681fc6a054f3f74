#include "lib/FileIO.h"

#include "AccessMode.h"

#include <windows.h>

#include <aclapi.h>

#include <string>
#include <sys/stat.h>

#include "lib/DirEntry.h"
#include "lib/Exception.h"

static int32_t LastError()
{
    return static_cast<int32_t>(GetLastError());
}

int32_t clFileIO::SysOpen(const char* cpFileName, access_t eAccess, unsigned uFlags, clNativeFile& hOut)
{
    const DWORD dwAccess = eAccess == ACCESS_READ    ? GENERIC_READ
                           : eAccess == ACCESS_WRITE ? GENERIC_WRITE
                                                     : GENERIC_READ | GENERIC_WRITE;
    DWORD dwCreation = OPEN_EXISTING;
    if (uFlags & FLAG_CREATE)
        dwCreation = (uFlags & FLAG_TRUNCATE) ? CREATE_ALWAYS
                     : (uFlags & FLAG_NEW)    ? CREATE_NEW
                                              : OPEN_ALWAYS;
    else if (uFlags & FLAG_TRUNCATE)
        dwCreation = TRUNCATE_EXISTING;
    DWORD dwFlags = FILE_ATTRIBUTE_NORMAL;
    if (uFlags & FLAG_WRITETHROUGH)
        dwFlags |= FILE_FLAG_WRITE_THROUGH;
    if (uFlags & FLAG_RANDOM)
        dwFlags |= FILE_FLAG_RANDOM_ACCESS;
    else if (uFlags & FLAG_SEQUENTIAL)
        dwFlags |= FILE_FLAG_SEQUENTIAL_SCAN;

    clString strSystemPath = clDirEntry::TransformPath(cpFileName);
    HANDLE hNew = CreateFileW(reinterpret_cast<const wchar_t*>(strSystemPath.wc_str()), dwAccess,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, dwCreation, dwFlags, nullptr);
    if (hNew == INVALID_HANDLE_VALUE)
        return LastError();
    hOut = hNew;
    return 0;
}

int32_t clFileIO::SysClose(clNativeFile h)
{
    return CloseHandle(h) ? 0 : LastError();
}

int32_t clFileIO::SysSize(clNativeFile h, uint64_t& uSize)
{
    LARGE_INTEGER liSize;
    if (!GetFileSizeEx(h, &liSize))
        return LastError();
    uSize = static_cast<uint64_t>(liSize.QuadPart);
    return 0;
}

int32_t clFileIO::SysSetSize(clNativeFile h, uint64_t uSize)
{
    // The end of file moves, as everywhere else: valid data length alone needs a volume privilege
    // and cannot shrink a file. The position is kept.
    LARGE_INTEGER liZero{}, liPos, liSize;
    liSize.QuadPart = static_cast<LONGLONG>(uSize);
    if (!SetFilePointerEx(h, liZero, &liPos, FILE_CURRENT))
        return LastError();
    int32_t iError = 0;
    if (!SetFilePointerEx(h, liSize, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        iError = LastError();
    SetFilePointerEx(h, liPos, nullptr, FILE_BEGIN);
    return iError;
}

int32_t clFileIO::SysCreateMapping(clNativeFile h, access_t, bool bWritable, clNativeFile& hOut,
                                   uint64_t& uSize)
{
    LARGE_INTEGER liSize;
    if (!GetFileSizeEx(h, &liSize))
        return LastError();
    HANDLE hNew = CreateFileMappingW(h, nullptr, bWritable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
    if (hNew == nullptr)
        return LastError();
    hOut = hNew;
    uSize = static_cast<uint64_t>(liSize.QuadPart);
    return 0;
}

int32_t clFileIO::SysMapView(clNativeFile hMapping, uint64_t uOffset, size_t sizeLength, bool bWritable,
                             void*& pView)
{
    pView =
        MapViewOfFileEx(hMapping, bWritable ? FILE_MAP_WRITE : FILE_MAP_READ,
                        static_cast<DWORD>(uOffset >> 32), static_cast<DWORD>(uOffset), sizeLength, nullptr);
    return pView == nullptr ? LastError() : 0;
}

int32_t clFileIO::SysUnmapView(void* pAddress, size_t)
{
    return UnmapViewOfFile(pAddress) ? 0 : LastError();
}

int32_t clFileIO::SysRead(clNativeFile h, void* pBuffer, size_t sizeRead, size_t& sizeDone)
{
    DWORD dwRead = 0;
    if (!ReadFile(h, pBuffer, static_cast<DWORD>(sizeRead), &dwRead, nullptr))
        return LastError();
    sizeDone = dwRead;
    return 0;
}

int32_t clFileIO::SysWrite(clNativeFile h, const void* pBuffer, size_t sizeWrite, size_t& sizeDone)
{
    DWORD dwWritten = 0;
    if (!WriteFile(h, pBuffer, static_cast<DWORD>(sizeWrite), &dwWritten, nullptr))
        return LastError();
    sizeDone = dwWritten;
    return 0;
}

int32_t clFileIO::SysSeek(clNativeFile h, seekpoint_t eOrigin, int64_t iDistance, uint64_t& uPos)
{
    const DWORD dwMethod = eOrigin == SEEKPOINT_BEGIN     ? FILE_BEGIN
                           : eOrigin == SEEKPOINT_CURRENT ? FILE_CURRENT
                                                          : FILE_END;
    LARGE_INTEGER liDistance, liPos;
    liDistance.QuadPart = iDistance;
    if (!SetFilePointerEx(h, liDistance, &liPos, dwMethod))
        return LastError();
    uPos = static_cast<uint64_t>(liPos.QuadPart);
    return 0;
}

namespace
{
// The rwx bits an allowed entry's rights amount to. Whoever may change the list or the owner may
// write the file.
uint32_t RightsBits(ACCESS_MASK Mask)
{
    uint32_t u = 0;
    if (Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))
        u |= 4;
    if (Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL))
        u |= 2;
    if (Mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL))
        u |= 1;
    return u;
}

bool IsProcessUser(PSID pSid)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return false;
    alignas(TOKEN_USER) unsigned char aUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD dwLen = 0;
    const BOOL bUser = GetTokenInformation(hToken, TokenUser, aUser, sizeof(aUser), &dwLen);
    CloseHandle(hToken);
    return bUser && EqualSid(reinterpret_cast<TOKEN_USER*>(aUser)->User.Sid, pSid);
}
} // namespace

uint32_t ModeFromAccessList(PSID pOwner, PACL pDacl)
{
    uint32_t uMode = pDacl == nullptr ? 0777 : 0;
    for (DWORD i = 0; pDacl != nullptr && i < pDacl->AceCount; ++i)
    {
        void* pAce = nullptr;
        if (!GetAce(pDacl, i, &pAce))
            continue;
        const auto* pHeader = static_cast<const ACE_HEADER*>(pAce);
        if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE || (pHeader->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pAce);
        PSID pSid = reinterpret_cast<PSID>(&pAllowed->SidStart);
        const uint32_t uBits = RightsBits(pAllowed->Mask);
        if ((pOwner != nullptr && EqualSid(pSid, pOwner)) || IsProcessUser(pSid))
            uMode |= uBits << 6;
        else if (!IsWellKnownSid(pSid, WinLocalSystemSid) &&
                 !IsWellKnownSid(pSid, WinBuiltinAdministratorsSid))
            uMode |= (uBits << 3) | uBits;
    }
    return uMode;
}

uint32_t clFileIO::GetMode(const char* cpPath)
{
    // Windows has no mode bits: they are read off the access list (AccessMode.h).
    const std::string strWhere =
        std::string("clFileIO::GetMode(): GetNamedSecurityInfoW(\"") + cpPath + "\")";
    const int iLen = MultiByteToWideChar(CP_UTF8, 0, cpPath, -1, nullptr, 0);
    std::wstring wstrPath(iLen > 0 ? static_cast<size_t>(iLen) : 1, L'\0');
    if (iLen <= 0 || MultiByteToWideChar(CP_UTF8, 0, cpPath, -1, wstrPath.data(), iLen) <= 0)
        throw clXFileIO(strWhere.c_str(), LastError());
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    const DWORD dwError = GetNamedSecurityInfoW(wstrPath.c_str(), SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                &pOwner, nullptr, &pDacl, nullptr, &pDescriptor);
    if (dwError != ERROR_SUCCESS)
        throw clXFileIO(strWhere.c_str(), static_cast<int32_t>(dwError));
    uint32_t uMode = ModeFromAccessList(pOwner, pDacl);
    LocalFree(pDescriptor);
    // The read-only attribute keeps everyone from writing a file.
    const DWORD dwAttributes = GetFileAttributesW(wstrPath.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        uMode &= ~uint32_t{0222};
    return uMode;
}
