/*
 * Exercises clAlignedAlloc through its sizes, alignments, page locks, large pages and copies. The
 * tests write a byte pattern into a block, run an operation, and then check how much of the
 * pattern survived. Locks and large pages depend on what the system grants, so those tests accept
 * a refusal but still require a usable block.
 */
#include "lib/AlignedAlloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{

bool AlignedTo(const void* p, size_t sizeAlign)
{
    return reinterpret_cast<uintptr_t>(p) % sizeAlign == 0;
}

// The bytes run 1, 8, 15 and so on modulo 256. As 7 is odd, 256 neighbours all differ before the
// pattern repeats, so shifted or cleared data shows up.
void FillPattern(clAlignedAlloc& a)
{
    auto* p = static_cast<unsigned char*>(a.GetBuffer());
    for (int64_t i = 0; i < a.GetSize(); ++i)
        p[i] = static_cast<unsigned char>(i * 7 + 1);
}

// lBytes must not exceed the block's size. After a resize, pass the smaller of the old and new
// sizes, since only that part is carried over.
bool HasPattern(const clAlignedAlloc& a, int64_t lBytes)
{
    auto* p = static_cast<const unsigned char*>(a.GetBuffer());
    for (int64_t i = 0; i < lBytes; ++i)
        if (p[i] != static_cast<unsigned char>(i * 7 + 1))
            return false;
    return true;
}

