/*
 * Wraps one system file handle, the mapping object made from it and the views handed out, and
 * turns error codes from the Sys functions into clXFileIO exceptions. Open sets hFD, which
 * reading, writing, seeking, sizing and Map require. Map creates the mapping object on first use
 * and records the view in mapViews, where Unmap and Close find it again. Close releases in reverse
 * order: views, mapping object, file.
 */
#include "lib/FileIO.h"

#include <string>

#include "lib/Exception.h"

clFileIO::~clFileIO()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    // Errors from this last Close are therefore lost; call Close beforehand to learn of them.
    try
    {
        Close();
    }
    catch (...)
    {
    }
}

void clFileIO::Open(const char* cpFileName, access_t eAccess, unsigned uFlags)
{
    // Runs before the arguments are checked, so even a refused name leaves the previous file
    // closed. If this Close throws, the new file is not opened.
    Close();
    if (cpFileName == nullptr)
        throw clXFileIO("clFileIO::Open(): cpFileName == NULL");
    if (cpFileName[0] == '\0')
        throw clXFileIO("clFileIO::Open(): zero-length filename");
    if (eAccess != ACCESS_READ && eAccess != ACCESS_WRITE && eAccess != ACCESS_READWRITE)
        throw clXFileIO("clFileIO::Open(): BUG: unknown access_t");
    // The handle goes into a local first, and the members are set only after success, so a failed
    // Open leaves the object closed.
    clNativeFile hNew = kNoFile;
    if (const int32_t iError = SysOpen(cpFileName, eAccess, uFlags, hNew); iError != 0)
        throw clXFileIO((std::string("clFileIO::Open(): CreateFile(\"") + cpFileName + "\")").c_str(),
                        iError);
    hFD = hNew;
    eOpenAccess = eAccess;
    strPath = cpFileName;
}

void clFileIO::Close()
{
    // Closing twice, or without a file, does nothing.
    if (hFD == kNoFile)
        return;
    while (!mapViews.empty())
    {
        // Starts from begin() on each pass because the entry just handled is erased. An entry goes
        // only after its view was unmapped.
        auto iterView = mapViews.begin();
        UnmapView(iterView->first, iterView->second);
        mapViews.erase(iterView);
    }
    if (hMap != kNoFile)
    {
        // The handle is released even when closing it reports an error.
        const int32_t iError = SysClose(hMap);
        hMap = kNoFile;
        if (iError != 0)
            throw clXFileIO("clFileIO::Close(): CloseHandle(hMap)", iError);
    }
    const int32_t iError = SysClose(hFD);
    hFD = kNoFile;
    // The state is reset before the error is thrown, so IsOpen() is false even when SysClose
    // failed.
    strPath.Clear();
    if (iError != 0)
        throw clXFileIO("clFileIO::Close(): CloseHandle(hFD)", iError);
}

uint64_t clFileIO::Size()
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Size(): invalid handle");
    uint64_t uSize = 0;
    if (const int32_t iError = SysSize(hFD, uSize); iError != 0)
        throw clXFileIO("clFileIO::Size(): GetFileSizeEx()", iError);
    return uSize;
}

void clFileIO::SetSize(uint64_t uSize)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::SetSize(): invalid handle");
    // INT64_MAX itself still passes; anything larger would not fit a signed 64-bit file size.
    if (uSize > static_cast<uint64_t>(INT64_MAX))
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", clSystem::kErrInvalidArgument);
    if (const int32_t iError = SysSetSize(hFD, uSize); iError != 0)
        throw clXFileIO("clFileIO::SetSize(): SetFileValidData()", iError);
}

