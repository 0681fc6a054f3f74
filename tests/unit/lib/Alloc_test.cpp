/*
 * Puts heap blocks through sizing, refusal, page locking and copying, then does the same for the
 * typed and reference-counted forms. Fill writes a counting byte pattern that HoldsSequence reads
 * back, so a test can tell whether contents survived a resize or a copy. RuntimeMessage turns a
 * thrown std::runtime_error into its text, so failures compare as strings. The two death tests run
 * their subject in a child process, because one gives up a privilege and the other must abort.
 */
#include "lib/Alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "SystemCodes.h"

namespace
{
// Takes a plain function pointer, so a lambda passed here must capture nothing; the block reaches
// it as the argument. Other exception types pass through and fail the calling test.
std::string RuntimeMessage(void (*f)(clAlloc&), clAlloc& Block)
{
    try
    {
        f(Block);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}

// Byte i becomes cStart + i modulo 256, so with cStart 1 the byte at index 255 is 0 again.
void Fill(clAlloc& Block, unsigned char cStart)
{
    auto* p = static_cast<unsigned char*>(Block.GetBuffer());
    for (int64_t i = 0; i < Block.GetSize(); ++i)
        p[i] = static_cast<unsigned char>(cStart + i);
}

// The caller gives the count because a grown block has defined bytes only in its old part: 64 of
// 200 after the first Resize below. lCount must not exceed the block's size.
bool HoldsSequence(const clAlloc& Block, int64_t lCount, unsigned char cStart)
{
    auto* p = static_cast<const unsigned char*>(Block.GetBuffer());
    for (int64_t i = 0; i < lCount; ++i)
        if (p[i] != static_cast<unsigned char>(cStart + i))
            return false;
    return true;
}
} // namespace

TEST(AllocTest, SetSizeAndResize)
{
    clAlloc Block;
    EXPECT_EQ(Block.GetBuffer(), nullptr);
    void* p = Block.SetSize(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Block.GetSize(), 64);
    EXPECT_EQ(Block.SetSize(64), p); // same size: same buffer

    Fill(Block, 1);
    Block.Resize(200);
    EXPECT_EQ(Block.GetSize(), 200);
    EXPECT_TRUE(HoldsSequence(Block, 64, 1));
    Block.Resize(10);
    EXPECT_TRUE(HoldsSequence(Block, 10, 1));

    Block.SetSize(0);
    EXPECT_EQ(Block.GetBuffer(), nullptr);
    EXPECT_EQ(Block.GetSize(), 0);

    Block.SetSizeZeroed(32);
    auto* z = static_cast<unsigned char*>(Block.GetBuffer());
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(z[i], 0);

    // The byte forms reach the same operations.
    Block.SetSizeBytes(8);
    EXPECT_EQ(Block.GetSize(), 8);
    Fill(Block, 7);
    Block.ResizeBytes(16);
    EXPECT_TRUE(HoldsSequence(Block, 8, 7));
    Block.ResizeBytes(0);
    EXPECT_EQ(Block.GetBuffer(), nullptr);
}

TEST(AllocTest, NegativeSizes)
{
    clAlloc Block;
    Block.SetSize(16);
    EXPECT_EQ(RuntimeMessage([](clAlloc& b) { b.SetSize(-1); }, Block), "clAlloc::SetSize(): lAllocSize < 0");
    EXPECT_EQ(Block.GetSize(), 16); // refused before anything changed
    // Unlike the refused SetSize above, a negative Resize also gives up the block, so the size
    // drops from 16 to 0.
    EXPECT_EQ(RuntimeMessage([](clAlloc& b) { b.Resize(-1); }, Block), "clAlloc::Resize(): lAllocSize < 0");
    EXPECT_EQ(Block.GetSize(), 0);
    EXPECT_EQ(Block.GetBuffer(), nullptr);
// The sanitizers' allocators end the process instead of failing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(RuntimeMessage([](clAlloc& b) { b.SetSize(INT64_MAX); }, Block),
              "clAlloc::SetSize(): malloc()");
    // The block needs contents again before the failing Resize can show that it keeps them.
    Block.SetSize(8);
    EXPECT_EQ(RuntimeMessage([](clAlloc& b) { b.Resize(INT64_MAX); }, Block), "clAlloc::Resize(): realloc()");
    EXPECT_EQ(Block.GetSize(), 8); // a failed reallocation keeps the block
#endif
}

TEST(AllocTest, PageLocking)
{
    clAlloc Empty;
    Empty.LockPages(); // nothing to lock
    EXPECT_FALSE(Empty.IsLocked());

    clAlloc Block;
    Block.SetSize(4096);
    Block.LockPages();
    ASSERT_TRUE(Block.IsLocked());
    Block.LockPages(); // a second lock changes nothing; one unlock releases it
    Block.UnlockPages();
    EXPECT_FALSE(Block.IsLocked());

    Block.LockPages();
    Block.Resize(8192); // a resize gives up the lock
    EXPECT_FALSE(Block.IsLocked());
    Block.LockPages();
    Block.Free();
    EXPECT_FALSE(Block.IsLocked());
    EXPECT_EQ(Block.GetSize(), 0);
}