// Only std::runtime_error is turned into text; an exception of another type escapes and fails the
// test.
template <class F> std::string ThrownText(F&& fn)
{
    try
    {
        fn();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(AlignedAllocTest, SetSizeAlignsAndKeepsAnUnchangedSize)
{
    clAlignedAlloc a;
    void* p = a.SetSize(int64_t{1000}, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AlignedTo(p, 4096));
    EXPECT_EQ(a.GetSize(), 1000);
    FillPattern(a);
    EXPECT_EQ(a.SetSize(int64_t{1000}, 64), p); // same size: same buffer, whatever the alignment
    EXPECT_EQ(a.SetSizeZeroed(int64_t{1000}, 64), p);
    EXPECT_TRUE(HasPattern(a, 1000));

    // A changed size gives a block with the new alignment and all 3000 bytes zero, whereas the
    // unchanged size above kept even the pattern.
    a.SetSizeZeroed(int64_t{3000}, 128);
    EXPECT_TRUE(AlignedTo(a.GetBuffer(), 128));
    auto* pc = static_cast<const unsigned char*>(a.GetBuffer());
    EXPECT_EQ(std::count(pc, pc + 3000, 0), 3000);

    EXPECT_EQ(ThrownText([&] { a.SetSize(int64_t{-1}, 64); }), "clAlignedAlloc::SetSize(): lAllocSize < 0");
    // An alignment of 3 is not a power of two, so the allocation itself fails, after the size
    // check has passed.
    EXPECT_EQ(ThrownText([&] { a.SetSize(int64_t{16}, 3); }), "clAlignedAlloc::SetSize(): _aligned_malloc()");
    EXPECT_EQ(a.SetSize(int64_t{0}), nullptr);
    EXPECT_EQ(a.GetBuffer(), nullptr);
    EXPECT_EQ(a.GetSize(), 0);
}

TEST(AlignedAllocTest, ResizeKeepsTheCommonPart)
{
    clAlignedAlloc a;
    a.Resize(int64_t{100}, 256); // from nothing: the alignment asked for
    EXPECT_TRUE(AlignedTo(a.GetBuffer(), 256));
    FillPattern(a);
    a.Resize(int64_t{5000}, 256);
    EXPECT_EQ(a.GetSize(), 5000);
    EXPECT_TRUE(AlignedTo(a.GetBuffer(), 256));
    EXPECT_TRUE(HasPattern(a, 100));
    // Refilled because only the first 100 bytes had a known value after growing to 5000.
    FillPattern(a);
    a.Resize(int64_t{10}, 64);
    EXPECT_TRUE(HasPattern(a, 10));

    a.LockPages();
    a.Resize(int64_t{20}, 64);
    // Holds whether or not the lock was granted: a resized block always comes back unlocked.
    EXPECT_FALSE(a.IsLocked());
    EXPECT_EQ(a.Resize(int64_t{0}, 64), nullptr);
    EXPECT_EQ(a.GetSize(), 0);
    a.SetSize(int64_t{8});
    EXPECT_EQ(ThrownText([&] { a.Resize(int64_t{-5}, 64); }), "clAlignedAlloc::Resize(): lAllocSize < 0");
    EXPECT_EQ(a.GetBuffer(), nullptr); // freed before the refusal
}

TEST(AlignedAllocTest, LockingIsCountedOnceAndUndoneByFree)
{
    clAlignedAlloc a;
    a.LockPages(); // nothing to lock
    EXPECT_FALSE(a.IsLocked());
    a.SetSize(int64_t{8192});
    a.LockPages();
    bool bLocked = a.IsLocked(); // may be refused; the block stays usable either way
    a.LockPages();
    EXPECT_EQ(a.IsLocked(), bLocked);
    // One unlock is enough after two LockPages calls, so locks do not nest.
    a.UnlockPages();
    EXPECT_FALSE(a.IsLocked());
    a.LockPages();
    a.Free();
    EXPECT_FALSE(a.IsLocked());
    EXPECT_EQ(a.GetSize(), 0);
}

TEST(AlignedAllocTest, LargePages)
{
    clAlignedAlloc a;
    EXPECT_TRUE(a.UseLargePages(true)); // nothing to move
    a.SetSize(int64_t{1});
    FillPattern(a);
    void* pOld = a.GetBuffer();
    // Read up front but checked only where large pages were granted, since a system without them
    // need not report a size.
    size_t sizePage = clAlignedAlloc::GetLargePageMinimum();
    if (!a.UseLargePages(true))
    {
        // No large pages to be had: the block is untouched.
        EXPECT_EQ(a.GetBuffer(), pOld);
        EXPECT_TRUE(HasPattern(a, 1));
        EXPECT_FALSE(a.IsLargePages());
    }
    else
    {
        ASSERT_GT(sizePage, 0u);
        EXPECT_TRUE(a.IsLargePages());
        EXPECT_EQ(a.GetSize(), 1); // a whole page reserved, one byte reported
        EXPECT_TRUE(AlignedTo(a.GetBuffer(), sizePage));
        static_cast<unsigned char*>(a.GetBuffer())[0] = 5;
    }
    // Has to succeed from both branches: it either moves the byte back to ordinary memory or finds
    // it there already.
    EXPECT_TRUE(a.UseLargePages(false));
    EXPECT_FALSE(a.IsLargePages());
    EXPECT_EQ(a.GetSize(), 1);
    EXPECT_NE(a.GetBuffer(), nullptr);
}

TEST(AlignedAllocTest, CopiesAreIndependent)
{
    clAlignedAlloc a;
    a.SetSize(int64_t{300}, 4096);
    FillPattern(a);
    clAlignedAlloc b(a);
    EXPECT_NE(b.GetBuffer(), a.GetBuffer());
    // The source was aligned to 4096, but a copy is only required to reach 64.
    EXPECT_TRUE(AlignedTo(b.GetBuffer(), 64));
    EXPECT_EQ(b.GetSize(), 300);
    EXPECT_TRUE(HasPattern(b, 300));

    clAlignedAlloc c;
    c.SetSize(int64_t{5});
    c = a;
    EXPECT_TRUE(HasPattern(c, 300));
    // The first byte was 1 in the pattern, so a buffer shared with c would fail the next check.
    static_cast<unsigned char*>(a.GetBuffer())[0] = 0;
    EXPECT_TRUE(HasPattern(c, 300));
    c = c; // self-assignment keeps the bytes
    EXPECT_TRUE(HasPattern(c, 300));

    clAlignedAlloc empty;
    c.CopyFrom(empty);
    EXPECT_EQ(c.GetSize(), 0);
    EXPECT_EQ(c.GetBuffer(), nullptr);
}
