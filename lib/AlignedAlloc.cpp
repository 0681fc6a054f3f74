#include "lib/AlignedAlloc.h"

#include <cstring>
#include <stdexcept>

#include "lib/System.h"

// The alignment must be a power of two. The system wants at least pointer alignment; smaller
// powers of two are met by that anyway.
static void* AllocAligned(size_t sizeBytes, size_t sizeAlign)
{
    if (sizeAlign == 0 || (sizeAlign & (sizeAlign - 1)) != 0)
        return nullptr;
    if (sizeAlign < sizeof(void*))
        sizeAlign = sizeof(void*);
    return clSystem::AllocAligned(sizeBytes, sizeAlign);
}

clAlignedAlloc::clAlignedAlloc(const clAlignedAlloc& other)
{
    CopyFrom(other);
}

clAlignedAlloc::~clAlignedAlloc()
{
    ReleaseBuffer();
}

void clAlignedAlloc::ReleaseBuffer() noexcept
{
    UnlockPages();
    if (pLargeBlock != nullptr)
        clSystem::FreeLargePages(pLargeBlock, sizeLargeBlock);
    else
        clSystem::FreeAligned(pBuffer);
    bLocked = false;
    lSize = 0;
    pBuffer = nullptr;
    pLargeBlock = nullptr;
    sizeLargeBlock = 0;
}

void* clAlignedAlloc::SetSizeBytes(int64_t lAllocSize, size_t sizeAlign)
{
    return SetSize(lAllocSize, sizeAlign);
}

void* clAlignedAlloc::SetSize(int64_t lAllocSize, size_t sizeAlign)
{
    if (lAllocSize == lSize)
        return pBuffer;
    if (lAllocSize < 0)
        throw std::runtime_error("clAlignedAlloc::SetSize(): lAllocSize < 0");
    // The old buffer goes before the new one is requested, so a failed allocation leaves an empty
    // block, not the former contents.
    Free();
    if (lAllocSize == 0)
        return nullptr;
    void* pNew = AllocAligned(static_cast<size_t>(lAllocSize), sizeAlign);
    if (pNew == nullptr)
        throw std::runtime_error("clAlignedAlloc::SetSize(): _aligned_malloc()");
    pBuffer = pNew;
    lSize = lAllocSize;
    return pBuffer;
}

void* clAlignedAlloc::SetSizeZeroedBytes(int64_t lAllocSize, size_t sizeAlign)
{
    return SetSizeZeroed(lAllocSize, sizeAlign);
}

void* clAlignedAlloc::SetSizeZeroed(int64_t lAllocSize, size_t sizeAlign)
{
    void* pOld = pBuffer;
    int64_t lOld = lSize;
    SetSize(lAllocSize, sizeAlign);
    // The allocator may hand out the freed address again, so the pointer alone does not prove that
    // the buffer is unchanged; the size is compared too.
    if (pBuffer != pOld || lSize != lOld)
        Zero();
    return pBuffer;
}

void* clAlignedAlloc::SetSize(int64_t lAllocSize)
{
    return SetSize(lAllocSize, DefaultAlign);
}

void* clAlignedAlloc::SetSizeZeroed(int64_t lAllocSize)
{
    return SetSizeZeroed(lAllocSize, DefaultAlign);
}

void* clAlignedAlloc::ResizeBytes(int64_t lAllocSize, size_t sizeAlign)
{
    return Resize(lAllocSize, sizeAlign);
}

void* clAlignedAlloc::Resize(int64_t lAllocSize, size_t sizeAlign)
{
    UnlockPages();
    if (lAllocSize == lSize)
        return pBuffer;
    if (lAllocSize < 0)
    {
        Free();
        throw std::runtime_error("clAlignedAlloc::Resize(): lAllocSize < 0");
    }
    if (lAllocSize == 0)
    {
        Free();
        return nullptr;
    }
    // Large pages cannot be reallocated in place; their contents are given up.
    if (pLargeBlock != nullptr)
        Free();
    if (pBuffer == nullptr)
        return SetSize(lAllocSize, sizeAlign);
    // No aligned realloc here: allocate, copy, free.
    void* pNew = AllocAligned(static_cast<size_t>(lAllocSize), sizeAlign);
    if (pNew == nullptr)
        throw std::runtime_error("clAlignedAlloc::Resize(): _aligned_realloc()");
    std::memcpy(pNew, pBuffer, static_cast<size_t>(lAllocSize < lSize ? lAllocSize : lSize));
    clSystem::FreeAligned(pBuffer);
    pBuffer = pNew;
    lSize = lAllocSize;
    return pBuffer;
}

void clAlignedAlloc::Free() noexcept
{
    ReleaseBuffer();
}

void clAlignedAlloc::Zero() noexcept
{
    if (pBuffer != nullptr)
        std::memset(pBuffer, 0, static_cast<size_t>(lSize));
}

void clAlignedAlloc::LockPages() noexcept
{
    if (pBuffer == nullptr || bLocked)
        return;
    // Without enough lockable memory the block stays usable, just not locked.
    if (clSystem::LockPages(pBuffer, static_cast<size_t>(lSize)))
        bLocked = true;
}

void clAlignedAlloc::UnlockPages() noexcept
{
    if (!bLocked)
        return;
    clSystem::UnlockPages(pBuffer, static_cast<size_t>(lSize));
    bLocked = false;
}

size_t clAlignedAlloc::GetLargePageMinimum()
{
    return clSystem::LargePageMinimum();
}

bool clAlignedAlloc::UseLargePages(bool bEnable)
{
    if (pBuffer == nullptr || lSize <= 0)
        return true;
    int64_t lOldSize = lSize;
    if (!bEnable)
    {
        Free();
        SetSize(lOldSize, DefaultAlign);
        return true;
    }
    size_t sizePage = GetLargePageMinimum();
    if (sizePage == 0)
        return false;
    size_t sizeMap = (static_cast<size_t>(lOldSize) + sizePage - 1) / sizePage * sizePage;
    void* pMap = clSystem::AllocLargePages(sizeMap);
    if (pMap == nullptr)
        return false;
    Free();
    pBuffer = pMap;
    pLargeBlock = pMap;
    sizeLargeBlock = sizeMap;
    lSize = lOldSize;
    return true;
}

void clAlignedAlloc::CopyFrom(const clAlignedAlloc& other)
{
    if (&other == this)
        return;
    // Without this, SetSize would keep a buffer of equal size, large pages included. The copy
    // therefore lands in fresh, unlocked memory with default alignment.
    Free();
    SetSize(other.lSize, DefaultAlign);
    if (other.lSize > 0)
        std::memcpy(pBuffer, other.pBuffer, static_cast<size_t>(other.lSize));
}

clAlignedAlloc* clAlignedAlloc::Assign(const clAlignedAlloc& other)
{
    CopyFrom(other);
    return this;
}
