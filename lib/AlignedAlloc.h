// Owned, resizable raw memory block with a chosen alignment, lockable into physical memory and
// movable into large pages.
#pragma once

#include <cstddef>
#include <cstdint>

// Failures throw std::runtime_error; the owners wrap them in their own exception classes.
class clAlignedAlloc
{
public:
    clAlignedAlloc() = default;
    clAlignedAlloc(const clAlignedAlloc& other);
    clAlignedAlloc& operator=(const clAlignedAlloc& other) { return *Assign(other); }
    virtual ~clAlignedAlloc();

    // The Bytes forms forward to the named operations, for derived blocks that count in other units.
    virtual void* SetSizeBytes(int64_t lAllocSize, size_t sizeAlign);
    // New buffer when the size differs (the alignment is then not looked at); contents are not kept.
    virtual void* SetSize(int64_t lAllocSize, size_t sizeAlign);
    virtual void* SetSizeZeroedBytes(int64_t lAllocSize, size_t sizeAlign);
    // As SetSize; a buffer that changed is zeroed.
    virtual void* SetSizeZeroed(int64_t lAllocSize, size_t sizeAlign);
    // With the default alignment of 64 bytes.
    virtual void* SetSize(int64_t lAllocSize);
    virtual void* SetSizeZeroed(int64_t lAllocSize);
    virtual void* ResizeBytes(int64_t lAllocSize, size_t sizeAlign);
    // Keeps the first min(old, new) bytes, except of a buffer in large pages.
    virtual void* Resize(int64_t lAllocSize, size_t sizeAlign);
    virtual void Free() noexcept;
    virtual void Zero() noexcept;
    // A lock the system refuses is tolerated: the block stays usable and unlocked.
    virtual void LockPages() noexcept;
    virtual void UnlockPages() noexcept;
    // Moves the buffer into (true) or out of (false) large pages, keeping the size but not the
    // contents; false when the system cannot give large pages. Without a buffer: true.
    virtual bool UseLargePages(bool bEnable);
    virtual void CopyFrom(const clAlignedAlloc& other);
    virtual clAlignedAlloc* Assign(const clAlignedAlloc& other);

    void* GetBuffer() const { return pBuffer; }
    int64_t GetSize() const { return lSize; }
    bool IsLocked() const { return bLocked; }
    bool IsLargePages() const { return pLargeBlock != nullptr; }

    static constexpr size_t DefaultAlign = 64;

    // The system's large-page size in bytes, 0 when it has none.
    static size_t GetLargePageMinimum();

private:
    void ReleaseBuffer() noexcept;

    bool bLocked = false;
    int64_t lSize = 0;
    void* pBuffer = nullptr;
    void* pLargeBlock = nullptr;
    size_t sizeLargeBlock = 0; // mapped length of the large-page block
};
