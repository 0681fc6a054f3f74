#include "lib/Alloc.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "lib/System.h"

// Delegating to the default constructor first gives Free, called from CopyFrom, valid empty
// members to read.
clAlloc::clAlloc(const clAlloc& Other) : clAlloc()
{
    CopyFrom(Other);
}

clAlloc::~clAlloc()
{
    if (bLocked)
        clSystem::UnlockPages(pBuffer, static_cast<size_t>(lSize));
    std::free(pBuffer);
}

void* clAlloc::SetSize(int64_t lAllocSize)
{
    if (lAllocSize < 0)
        throw std::runtime_error("clAlloc::SetSize(): lAllocSize < 0");
    if (lAllocSize == lSize)
        return pBuffer;
    // Resets the size to 0 as well, so a failed malloc below leaves a consistent empty block.
    Free();
    if (lAllocSize > 0)
    {
        pBuffer = std::malloc(static_cast<size_t>(lAllocSize));
        if (!pBuffer)
            throw std::runtime_error("clAlloc::SetSize(): malloc()");
        lSize = lAllocSize;
    }
    return pBuffer;
}

void* clAlloc::SetSizeZeroed(int64_t lAllocSize)
{
    void* pOld = pBuffer;
    int64_t lOld = lSize;
    SetSize(lAllocSize);
    if (pBuffer != pOld || lSize != lOld)
        Zero();
    return pBuffer;
}

void* clAlloc::SetSizeBytes(int64_t lAllocSize)
{
    return SetSize(lAllocSize);
}

void* clAlloc::SetSizeZeroedBytes(int64_t lAllocSize)
{
    return SetSizeZeroed(lAllocSize);
}

void* clAlloc::ResizeBytes(int64_t lAllocSize)
{
    return Resize(lAllocSize);
}

void* clAlloc::Resize(int64_t lAllocSize)
{
    // realloc may move the block, so the lock is released while address and length still match it;
    // it is not taken again afterwards.
    UnlockPages();
    if (lAllocSize == lSize)
        return pBuffer;
    if (lAllocSize < 0)
    {
        Free();
        throw std::runtime_error("clAlloc::Resize(): lAllocSize < 0");
    }
    if (lAllocSize == 0)
    {
        Free();
        return pBuffer;
    }
    // On an empty block this acts as malloc. On failure the old block survives, which is why the
    // result is tested before pBuffer is overwritten.
    void* pNew = std::realloc(pBuffer, static_cast<size_t>(lAllocSize));
    if (!pNew)
        throw std::runtime_error("clAlloc::Resize(): realloc()");
    pBuffer = pNew;
    lSize = lAllocSize;
    return pBuffer;
}

void clAlloc::Free() noexcept
{
    UnlockPages();
    std::free(pBuffer);
    pBuffer = nullptr;
    lSize = 0;
}

void clAlloc::Zero() noexcept
{
    if (pBuffer)
        std::memset(pBuffer, 0, static_cast<size_t>(lSize));
}

void* clAlloc::GetBuffer() const noexcept
{
    return pBuffer;
}

void clAlloc::LockPages() noexcept
{
    if (pBuffer && !bLocked)
        bLocked = clSystem::LockPages(pBuffer, static_cast<size_t>(lSize));
}

void clAlloc::UnlockPages() noexcept
{
    if (bLocked)
    {
        clSystem::UnlockPages(pBuffer, static_cast<size_t>(lSize));
        bLocked = false;
    }
}

void clAlloc::CopyFrom(const clAlloc& Other)
{
    if (&Other == this)
        return;
    Free();
    SetSize(Other.lSize);
    // Skipped for an empty source, where both pointers are null.
    if (lSize > 0)
        std::memcpy(pBuffer, Other.pBuffer, static_cast<size_t>(lSize));
}

void clAlloc::CopyTo(clAlloc& Other) const
{
    Other.CopyFrom(*this);
}

clAlloc& clAlloc::Assign(const clAlloc& Other)
{
    CopyFrom(Other);
    return *this;
}

clWeakAlloc::~clWeakAlloc()
{
    if (iRefCount.load() != 0)
        std::abort();
    Free();
}

void clWeakAlloc::Free() noexcept
{
    if (pBuffer)
        Botan::secure_scrub_memory(pBuffer, static_cast<size_t>(lSize));
    clAlloc::Free();
}

void* clWeakAlloc::Resize(int64_t lAllocSize)
{
    if (lAllocSize == lSize)
        return pBuffer;
    if (lAllocSize <= 0)
        return clAlloc::Resize(lAllocSize);
    // realloc would free the old block as it is.
    void* pNew = std::malloc(static_cast<size_t>(lAllocSize));
    if (!pNew)
        throw std::runtime_error("clAlloc::Resize(): realloc()");
    if (pBuffer)
        std::memcpy(pNew, pBuffer, static_cast<size_t>(std::min(lSize, lAllocSize)));
    Free();
    pBuffer = pNew;
    lSize = lAllocSize;
    return pBuffer;
}

void clWeakAlloc::CopyFrom(const clAlloc& Other)
{
    // The count is overwritten, not raised, so the block must have no other holders at this point.
    iRefCount.store(1);
    clAlloc::CopyFrom(Other);
}

clAlloc& clWeakAlloc::Assign(const clAlloc& Other)
{
    CopyFrom(Other);
    return *this;
}
