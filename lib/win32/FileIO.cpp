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

void clFileIO::Open(const char* cpFileName, access_t eAccess, unsigned uFlags)
{
    Close();
    if (cpFileName == nullptr)
        throw clXFileIO("clFileIO::Open(): cpFileName == NULL");
    if (cpFileName[0] == '\0')
        throw clXFileIO("clFileIO::Open(): zero-length filename");

    DWORD dwAccess;
    switch (eAccess)
    {
    case ACCESS_READ:
        dwAccess = GENERIC_READ;
        break;
    case ACCESS_WRITE:
        dwAccess = GENERIC_WRITE;
        break;
    case ACCESS_READWRITE:
        dwAccess = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        throw clXFileIO("clFileIO::Open(): BUG: unknown access_t");
    }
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
        throw clXFileIO((std::string("clFileIO::Open(): CreateFile(\"") + cpFileName + "\")").c_str(),
                        LastError());
    hFD = hNew;
    eOpenAccess = eAccess;
    strPath = cpFileName;
}

void clFileIO::Close()
{
    if (hFD == kNoFile)
        return;
    while (!mapViews.empty())
    {
        auto iterView = mapViews.begin();
        UnmapView(iterView->first, iterView->second);
        mapViews.erase(iterView);
    }
    if (hMap != kNoFile)
    {
        const BOOL bClosed = CloseHandle(hMap);
        hMap = kNoFile;
        if (!bClosed)
            throw clXFileIO("clFileIO::Close(): CloseHandle(hMap)", LastError());
    }
    const BOOL bClosed = CloseHandle(hFD);
    hFD = kNoFile;
    strPath.Clear();
    if (!bClosed)
        throw clXFileIO("clFileIO::Close(): CloseHandle(hFD)", LastError());
}

uint64_t clFileIO::Size()
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Size(): invalid handle");
    LARGE_INTEGER liSize;
    if (!GetFileSizeEx(hFD, &liSize))
        throw clXFileIO("clFileIO::Size(): GetFileSizeEx()", LastError());
    return static_cast<uint64_t>(liSize.QuadPart);
}

void clFileIO::SetSize(uint64_t uSize)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::SetSize(): invalid handle");
    if (uSize > static_cast<uint64_t>(INT64_MAX))
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", ERROR_INVALID_PARAMETER);
    // The end of file moves, as everywhere else: valid data length alone needs a volume privilege
    // and cannot shrink a file. The position is kept.
    LARGE_INTEGER liZero{}, liPos, liSize;
    liSize.QuadPart = static_cast<LONGLONG>(uSize);
    if (!SetFilePointerEx(hFD, liZero, &liPos, FILE_CURRENT) ||
        !SetFilePointerEx(hFD, liSize, nullptr, FILE_BEGIN) || !SetEndOfFile(hFD))
    {
        const int32_t iError = LastError();
        SetFilePointerEx(hFD, liPos, nullptr, FILE_BEGIN);
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", iError);
    }
    SetFilePointerEx(hFD, liPos, nullptr, FILE_BEGIN);
}

void* clFileIO::Map(uint64_t uOffset, size_t sizeLength, access_t eAccess)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Map(): invalid handle");
    if (eAccess != ACCESS_READ && eAccess != ACCESS_WRITE && eAccess != ACCESS_READWRITE)
        throw clXFileIO("clFileIO::Map(): BUG: unknown access_t");

    if (hMap == kNoFile)
    {
        // The mapping object is as large as the file is now, with the pages of the first request.
        const bool bWritable = (eAccess != ACCESS_READ);
        LARGE_INTEGER liSize;
        if (!GetFileSizeEx(hFD, &liSize))
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", LastError());
        HANDLE hNew =
            CreateFileMappingW(hFD, nullptr, bWritable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
        if (hNew == nullptr)
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", LastError());
        hMap = hNew;
        bMapWritable = bWritable;
        uMapSize = static_cast<uint64_t>(liSize.QuadPart);
    }

    if (eAccess != ACCESS_READ && !bMapWritable)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", ERROR_ACCESS_DENIED);
    // A view never reaches past the mapping object.
    if (uOffset >= uMapSize || (sizeLength != 0 && sizeLength > uMapSize - uOffset))
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", ERROR_INVALID_PARAMETER);
    if (sizeLength == 0)
        sizeLength = static_cast<size_t>(uMapSize - uOffset);

    const DWORD dwView = (eAccess == ACCESS_READ) ? FILE_MAP_READ : FILE_MAP_WRITE;
    void* pView = MapViewOfFileEx(hMap, dwView, static_cast<DWORD>(uOffset >> 32),
                                  static_cast<DWORD>(uOffset), sizeLength, nullptr);
    if (pView == nullptr)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", LastError());
    mapViews.emplace(pView, sizeLength);
    return pView;
}

void clFileIO::UnmapView(void* pAddress, size_t)
{
    if (!UnmapViewOfFile(pAddress))
        throw clXFileIO("clFileIO::Unmap(): UnmapViewOfFile()", LastError());
}

size_t clFileIO::Read(void* pBuffer, size_t sizeRead)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Read(): invalid handle");
    if (sizeRead > 0xffffffffULL)
        throw clXFileIO("clFileIO::Read(): sizeRead > 0xffffffff");
    DWORD dwRead = 0;
    if (!ReadFile(hFD, pBuffer, static_cast<DWORD>(sizeRead), &dwRead, nullptr))
        throw clXFileIO("clFileIO::Read(): ReadFile()", LastError());
    return dwRead;
}

void clFileIO::Write(const void* pBuffer, size_t sizeWrite)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Write(): invalid handle");
    if (sizeWrite > 0xffffffffULL)
        throw clXFileIO("clFileIO::Write(): sizeWrite > 0xffffffff");
    DWORD dwWritten = 0;
    if (!WriteFile(hFD, pBuffer, static_cast<DWORD>(sizeWrite), &dwWritten, nullptr))
        throw clXFileIO("clFileIO::Write(): WriteFile()", LastError());
    if (dwWritten != sizeWrite)
        throw clXFileIO("clFileIO::Write(): BUG: dwWriteSize != dwSizeWritten");
}

uint64_t clFileIO::Seek(seekpoint_t eOrigin, int64_t iDistance)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Seek(): invalid handle");
    DWORD dwMethod;
    switch (eOrigin)
    {
    case SEEKPOINT_BEGIN:
        dwMethod = FILE_BEGIN;
        break;
    case SEEKPOINT_CURRENT:
        dwMethod = FILE_CURRENT;
        break;
    case SEEKPOINT_END:
        dwMethod = FILE_END;
        break;
    default:
        throw clXFileIO("clFileIO::Seek(): BUG: unknown seekpoint_t");
    }
    LARGE_INTEGER liDistance, liPos;
    liDistance.QuadPart = iDistance;
    if (!SetFilePointerEx(hFD, liDistance, &liPos, dwMethod))
        throw clXFileIO("clFileIO::Seek(): SetFilePointerEx()", LastError());
    return static_cast<uint64_t>(liPos.QuadPart);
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
