#include "lib/FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/Exception.h"

void clFileIO::Open(const char* cpFileName, access_t eAccess, unsigned uFlags)
{
    Close();
    if (cpFileName == nullptr)
        throw clXFileIO("clFileIO::Open(): cpFileName == NULL");
    if (cpFileName[0] == '\0')
        throw clXFileIO("clFileIO::Open(): zero-length filename");

    int iOFlags = O_CLOEXEC;
    switch (eAccess)
    {
    case ACCESS_READ:
        iOFlags |= O_RDONLY;
        break;
    case ACCESS_WRITE:
        iOFlags |= O_WRONLY;
        break;
    case ACCESS_READWRITE:
        iOFlags |= O_RDWR;
        break;
    default:
        throw clXFileIO("clFileIO::Open(): BUG: unknown access_t");
    }
    if (uFlags & FLAG_CREATE)
    {
        iOFlags |= O_CREAT;
        if (uFlags & FLAG_TRUNCATE)
            iOFlags |= O_TRUNC;
        else if (uFlags & FLAG_NEW)
            iOFlags |= O_EXCL;
    }
    else if (uFlags & FLAG_TRUNCATE)
    {
        iOFlags |= O_TRUNC;
    }
    if (uFlags & FLAG_WRITETHROUGH)
        iOFlags |= O_DSYNC;

    // The path is used exactly as given: the extended-length form only means something on Windows.
    int iNewFD;
    do
        iNewFD = open(cpFileName, iOFlags, 0666);
    while (iNewFD < 0 && errno == EINTR);
    int iError = errno;
    if (iNewFD >= 0)
    {
        // The file functions open files only; a directory is refused as the system would.
        struct stat statFile;
        iError = 0;
        if (fstat(iNewFD, &statFile) != 0)
            iError = errno;
        else if (S_ISDIR(statFile.st_mode))
            iError = EISDIR;
        if (iError != 0)
        {
            close(iNewFD);
            iNewFD = -1;
        }
    }
    if (iNewFD < 0)
        throw clXFileIO((std::string("clFileIO::Open(): CreateFile(\"") + cpFileName + "\")").c_str(),
                        iError);

    // Access pattern hints only; a refusal changes nothing that matters.
    if (uFlags & FLAG_RANDOM)
        posix_fadvise(iNewFD, 0, 0, POSIX_FADV_RANDOM);
    else if (uFlags & FLAG_SEQUENTIAL)
        posix_fadvise(iNewFD, 0, 0, POSIX_FADV_SEQUENTIAL);

    hFD = iNewFD;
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
        // The descriptor is released even when close() reports an error.
        const int iResult = close(hMap);
        hMap = kNoFile;
        if (iResult != 0)
            throw clXFileIO("clFileIO::Close(): CloseHandle(hMap)", errno);
    }
    const int iResult = close(hFD);
    hFD = kNoFile;
    strPath.Clear();
    if (iResult != 0)
        throw clXFileIO("clFileIO::Close(): CloseHandle(hFD)", errno);
}

uint64_t clFileIO::Size()
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Size(): invalid handle");
    struct stat statFile;
    if (fstat(hFD, &statFile) != 0)
        throw clXFileIO("clFileIO::Size(): GetFileSizeEx()", errno);
    return static_cast<uint64_t>(statFile.st_size);
}

void clFileIO::SetSize(uint64_t uSize)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::SetSize(): invalid handle");
    if (uSize > static_cast<uint64_t>(INT64_MAX))
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", EINVAL);
    int iResult;
    do
        iResult = ftruncate(hFD, static_cast<off_t>(uSize));
    while (iResult != 0 && errno == EINTR);
    if (iResult != 0)
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", errno);
}

