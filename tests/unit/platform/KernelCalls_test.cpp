/*
 * Checks the virtual versions of the event, wait and multimedia thread calls, including their
 * last-error codes. Handles are used up to and past their closing, and faults loaded from XML make
 * chosen calls fail. One test runs a second thread to show that a wait really blocks and is woken
 * by SetEvent.
 */
#include "PlatformTestUtil.h"

#include <chrono>
#include <thread>

namespace
{
class KernelCallsTest : public clVirtualHwFixture
{
};

TEST_F(KernelCallsTest, EventsResetAsCreated)
{
    struct stCase
    {
        BOOL bManual, bInitial;
        DWORD dwFirst, dwSecond;
    };
    // An auto-reset event is consumed by the first successful wait, so the second times out; a
    // manual one stays signalled until ResetEvent.
    for (const stCase& c :
         {stCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT}, stCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
          stCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}})
    {
        HANDLE h = VirtualAudioSystem().CreateEventW(nullptr, c.bManual, c.bInitial, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 0), c.dwFirst);
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 1), c.dwSecond);
        EXPECT_TRUE(VirtualAudioSystem().ResetEvent(h));
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(VirtualAudioSystem().SetEvent(h));
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(VirtualAudioSystem().CloseHandle(h));
        // The handle is used after closing on purpose: the wait must fail at once instead of
        // timing out.
        EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(VirtualAudioSystem().SetEvent(h));
    }
    EXPECT_EQ(VirtualAudioSystem().CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The fault's result becomes the last error, here 8 for ERROR_NOT_ENOUGH_MEMORY, and the call
    // returns null.
    Load(R"(<virtual-hardware><fault call="CreateEventW" result="8"/></virtual-hardware>)");
    EXPECT_EQ(VirtualAudioSystem().CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(KernelCallsTest, MultimediaClass)
{
    DWORD dwTask = 0;
    HANDLE h = VirtualAudioSystem().AvSetMmThreadCharacteristicsW(L"Pro Audio", &dwTask);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dwTask, 0u);
    EXPECT_TRUE(VirtualAudioSystem().AvSetMmThreadPriority(h, AVRT_PRIORITY_HIGH));
    // The highest defined priority is 2, so 3 is just out of range.
    EXPECT_FALSE(VirtualAudioSystem().AvSetMmThreadPriority(h, static_cast<AVRT_PRIORITY>(3)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(VirtualAudioSystem().AvRevertMmThreadCharacteristics(h));
    EXPECT_FALSE(VirtualAudioSystem().AvRevertMmThreadCharacteristics(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(VirtualAudioSystem().AvSetMmThreadCharacteristicsW(L"Studio", &dwTask), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);

    // The fault is named without the final W and still applies to the W call.
    Load(
        R"(<virtual-hardware><fault call="AvSetMmThreadCharacteristics" result="1060"/></virtual-hardware>)");
    EXPECT_EQ(VirtualAudioSystem().AvSetMmThreadCharacteristicsW(L"Pro Audio", &dwTask), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

class KernelCallsThreadTest : public clVirtualHwFixture
{
};

TEST_F(KernelCallsThreadTest, SetEventWakesAWaiterOnAnotherThread)
{
    HANDLE h = VirtualAudioSystem().CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD dwResult = WAIT_FAILED;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread Waiter([&] { dwResult = VirtualAudioSystem().WaitForSingleObject(h, 5000); });
    // Gives the waiter time to block. If it comes later, the event stays signalled until its wait,
    // so the test passes either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(VirtualAudioSystem().SetEvent(h));
    // Joining first makes it valid to read dwResult, which the other thread writes.
    Waiter.join();
    EXPECT_EQ(dwResult, WAIT_OBJECT_0);
    // Below the 5000 ms timeout, so the wait ended by the signal.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(VirtualAudioSystem().WaitForSingleObject(h, 0), WAIT_TIMEOUT); // the wake-up took the signal
    VirtualAudioSystem().CloseHandle(h);
}
} // namespace