void* clFileIO::Map(uint64_t uOffset, size_t sizeLength, access_t eAccess)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Map(): invalid handle");
    if (eAccess != ACCESS_READ && eAccess != ACCESS_WRITE && eAccess != ACCESS_READWRITE)
        throw clXFileIO("clFileIO::Map(): BUG: unknown access_t");

    const bool bWritable = (eAccess != ACCESS_READ);
    // The first Map fixes both the access and the size for later ones. After a read-only first
    // Map, a writable one is refused until the file is closed and opened again, and growth of the
    // file does not enlarge uMapSize.
    if (hMap == kNoFile)
    {
        clNativeFile hNew = kNoFile;
        uint64_t uSize = 0;
        if (const int32_t iError = SysCreateMapping(hFD, eOpenAccess, bWritable, hNew, uSize); iError != 0)
            throw clXFileIO("clFileIO::Map(): CreateFileMapping()", iError);
        hMap = hNew;
        bMapWritable = bWritable;
        uMapSize = uSize;
    }

    if (bWritable && !bMapWritable)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", clSystem::kErrAccessDenied);
    // A view never reaches past the mapping object (touching such pages would be a fault).
    if (uOffset >= uMapSize || (sizeLength != 0 && sizeLength > uMapSize - uOffset))
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", clSystem::kErrInvalidArgument);
    if (sizeLength == 0)
        sizeLength = static_cast<size_t>(uMapSize - uOffset);

    void* pView = nullptr;
    if (const int32_t iError = SysMapView(hMap, uOffset, sizeLength, bWritable, pView); iError != 0)
        throw clXFileIO("clFileIO::Map(): MapViewOfFileEx()", iError);
    // The length stored is the resolved one, never the 0 a caller may have passed. Unmap must be
    // given that same length.
    mapViews.emplace(pView, sizeLength);
    return pView;
}

void clFileIO::UnmapView(void* pAddress, size_t sizeLength)
{
    if (const int32_t iError = SysUnmapView(pAddress, sizeLength); iError != 0)
        throw clXFileIO("clFileIO::Unmap(): UnmapViewOfFile()", iError);
}

void clFileIO::Unmap(void* pAddress, size_t sizeLength)
{
    auto iterView = mapViews.find(pAddress);
    if (iterView == mapViews.end())
        throw clXFileIO("clFileIO::Unmap(): mapping not found");
    if (iterView->second != sizeLength)
        throw clXFileIO("clFileIO::Unmap(): mapping size mismatch");
    // Erased only after the system call succeeded; when UnmapView throws, the view stays recorded
    // for a later attempt.
    UnmapView(pAddress, sizeLength);
    mapViews.erase(iterView);
}

size_t clFileIO::Read(void* pBuffer, size_t sizeRead)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Read(): invalid handle");
    if (sizeRead > 0xffffffffULL)
        throw clXFileIO("clFileIO::Read(): sizeRead > 0xffffffff");
    size_t sizeDone = 0;
    if (const int32_t iError = SysRead(hFD, pBuffer, sizeRead, sizeDone); iError != 0)
        throw clXFileIO("clFileIO::Read(): ReadFile()", iError);
    // May be less than sizeRead, which is not treated as an error; the caller has to check the
    // count.
    return sizeDone;
}

void clFileIO::Write(const void* pBuffer, size_t sizeWrite)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Write(): invalid handle");
    if (sizeWrite > 0xffffffffULL)
        throw clXFileIO("clFileIO::Write(): sizeWrite > 0xffffffff");
    // A file write may be taken in parts; the whole count is owed.
    const char* cpData = static_cast<const char*>(pBuffer);
    size_t sizeWritten = 0;
    // Each pass resumes behind what was taken: of 10000 bytes with 4096 accepted, the next call
    // gets cpData + 4096 and 5904 bytes. A zero-length write makes no system call.
    while (sizeWritten < sizeWrite)
    {
        size_t sizeDone = 0;
        if (const int32_t iError = SysWrite(hFD, cpData + sizeWritten, sizeWrite - sizeWritten, sizeDone);
            iError != 0)
            throw clXFileIO("clFileIO::Write(): WriteFile()", iError);
        // Success without progress would otherwise repeat this loop forever.
        if (sizeDone == 0)
            throw clXFileIO("clFileIO::Write(): BUG: dwWriteSize != dwSizeWritten");
        sizeWritten += sizeDone;
    }
}

uint64_t clFileIO::Seek(seekpoint_t eOrigin, int64_t iDistance)
{
    if (hFD == kNoFile)
        throw clXFileIO("clFileIO::Seek(): invalid handle");
    if (eOrigin != SEEKPOINT_BEGIN && eOrigin != SEEKPOINT_CURRENT && eOrigin != SEEKPOINT_END)
        throw clXFileIO("clFileIO::Seek(): BUG: unknown seekpoint_t");
    uint64_t uPos = 0;
    if (const int32_t iError = SysSeek(hFD, eOrigin, iDistance, uPos); iError != 0)
        throw clXFileIO("clFileIO::Seek(): SetFilePointerEx()", iError);
    return uPos;
}

uint64_t clFileIO::Tell()
{
    // Moving by 0 from the current position reports it unchanged. The closed-file check is Seek's,
    // and so is the virtual call: an override of Seek also serves Tell.
    return Seek(SEEKPOINT_CURRENT, 0);
}