void* clFileIO::Map(uint64_t uOffset, size_t sizeLength, access_t eAccess)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Map(): invalid handle");
    if (eAccess != ACCESS_READ && eAccess != ACCESS_WRITE && eAccess != ACCESS_READWRITE)
        throw clXFileIO("clFileIO::Map(): BUG: unknown access_t");

    if (hMap == kNoFile)
    {
        // The mapping object is as large as the file is now and has the page protection of the first
        // request: a file opened for writing only cannot be mapped, one opened for reading only cannot
        // get writable pages, and an empty file has nothing to map.
        const bool bWritable = (eAccess != ACCESS_READ);
        if (eOpenAccess == ACCESS_WRITE || (bWritable && eOpenAccess == ACCESS_READ))
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", EACCES);
        struct stat statFile;
        if (fstat(hFD, &statFile) != 0)
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", errno);
        if (statFile.st_size == 0)
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", EINVAL);
        const int iNewFD = fcntl(hFD, F_DUPFD_CLOEXEC, 0);
        if (iNewFD < 0)
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", errno);
        hMap = iNewFD;
        bMapWritable = bWritable;
        uMapSize = static_cast<uint64_t>(statFile.st_size);
    }

    if (eAccess != ACCESS_READ && !bMapWritable)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", EACCES);
    // A view never reaches past the mapping object (touching such pages would be a fault).
    if (uOffset >= uMapSize || (sizeLength != 0 && sizeLength > uMapSize - uOffset))
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", EINVAL);
    if (sizeLength == 0)
        sizeLength = static_cast<size_t>(uMapSize - uOffset);

    const int iProt = (eAccess == ACCESS_READ) ? PROT_READ : (PROT_READ | PROT_WRITE);
    void* pView = mmap(nullptr, sizeLength, iProt, MAP_SHARED, hMap, static_cast<off_t>(uOffset));
    if (pView == MAP_FAILED)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", errno);
    mapViews.emplace(pView, sizeLength);
    return pView;
}

void clFileIO::UnmapView(void* pAddress, size_t sizeLength)
{
    if (munmap(pAddress, sizeLength) != 0)
        throw clXFileIO("clFileIO::Unmap(): UnmapViewOfFile()", errno);
}

size_t clFileIO::Read(void* pBuffer, size_t sizeRead)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Read(): invalid handle");
    if (sizeRead > 0xffffffffULL)
        throw clXFileIO("clFileIO::Read(): sizeRead > 0xffffffff");
    ssize_t iRead;
    do
        iRead = read(hFD, pBuffer, sizeRead);
    while (iRead < 0 && errno == EINTR);
    if (iRead < 0)
        throw clXFileIO("clFileIO::Read(): ReadFile()", errno);
    return static_cast<size_t>(iRead);
}

void clFileIO::Write(const void* pBuffer, size_t sizeWrite)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Write(): invalid handle");
    if (sizeWrite > 0xffffffffULL)
        throw clXFileIO("clFileIO::Write(): sizeWrite > 0xffffffff");
    // write() may take a file write in parts; the whole count is owed.
    const char* cpData = static_cast<const char*>(pBuffer);
    size_t sizeWritten = 0;
    while (sizeWritten < sizeWrite)
    {
        const ssize_t iWritten = write(hFD, cpData + sizeWritten, sizeWrite - sizeWritten);
        if (iWritten < 0)
        {
            if (errno == EINTR)
                continue;
            throw clXFileIO("clFileIO::Write(): WriteFile()", errno);
        }
        if (iWritten == 0)
            throw clXFileIO("clFileIO::Write(): BUG: dwWriteSize != dwSizeWritten");
        sizeWritten += static_cast<size_t>(iWritten);
    }
}

uint64_t clFileIO::Seek(seekpoint_t eOrigin, int64_t iDistance)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Seek(): invalid handle");
    int iWhence;
    switch (eOrigin)
    {
    case SEEKPOINT_BEGIN:
        iWhence = SEEK_SET;
        break;
    case SEEKPOINT_CURRENT:
        iWhence = SEEK_CUR;
        break;
    case SEEKPOINT_END:
        iWhence = SEEK_END;
        break;
    default:
        throw clXFileIO("clFileIO::Seek(): BUG: unknown seekpoint_t");
    }
    const off_t iPos = lseek(hFD, static_cast<off_t>(iDistance), iWhence);
    if (iPos < 0)
        throw clXFileIO("clFileIO::Seek(): SetFilePointerEx()", errno);
    return static_cast<uint64_t>(iPos);
}

uint32_t clFileIO::GetMode(const char* cpPath)
{
    struct stat statPath;
    if (stat(cpPath, &statPath) != 0)
        throw clXFileIO((std::string("clFileIO::GetMode(): stat(\"") + cpPath + "\")").c_str(), errno);
    return static_cast<uint32_t>(statPath.st_mode & 07777);
}
