#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "lib/String.h"
#include "lib/System.h"

// A file handle with memory-mapped views. Used by one thread at a time.
class clFileIO
{
public:
    // Any other value is refused by Open and Map.
    enum access_t : int
    {
        ACCESS_READ = 0,
        ACCESS_WRITE = 1,
        ACCESS_READWRITE = 2
    };

    // Origins of Seek; any other value is refused.
    enum seekpoint_t : int
    {
        SEEKPOINT_BEGIN = 0,
        SEEKPOINT_CURRENT = 1,
        SEEKPOINT_END = 2
    };

    // Open flags (bits). Without FLAG_CREATE and FLAG_TRUNCATE the file must exist.
    enum : unsigned
    {
        FLAG_NEW = 0x01,          // with FLAG_CREATE, without FLAG_TRUNCATE: fail when the file exists
        FLAG_WRITETHROUGH = 0x02, // write through the system's cache
        FLAG_CREATE = 0x04,       // create the file when it does not exist
        FLAG_TRUNCATE = 0x08,     // truncate the file (with FLAG_CREATE: create or truncate)
        FLAG_RANDOM = 0x10,       // hint: random access
        FLAG_SEQUENTIAL = 0x20    // hint: sequential access (ignored with FLAG_RANDOM)
    };

    clFileIO() = default;
    clFileIO(const clFileIO&) = delete;
    clFileIO& operator=(const clFileIO&) = delete;
    virtual ~clFileIO();

    virtual void Open(const char* cpFileName, access_t eAccess, unsigned uFlags = 0);
    virtual void Close();
    virtual uint64_t Size();
    virtual void SetSize(uint64_t uSize);
    // A length of 0 maps from the offset to the end of the file.
    virtual void* Map(uint64_t uOffset, size_t sizeLength, access_t eAccess);
    virtual void Unmap(void* pAddress, size_t sizeLength);
    virtual size_t Read(void* pBuffer, size_t sizeRead);
    virtual void Write(const void* pBuffer, size_t sizeWrite);
    virtual uint64_t Seek(seekpoint_t eOrigin, int64_t iDistance);
    virtual uint64_t Tell();

    // Permission bits of a file or directory (symbolic links followed), as the system reports them; on
    // Windows read off its access list.
    static uint32_t GetMode(const char* cpPath);

    // The name given to Open; empty while closed.
    const clString& GetPath() const { return strPath; }
    bool IsOpen() const { return hFD != kNoFile; }

private:
    static inline const clNativeFile kNoFile = clNativeNoFile;
    void UnmapView(void* pAddress, size_t sizeLength);

    // The system's side, one file per platform. Each returns 0 or the system's error code; the
    // checks, the bookkeeping and the texts are the same everywhere.
    static int32_t SysOpen(const char* cpFileName, access_t eAccess, unsigned uFlags, clNativeFile& hOut);
    static int32_t SysClose(clNativeFile h);
    static int32_t SysSize(clNativeFile h, uint64_t& uSize);
    static int32_t SysSetSize(clNativeFile h, uint64_t uSize);
    // A mapping object as large as the file is now, with the pages the first view asks for.
    static int32_t SysCreateMapping(clNativeFile h, access_t eOpenAccess, bool bWritable, clNativeFile& hOut,
                                    uint64_t& uSize);
    static int32_t SysMapView(clNativeFile hMapping, uint64_t uOffset, size_t sizeLength, bool bWritable,
                              void*& pView);
    static int32_t SysUnmapView(void* pAddress, size_t sizeLength);
    static int32_t SysRead(clNativeFile h, void* pBuffer, size_t sizeRead, size_t& sizeDone);
    // May write only a part; sizeDone tells how much.
    static int32_t SysWrite(clNativeFile h, const void* pBuffer, size_t sizeWrite, size_t& sizeDone);
    static int32_t SysSeek(clNativeFile h, seekpoint_t eOrigin, int64_t iDistance, uint64_t& uPos);

    clNativeFile hFD = kNoFile;
    access_t eOpenAccess = ACCESS_READ;
    // The mapping object, made by the first Map and kept until Close.
    clNativeFile hMap = kNoFile;
    bool bMapWritable = false;
    uint64_t uMapSize = 0;
    clString strPath;
    std::map<void*, size_t> mapViews;
};
