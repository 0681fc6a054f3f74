/*
 * Wraps the POSIX file calls: the Sys functions return 0 or an errno value and pass results
 * through reference parameters, while GetMode throws instead. SysOpen yields the descriptor the
 * others work on; for mapped access it goes to SysCreateMapping, whose own descriptor then goes to
 * SysMapView. Opening, resizing, reading and writing are repeated when a signal interrupts them.
 */
#include "lib/FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/Exception.h"

int32_t clFileIO::SysOpen(const char* cpFileName, access_t eAccess, unsigned uFlags, clNativeFile& hOut)
{
    int iOFlags = O_CLOEXEC;
    iOFlags |= eAccess == ACCESS_READ ? O_RDONLY : eAccess == ACCESS_WRITE ? O_WRONLY : O_RDWR;
    // Creating alone opens an existing file as it is; with truncation the file is emptied, and
    // with FLAG_NEW an existing file fails with EEXIST. Truncation is tested first, so FLAG_NEW
    // has no effect beside it.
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
    if (iNewFD < 0)
        return errno;
    // The file functions open files only; a directory is refused as the system would.
    struct stat statFile;
    int32_t iError = 0;
    if (fstat(iNewFD, &statFile) != 0)
        iError = errno;
    else if (S_ISDIR(statFile.st_mode))
        iError = EISDIR;
    if (iError != 0)
    {
        close(iNewFD);
        return iError;
    }
    // Access pattern hints only; a refusal changes nothing that matters.
    if (uFlags & FLAG_RANDOM)
        posix_fadvise(iNewFD, 0, 0, POSIX_FADV_RANDOM);
    else if (uFlags & FLAG_SEQUENTIAL)
        posix_fadvise(iNewFD, 0, 0, POSIX_FADV_SEQUENTIAL);
    hOut = iNewFD;
    return 0;
}

int32_t clFileIO::SysClose(clNativeFile h)
{
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit one that another thread just got.
    return close(h) == 0 ? 0 : errno;
}

int32_t clFileIO::SysSize(clNativeFile h, uint64_t& uSize)
{
    struct stat statFile;
    if (fstat(h, &statFile) != 0)
        return errno;
    uSize = static_cast<uint64_t>(statFile.st_size);
    return 0;
}

int32_t clFileIO::SysSetSize(clNativeFile h, uint64_t uSize)
{
    // Growing fills with zero bytes, and the file position stays where it was.
    int iResult;
    do
        iResult = ftruncate(h, static_cast<off_t>(uSize));
    while (iResult != 0 && errno == EINTR);
    return iResult == 0 ? 0 : errno;
}

int32_t clFileIO::SysCreateMapping(clNativeFile h, access_t eOpen, bool bWritable, clNativeFile& hOut,
                                   uint64_t& uSize)
{
    // As a mapping object would: a file opened for writing only cannot be mapped, one opened for
    // reading only cannot get writable pages, and an empty file has nothing to map.
    if (eOpen == ACCESS_WRITE || (bWritable && eOpen == ACCESS_READ))
        return EACCES;
    struct stat statFile;
    if (fstat(h, &statFile) != 0)
        return errno;
    if (statFile.st_size == 0)
        return EINVAL;
    // The duplicate lets the mapping outlive the file handle, so each must be closed on its own.
    const int iNewFD = fcntl(h, F_DUPFD_CLOEXEC, 0);
    if (iNewFD < 0)
        return errno;
    hOut = iNewFD;
    uSize = static_cast<uint64_t>(statFile.st_size);
    return 0;
}

int32_t clFileIO::SysMapView(clNativeFile hMapping, uint64_t uOffset, size_t sizeLength, bool bWritable,
                             void*& pView)
{
    const int iProt = bWritable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    // MAP_SHARED carries writes through to the file. uOffset must be a multiple of the page size,
    // and on failure pView holds MAP_FAILED, not null, so go by the return code.
    pView = mmap(nullptr, sizeLength, iProt, MAP_SHARED, hMapping, static_cast<off_t>(uOffset));
    return pView == MAP_FAILED ? errno : 0;
}

int32_t clFileIO::SysUnmapView(void* pAddress, size_t sizeLength)
{
    return munmap(pAddress, sizeLength) == 0 ? 0 : errno;
}

int32_t clFileIO::SysRead(clNativeFile h, void* pBuffer, size_t sizeRead, size_t& sizeDone)
{
    ssize_t iRead;
    do
        iRead = read(h, pBuffer, sizeRead);
    while (iRead < 0 && errno == EINTR);
    if (iRead < 0)
        return errno;
    // Zero means end of file; fewer bytes than asked for is no error, so a caller needing them all
    // has to loop.
    sizeDone = static_cast<size_t>(iRead);
    return 0;
}

int32_t clFileIO::SysWrite(clNativeFile h, const void* pBuffer, size_t sizeWrite, size_t& sizeDone)
{
    ssize_t iWritten;
    do
        iWritten = write(h, pBuffer, sizeWrite);
    while (iWritten < 0 && errno == EINTR);
    if (iWritten < 0)
        return errno;
    sizeDone = static_cast<size_t>(iWritten);
    return 0;
}

int32_t clFileIO::SysSeek(clNativeFile h, seekpoint_t eOrigin, int64_t iDistance, uint64_t& uPos)
{
    const int iWhence = eOrigin == SEEKPOINT_BEGIN     ? SEEK_SET
                        : eOrigin == SEEKPOINT_CURRENT ? SEEK_CUR
                                                       : SEEK_END;
    // In a 1000-byte file, SEEKPOINT_END with -100 gives position 900; a target before the start
    // fails and leaves uPos alone.
    const off_t iPos = lseek(h, static_cast<off_t>(iDistance), iWhence);
    if (iPos < 0)
        return errno;
    uPos = static_cast<uint64_t>(iPos);
    return 0;
}

uint32_t clFileIO::GetMode(const char* cpPath)
{
    struct stat statPath;
    if (stat(cpPath, &statPath) != 0)
        throw clXFileIO((std::string("clFileIO::GetMode(): stat(\"") + cpPath + "\")").c_str(), errno);
    // Drops the file type bits: 0100644 becomes 0644.
    return static_cast<uint32_t>(statPath.st_mode & 07777);
}