// Runs in a child without the right to lock memory (root gives up its privilege first).
void LockRefusedChild()
{
    // The exit code names the step that failed: 4 the right could not be dropped, 5 the lock was
    // granted all the same, 6 the bytes did not hold. _Exit skips the exit handlers and static
    // destructors the child shares with the test program.
    if (!SystemCodes::DropPageLockRight())
        std::_Exit(4);
    clAlloc Block;
    Block.SetSize(1 << 20);
    Block.LockPages();
    if (Block.IsLocked())
        std::_Exit(5);
    Fill(Block, 3);
    std::_Exit(HoldsSequence(Block, 1 << 20, 3) ? 0 : 6);
}

TEST(AllocDeathTest, RefusedPageLockLeavesBlockUnlockedAndUsable)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers answer every page lock with success";
#endif
    if (!SystemCodes::kCanRefusePageLocks)
        GTEST_SKIP() << "this system grants every page lock";
    // The child process takes the loss of the right with it, so later tests keep theirs.
    EXPECT_EXIT(LockRefusedChild(), testing::ExitedWithCode(0), "");
}

TEST(AllocTest, CopiesAreIndependent)
{
    clAlloc Source;
    Source.SetSize(100);
    Fill(Source, 9);

    clAlloc Copy(Source);
    EXPECT_NE(Copy.GetBuffer(), Source.GetBuffer());
    EXPECT_TRUE(HoldsSequence(Copy, 100, 9));

    clAlloc Target;
    // Starts at 5 bytes so that CopyTo has to replace the size as well as the contents.
    Target.SetSize(5);
    Source.CopyTo(Target);
    EXPECT_EQ(Target.GetSize(), 100);
    Target.Assign(Target); // copying onto itself keeps the bytes
    EXPECT_TRUE(HoldsSequence(Target, 100, 9));

    clAlloc Assigned;
    Assigned = Source;
    // Overwriting the source after the assignment exposes a shared buffer: Assigned would then
    // start at 50 instead of 9.
    Fill(Source, 50);
    EXPECT_TRUE(HoldsSequence(Assigned, 100, 9));

    clAlloc Empty;
    Assigned.CopyFrom(Empty);
    EXPECT_EQ(Assigned.GetSize(), 0);
}

TEST(AllocTest, CharacterBlock)
{
    clAllocT<char16_t> Wide;
    char16_t* p = Wide.SetSize(10);
    // GetSize counts bytes and GetCount characters: 10 characters of two bytes make 20.
    EXPECT_EQ(Wide.GetSize(), 20);
    EXPECT_EQ(Wide.GetCount(), 10u);
    EXPECT_EQ(Wide.GetBuffer(), p);
    for (int i = 0; i < 10; ++i)
        p[i] = static_cast<char16_t>(0x4E00 + i);
    // A resize may move the block, so the pointer is taken anew.
    p = Wide.Resize(20);
    EXPECT_EQ(Wide.GetSize(), 40);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(p[i], 0x4E00 + i);
    const clAllocT<char16_t>& ConstWide = Wide;
    EXPECT_EQ(ConstWide.clAlloc::GetBuffer(), p);

    // The byte count for SIZE_MAX two-byte characters does not fit a size, so the request must
    // throw and not wrap round.
    EXPECT_THROW(Wide.SetSize(SIZE_MAX), std::runtime_error);
}

TEST(AllocTest, WeakBlockCounts)
{
    clAlloc Source;
    Source.SetSize(4);
    Fill(Source, 1);
    // CopyFrom takes the first reference itself, so the count runs 0, 1, 2, 1, 0. Release does not
    // destroy the object at 0, which leaves the delete to the owner.
    auto* Weak = new clWeakAlloc;
    EXPECT_EQ(Weak->GetRefCount(), 0);
    Weak->CopyFrom(Source);
    EXPECT_EQ(Weak->GetRefCount(), 1);
    EXPECT_TRUE(HoldsSequence(*Weak, 4, 1));
    EXPECT_EQ(Weak->AddRef(), 2);
    EXPECT_EQ(Weak->Release(), 1);
    EXPECT_EQ(Weak->Release(), 0);
    delete Weak;
}

TEST(AllocDeathTest, WeakBlockDestroyedWhileReferencedAborts)
{
    // The destructor runs at the end of the inner scope with the count still at 1, and that must
    // end the process.
    EXPECT_DEATH(
        {
            clWeakAlloc Weak;
            Weak.AddRef();
        },
        "");
}
