#pragma once
// Owned, resizable, lockable heap blocks. Failures throw std::runtime_error; the owners wrap them in
// their own exception classes.

#include <atomic>
#include <cstddef>
#include <cstdint>

class clAlloc
{
public:
    clAlloc() noexcept : bLocked(false), lSize(0), pBuffer(nullptr) {}
    clAlloc(const clAlloc& Other);
    clAlloc& operator=(const clAlloc& Other)
    {
        Assign(Other);
        return *this;
    }

    virtual ~clAlloc();
    // New uninitialised buffer when the size differs; the contents are not kept.
    virtual void* SetSize(int64_t lAllocSize);
    // As SetSize; a buffer that changed is zeroed.
    virtual void* SetSizeZeroed(int64_t lAllocSize);
    // Byte forms, for derived blocks that count in other units.
    virtual void* SetSizeBytes(int64_t lAllocSize);
    virtual void* SetSizeZeroedBytes(int64_t lAllocSize);
    virtual void* ResizeBytes(int64_t lAllocSize);
    // Keeps the first min(old, new) bytes.
    virtual void* Resize(int64_t lAllocSize);
    virtual void Free() noexcept;
    virtual void Zero() noexcept;
    virtual void* GetBuffer() const noexcept;
    // A lock the system refuses is tolerated: the block stays usable and unlocked.
    virtual void LockPages() noexcept;
    virtual void UnlockPages() noexcept;
    virtual void CopyFrom(const clAlloc& Other);
    virtual void CopyTo(clAlloc& Other) const;
    virtual clAlloc& Assign(const clAlloc& Other);

    int64_t GetSize() const noexcept { return lSize; }
    bool IsLocked() const noexcept { return bLocked; }

protected:
    bool bLocked;
    int64_t lSize;
    void* pBuffer;
};

// A block shared by reference count (the storage of clString). Its bytes are wiped whenever they are
// given back (freed, or left behind by a resize): text a session handled, sealed plaintext included,
// must not survive in freed heap.
class clWeakAlloc : public clAlloc
{
public:
    clWeakAlloc() noexcept : iRefCount(0) {}
    clWeakAlloc(const clWeakAlloc&) = delete;
    clWeakAlloc& operator=(const clWeakAlloc&) = delete;

    // Aborts when references are still held: a holder would be left with freed memory.
    virtual ~clWeakAlloc() override;
    virtual void Free() noexcept override;
    // Keeps the first min(old, new) bytes, in a new block; the old one is wiped.
    virtual void* Resize(int64_t lAllocSize) override;
    // Reference count := 1, then copy.
    virtual void CopyFrom(const clAlloc& Other) override;
    virtual clAlloc& Assign(const clAlloc& Other) override;

    int32_t AddRef() noexcept { return iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the remaining count; the caller deletes the block at 0.
    int32_t Release() noexcept { return iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t GetRefCount() const noexcept { return iRefCount.load(std::memory_order_acquire); }

protected:
    std::atomic<int32_t> iRefCount;
};

// A block counted in elements of T (clAllocT<char16_t> holds UTF-16 text).
template <class T> class clAllocT : public clAlloc
{
public:
    clAllocT() noexcept = default;
    clAllocT(const clAllocT&) = default;
    clAllocT& operator=(const clAllocT& Other)
    {
        Assign(Other);
        return *this;
    }

    // These count elements and hide the byte forms on purpose (the byte forms stay as SetSizeBytes and
    // ResizeBytes).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
    virtual T* SetSize(size_t uCount)
    {
        return static_cast<T*>(SetSizeBytes(ByteCount(uCount)));
    }
    virtual T* Resize(size_t uCount)
    {
        return static_cast<T*>(ResizeBytes(ByteCount(uCount)));
    }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    virtual T* GetBuffer() noexcept
    {
        return static_cast<T*>(clAlloc::GetBuffer());
    }
    using clAlloc::GetBuffer;
    virtual size_t GetCount() const noexcept
    {
        return static_cast<size_t>(lSize) / sizeof(T);
    }

private:
    // A count beyond the byte range becomes negative, which the byte forms refuse.
    static int64_t ByteCount(size_t uCount) noexcept
    {
        return uCount > static_cast<size_t>(INT64_MAX) / sizeof(T) ? -1
                                                                   : static_cast<int64_t>(uCount * sizeof(T));
    }
};
