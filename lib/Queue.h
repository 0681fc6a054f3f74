// Fixed-capacity rings of elements, filled and emptied in blocks: clQueue<T> for one thread,
// clSyncQueue<T> for one producer thread and one consumer thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "lib/AlignedAlloc.h"
#include "lib/Exception.h"
#include "lib/Sync.h"

// Results of the device-side operations of clSyncQueue.
enum clQueueStatus : int
{
    QUEUE_DONE = 0,
    QUEUE_UNDERRUN = 1, // pull found too few elements while running
    QUEUE_OVERRUN = 2,  // push found too little room while running
    QUEUE_STOPPED = 3
};

template <class T> class clQueue
{
public:
    // Free room at the push position: the first piece runs to the end of the buffer, the second (when
    // the room wraps) starts at its beginning.
    struct stPieces
    {
        T* pFirst = nullptr;
        size_t sizeFirst = 0;
        T* pRest = nullptr;
        size_t sizeRest = 0;
    };

    clQueue() = default;
    clQueue(const clQueue&) = delete;
    clQueue& operator=(const clQueue&) = delete;
    virtual ~clQueue() { ReleaseStorage(); }

    // Uses pBuf (not owned) with room for sizeElements.
    virtual void SetBuffer(T* pBuf, size_t sizeElements)
    {
        ReleaseStorage();
        pBuffer = pBuf;
        sizeQueue = pBuf != nullptr ? sizeElements : 0;
        ResetPositions();
    }
    // Room for two blocks of the larger size.
    virtual void ReserveFor(size_t sizeA, size_t sizeB) { Resize(2 * std::max(sizeA, sizeB)); }
    virtual void Resize(size_t sizeElements) { Resize(sizeElements, clAlignedAlloc::DefaultAlign); }
    // A new buffer only when the capacity changes; the queue is empty afterwards in any case.
    virtual void Resize(size_t sizeElements, size_t sizeAlign)
    {
        if (sizeElements != sizeQueue)
        {
            ReleaseStorage();
            pBuffer = nullptr;
            sizeQueue = 0;
            if (sizeElements != 0)
            {
                try
                {
                    auto pNew = std::make_unique<clAlignedAlloc>();
                    // A count beyond the byte range becomes negative, which the block refuses.
                    int64_t lBytes = sizeElements > static_cast<size_t>(INT64_MAX) / sizeof(T)
                                         ? -1
                                         : static_cast<int64_t>(sizeElements * sizeof(T));
                    pBuffer = static_cast<T*>(pNew->SetSize(lBytes, sizeAlign));
                    pOwner = std::move(pNew);
                    sizeQueue = sizeElements;
                }
                catch (const std::exception& e)
                {
                    pBuffer = nullptr;
                    throw clXQueue(std::string("clQueue<>::Resize(): ") + e.what());
                }
            }
        }
        ResetPositions();
    }
    // The contents do not survive a move, so the queue is then emptied. A buffer given by SetBuffer
    // cannot be moved (false); without a buffer there is nothing to move (true).
    virtual bool UseLargePages(bool bEnable)
    {
        if (!pOwner)
            return pBuffer == nullptr;
        bool bMoved = pOwner->UseLargePages(bEnable);
        pBuffer = static_cast<T*>(pOwner->GetBuffer());
        if (bMoved)
            ResetPositions();
        return bMoved;
    }
    virtual void Clear() { ResetPositions(); }
    // Makes the queue full of Value. The value is a count that removals play out before the next
    // pushed element, not a rewrite of the buffer: a producer may be writing its reserved room
    // outside the lock, and the positions stay where that room was found.
    virtual void Fill(const T& Value)
    {
        if (!pOwner)
            return;
        sizePullPos = sizePushPos;
        SilenceValue = Value;
        sizeSilence = sizeQueue;
        sizeCount.store(sizeQueue);
    }
    virtual size_t GetSize() const { return sizeQueue; }
    // May be read without the lock of a clSyncQueue.
    virtual size_t GetCount() const { return sizeCount.load(); }
    virtual void Release() { ReleaseStorage(); }
    virtual void LockMemory()
    {
        if (pOwner)
            pOwner->LockPages();
    }

    // Inserts all sizeCountIn elements or none (false when there is not enough room).
    virtual bool TryPush(const T* pSrc, size_t sizeCountIn)
    {
        stPieces Room;
        if (!FindRoom(sizeCountIn, Room))
            return false;
        std::copy_n(pSrc, Room.sizeFirst, Room.pFirst);
        std::copy_n(pSrc + Room.sizeFirst, Room.sizeRest, Room.pRest);
        Advance(sizeCountIn);
        return true;
    }
    virtual bool TryPush(const T& Value)
    {
        if (sizeQueue == 0)
            throw clXQueue("clQueue<>::TryPush(): sizeQueue == 0");
        if (sizeCount.load() >= sizeQueue)
            return false;
        pBuffer[sizePushPos] = Value;
        sizePushPos = (sizePushPos + 1) % sizeQueue;
        sizeCount.fetch_add(1);
        return true;
    }
    // Removes sizeCountOut elements in order of arrival, or none (false when too few are stored).
    virtual bool TryPull(T* pDest, size_t sizeCountOut)
    {
        if (sizeCountOut > sizeQueue)
            throw clXQueue("clQueue<>::TryPull(): sizeCount > sizeQueue");
        if (sizeCountOut == 0)
            return true;
        if (sizeCount.load() < sizeCountOut)
            return false;
        size_t sizeFirst = std::min<size_t>(sizeCountOut, sizeQueue - sizePullPos);
        size_t sizeRest = sizeCountOut - sizeFirst;
        if (sizeRest > 0)
        {
            if ((sizePullPos + sizeFirst) % sizeQueue != 0)
                throw clXQueue("clQueue<>::TryPull(): sizePullPos != 0");
            if (sizeRest > sizePushPos)
                throw clXQueue("clQueue<>::TryPull(): sizeCount > sizeTail");
        }
        CopyOut(pDest, sizeFirst);
        sizePullPos = (sizePullPos + sizeFirst) % sizeQueue;
        sizeCount.fetch_sub(sizeFirst);
        if (sizeRest == 0)
            return true;
        CopyOut(pDest + sizeFirst, sizeRest);
        sizePullPos = sizeRest;
        sizeCount.fetch_sub(sizeRest);
        return true;
    }
    virtual bool TryPull(T& Dest)
    {
        if (sizeQueue == 0)
            throw clXQueue("clQueue<>::TryPull(): sizeQueue == 0");
        if (sizeCount.load() == 0)
            return false;
        CopyOut(&Dest, 1);
        sizePullPos = (sizePullPos + 1) % sizeQueue;
        sizeCount.fetch_sub(1);
        return true;
    }

protected:
    // The room for sizeCountIn elements at the push position (false when there is not enough);
    // nothing is inserted until Advance.
    bool FindRoom(size_t sizeCountIn, stPieces& Room) const
    {
        if (sizeCountIn > sizeQueue)
            throw clXQueue("clQueue<>::TryPush(): sizeCount > sizeQueue");
        Room = stPieces{};
        if (sizeCountIn == 0)
            return true;
        if (sizeQueue - sizeCount.load() < sizeCountIn)
            return false;
        const size_t sizeFirst = std::min<size_t>(sizeCountIn, sizeQueue - sizePushPos);
        const size_t sizeRest = sizeCountIn - sizeFirst;
        // The ring's invariants make these impossible; checked before anything is written.
        if (sizeRest > 0)
        {
            if ((sizePushPos + sizeFirst) % sizeQueue != 0)
                throw clXQueue("clQueue<>::TryPush(): sizePushPos != 0");
            if (sizeRest > sizePullPos)
                throw clXQueue("clQueue<>::TryPush(): sizeCount > sizeHead");
        }
        Room = stPieces{pBuffer + sizePushPos, sizeFirst, pBuffer, sizeRest};
        return true;
    }
    // Inserts the sizeCountIn elements written into the room FindRoom gave.
    void Advance(size_t sizeCountIn)
    {
        if (sizeCountIn == 0)
            return;
        sizePushPos = (sizePushPos + sizeCountIn) % sizeQueue;
        sizeCount.fetch_add(sizeCountIn);
    }
    // sizeOut elements from the pull position, the pending silence first.
    void CopyOut(T* pDest, size_t sizeOut)
    {
        const size_t sizeQuiet = std::min<uint64_t>(sizeSilence, sizeOut);
        std::fill_n(pDest, sizeQuiet, SilenceValue);
        std::copy_n(pBuffer + sizePullPos + sizeQuiet, sizeOut - sizeQuiet, pDest + sizeQuiet);
        sizeSilence -= sizeQuiet;
    }
    // Not virtual: the storage operations of a locking subclass call it with the lock held.
    void ReleaseStorage()
    {
        if (!pOwner)
            return;
        sizeQueue = 0;
        pOwner.reset();
        pBuffer = nullptr;
        ResetPositions();
    }
    void ResetPositions()
    {
        sizePushPos = 0;
        sizePullPos = 0;
        sizeSilence = 0;
        sizeCount.store(0);
    }

    uint64_t sizeQueue = 0;
    uint64_t sizePushPos = 0;
    uint64_t sizePullPos = 0;
    std::atomic<uint64_t> sizeCount = 0;
    // The first sizeSilence elements from the pull position are SilenceValue, whatever the buffer holds.
    uint64_t sizeSilence = 0;
    T SilenceValue{};
    std::unique_ptr<clAlignedAlloc> pOwner;
    T* pBuffer = nullptr;
};

// One producer and one consumer. Every operation below takes the queue's mutex, also those that
// change or move the storage; the hooks and IsReady run with it held. GetSize and GetCount read
// without it. A time-out is a deadline for the whole operation. A waiting producer is woken only once
// its block fits, a waiting consumer only once its block is there: device periods are far smaller
// than network blocks, and every futile wake-up costs both threads a context switch.
template <class T> class clSyncQueue : public clQueue<T>
{
public:
    using typename clQueue<T>::stPieces;
    explicit clSyncQueue(bool bStartRunning = false) : bRunning(bStartRunning) {}

    virtual void SetBuffer(T* pBuf, size_t sizeElements) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        clQueue<T>::SetBuffer(pBuf, sizeElements);
    }
    // The one-argument form and ReserveFor end here.
    using clQueue<T>::Resize;
    virtual void Resize(size_t sizeElements, size_t sizeAlign) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        clQueue<T>::Resize(sizeElements, sizeAlign);
    }
    virtual bool UseLargePages(bool bEnable) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return clQueue<T>::UseLargePages(bEnable);
    }
    virtual void Release() override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        clQueue<T>::Release();
    }
    virtual void LockMemory() override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        clQueue<T>::LockMemory();
    }
    virtual bool TryPull(T* pDest, size_t sizeCountOut) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return RemoveOrNotify([&] { return clQueue<T>::TryPull(pDest, sizeCountOut); });
    }
    virtual bool TryPull(T& Dest) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return RemoveOrNotify([&] { return clQueue<T>::TryPull(Dest); });
    }

    virtual void Clear() override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        ClearUnlocked();
    }
    virtual void Fill(const T& Value) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        clQueue<T>::Fill(Value);
        DataCond.Signal();
    }
    // Inserts only while running.
    virtual bool TryPush(const T* pSrc, size_t sizeCountIn) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return InsertOrNotify([&] { return bRunning.load() && clQueue<T>::TryPush(pSrc, sizeCountIn); },
                              true);
    }
    virtual bool TryPush(const T& Value) override
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return InsertOrNotify([&] { return bRunning.load() && clQueue<T>::TryPush(Value); }, true);
    }

    // For a producer that writes the queue's memory itself, outside the lock (a socket receive
    // straight into the queue). Each Reserve form waits as the matching push does until
    // sizeCountIn elements fit, and gives their room; nothing is inserted until CommitWrite, and
    // only the producer touches that room in between.
    bool TryReserveWrite(size_t sizeCountIn, stPieces& Room)
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        return InsertOrNotify([&] { return bRunning.load() && this->FindRoom(sizeCountIn, Room); }, false);
    }
    bool ReserveWrite(size_t sizeCountIn, uint32_t uTimeoutMs, stPieces& Room)
    {
        return PushLoop([&] { return this->FindRoom(sizeCountIn, Room); }, sizeCountIn, uTimeoutMs, false);
    }
    bool ReserveWriteWhenHungry(size_t sizeCountIn, uint32_t uTimeoutMs, stPieces& Room)
    {
        return HungryLoop([&] { return this->FindRoom(sizeCountIn, Room); }, sizeCountIn, uTimeoutMs, false);
    }
    // Inserts the sizeCountIn elements written into Room. An underrun meanwhile may have filled the
    // queue with silence (a count: the written room is untouched), so this waits, as Push does,
    // until they fit again. bLowDelay: the insert uses up a hungry report as PushWhenHungry's does.
    bool CommitWrite(const stPieces& Room, size_t sizeCountIn, uint32_t uTimeoutMs, bool bLowDelay)
    {
        auto fnInsert = [&]
        {
            stPieces Now;
            if (!this->FindRoom(sizeCountIn, Now))
                return false;
            if (Now.pFirst != Room.pFirst || Now.sizeFirst != Room.sizeFirst)
                throw clXQueue("clSyncQueue::CommitWrite(): the queue was emptied or moved under the write");
            this->Advance(sizeCountIn);
            if (bLowDelay)
                UseUpHunger();
            return true;
        };
        return PushLoop(fnInsert, sizeCountIn, uTimeoutMs, true);
    }

    // The caller holds the mutex (GetMutex).
    virtual void ClearUnlocked()
    {
        clQueue<T>::Clear();
        SpaceCond.Signal();
    }
    // Called when an insert finds no room.
    virtual void OnFull() {}
    // Called when a removal finds too few elements.
    virtual void OnEmpty() {}
    // Removals are attempted only while this is true.
    virtual bool IsReady() { return true; }
    // Stopping wakes every waiting producer and consumer. Not for use from the hooks (the mutex is
    // taken so that no waiter can miss the wake-up).
    virtual bool SetRunning(bool bNewRunning)
    {
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        bool bOld = bRunning.exchange(bNewRunning);
        if (!bNewRunning)
        {
            SpaceCond.Broadcast();
            DataCond.Broadcast();
        }
        return bOld;
    }
    virtual bool IsRunning() const { return bRunning.load(); }

    // Blocking inserts: false when the queue is stopped or the time-out passes without room.
    virtual bool Push(const T* pSrc, size_t sizeCountIn, uint32_t uTimeoutMs)
    {
        return PushLoop([&] { return clQueue<T>::TryPush(pSrc, sizeCountIn); }, sizeCountIn, uTimeoutMs,
                        true);
    }
    virtual bool Push(const T* pSrc, size_t sizeCountIn)
    {
        return PushLoop([&] { return clQueue<T>::TryPush(pSrc, sizeCountIn); }, sizeCountIn, std::nullopt,
                        true);
    }
    virtual bool Push(const T& Value, uint32_t uTimeoutMs)
    {
        return PushLoop([&] { return clQueue<T>::TryPush(Value); }, 1, uTimeoutMs, true);
    }
    virtual bool Push(const T& Value)
    {
        return PushLoop([&] { return clQueue<T>::TryPush(Value); }, 1, std::nullopt, true);
    }
    // Low-delay insert: only once the device side has reported that it is hungry.
    virtual bool PushWhenHungry(const T* pSrc, size_t sizeCountIn, uint32_t uTimeoutMs)
    {
        return HungryLoop([&] { return clQueue<T>::TryPush(pSrc, sizeCountIn); }, sizeCountIn, uTimeoutMs,
                          true);
    }

    // Blocking removals. A stopped queue is still drained: false once too few elements remain, or
    // when the time-out passes.
    virtual bool Pull(T* pDest, size_t sizeCountOut, uint32_t uTimeoutMs)
    {
        return PullLoop([&] { return clQueue<T>::TryPull(pDest, sizeCountOut); }, sizeCountOut, uTimeoutMs);
    }
    virtual bool Pull(T* pDest, size_t sizeCountOut)
    {
        return PullLoop([&] { return clQueue<T>::TryPull(pDest, sizeCountOut); }, sizeCountOut, std::nullopt);
    }
    virtual bool Pull(T& Dest, uint32_t uTimeoutMs)
    {
        return PullLoop([&] { return clQueue<T>::TryPull(Dest); }, 1, uTimeoutMs);
    }
    virtual bool Pull(T& Dest)
    {
        return PullLoop([&] { return clQueue<T>::TryPull(Dest); }, 1, std::nullopt);
    }
    // As Pull, but a stopped queue gives what it still holds, up to sizeCountOut. Returns the number
    // removed: 0 on time-out or when stopped and empty.
    virtual size_t PullSome(T* pDest, size_t sizeCountOut, uint32_t uTimeoutMs)
    {
        return PullSomeLoop(pDest, sizeCountOut, uTimeoutMs);
    }
    virtual size_t PullSome(T* pDest, size_t sizeCountOut)
    {
        return PullSomeLoop(pDest, sizeCountOut, std::nullopt);
    }

    // Device side: never waits for the other side. Results are clQueueStatus values.
    virtual int DevicePull(T* pDest, size_t sizeCountOut, bool bLowDelay)
    {
        return DevicePullOne([&] { return clQueue<T>::TryPull(pDest, sizeCountOut); }, sizeCountOut,
                             bLowDelay);
    }
    virtual int DevicePull(T& Dest, bool bLowDelay)
    {
        return DevicePullOne([&] { return clQueue<T>::TryPull(Dest); }, 1, bLowDelay);
    }
    // As the block DevicePull, but an underrun while running still takes what the queue holds, so
    // that the end of a stream is played. sizeTaken: the elements removed; sizeSilent: how many of
    // them, from the first on, were the silence of a Fill rather than pushed elements. pRefill (may
    // be null): an underrun outside low delay fills the queue with it under the same lock; filled
    // later, it would skip what a producer woken by this pull inserted.
    int DevicePullSome(T* pDest, size_t sizeCountOut, bool bLowDelay, size_t& sizeTaken, size_t& sizeSilent,
                       const T* pRefill)
    {
        stWakes Wakes;
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        const uint64_t sizeSilenceBefore = this->sizeSilence;
        sizeTaken = 0;
        const int iStatus = DevicePullLocked([&] { return clQueue<T>::TryPull(pDest, sizeCountOut); },
                                             sizeCountOut, bLowDelay, Wakes);
        if (iStatus == QUEUE_DONE)
            sizeTaken = sizeCountOut;
        else if (iStatus == QUEUE_UNDERRUN && IsReady())
        {
            const size_t sizeHeld = std::min<size_t>(this->sizeCount.load(), sizeCountOut);
            if (sizeHeld > 0 && clQueue<T>::TryPull(pDest, sizeHeld))
            {
                sizeTaken = sizeHeld;
                Wakes.bSpace = true;
            }
        }
        sizeSilent = static_cast<size_t>(sizeSilenceBefore - this->sizeSilence);
        if (iStatus == QUEUE_UNDERRUN && !bLowDelay && pRefill != nullptr)
        {
            clQueue<T>::Fill(*pRefill);
            Wakes.bData = true;
        }
        Guard.Unlock();
        Send(Wakes);
        return iStatus;
    }
    // Inserts whether running or not; fails only for want of room.
    virtual int DevicePush(const T* pSrc, size_t sizeCountIn)
    {
        return DevicePushOne([&] { return clQueue<T>::TryPush(pSrc, sizeCountIn); });
    }
    virtual int DevicePush(const T& Value)
    {
        return DevicePushOne([&] { return clQueue<T>::TryPush(Value); });
    }

    // For callers that hold the lock across several steps (ClearUnlocked).
    clMutex& GetMutex() { return Mutex; }
    bool IsHungry() const { return bHungry.load(); }

private:
    template <class F> bool RemoveOrNotify(F&& fnRemove)
    {
        if (IsReady() && fnRemove())
        {
            SpaceCond.Signal();
            return true;
        }
        OnEmpty();
        return false;
    }

    template <class F> bool InsertOrNotify(F&& fnInsert, bool bInserts)
    {
        if (fnInsert())
        {
            if (bInserts)
                SignalData();
            return true;
        }
        OnFull();
        return false;
    }

    // A time-out's deadline, read from the clock when the first wait begins: a transfer that
    // succeeds at once reads no clock at all.
    class clDeadline
    {
    public:
        explicit clDeadline(std::optional<uint32_t> uMs) : uTimeoutMs(uMs) {}
        bool IsUnlimited() const { return !uTimeoutMs; }
        std::chrono::steady_clock::time_point Get()
        {
            if (!bRead)
            {
                When = std::chrono::steady_clock::now() + std::chrono::milliseconds(uTimeoutMs.value_or(0));
                bRead = true;
            }
            return When;
        }

    private:
        std::optional<uint32_t> uTimeoutMs;
        bool bRead = false;
        std::chrono::steady_clock::time_point When{};
    };

    // The space a waiting producer needs has come free; the block a waiting consumer needs is there.
    bool SpaceWanted() const { return this->sizeQueue - this->sizeCount.load() >= sizeSpaceWanted; }
    bool DataWanted() const { return this->sizeCount.load() >= sizeDataWanted; }
    void SignalSpace()
    {
        if (SpaceWanted())
            SpaceCond.Signal();
    }
    void SignalData()
    {
        if (DataWanted())
            DataCond.Signal();
    }

    // Waits on Cond with the mutex held: false once the deadline has passed (the caller tries once
    // more after a wake-up, whatever woke it). Without a deadline a failed wait is reported as
    // pszUnlimitedError.
    bool WaitOn(clCondition& Cond, clDeadline& When, const char* pszUnlimitedError)
    {
        if (!When.IsUnlimited())
        {
            const auto End = When.Get();
            const auto Now = std::chrono::steady_clock::now();
            if (Now >= End)
                return false;
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(End - Now).count();
            Cond.Wait(Mutex, static_cast<uint32_t>(std::min<int64_t>(Left, UINT32_MAX - 1)));
            return true;
        }
        try
        {
            return Cond.Wait(Mutex);
        }
        catch (const clWinException&)
        {
            throw clXQueue(pszUnlimitedError);
        }
    }

    // PushWhenHungry's loop; bInserts as for PushLoop.
    template <class F> bool HungryLoop(F&& fnInsert, size_t sizeCountIn, uint32_t uTimeoutMs, bool bInserts)
    {
        clDeadline When(uTimeoutMs);
        bool bRetry = false;
        for (;;)
        {
            clSafeMutex Guard(Mutex);
            Guard.Lock();
            if (!bRunning.load())
                return false;
            // After a failed insert wait for room even when hungry, instead of spinning on the lock
            // the device side needs.
            if (bRetry || !bHungry.load())
            {
                sizeSpaceWanted = bRetry ? sizeCountIn : 0;
                const bool bWoken =
                    WaitOn(SpaceCond, When, "clSyncQueue::PushWhenHungry(): !clCondition::Wait()");
                sizeSpaceWanted = 0;
                if (!bWoken)
                    return false;
            }
            if (bRunning.load() && fnInsert())
            {
                if (bInserts)
                {
                    UseUpHunger();
                    SignalData();
                }
                return true;
            }
            OnFull();
            bRetry = true;
        }
    }
    // Hungry means less than one consumer block is queued. Once an insert has made up for that the
    // report is used up; left set, a producer faster than the consumer's period would go on
    // inserting until the next pull and fill the whole queue.
    void UseUpHunger()
    {
        if (this->sizeCount.load() >= sizeHungryBlock)
            bHungry.exchange(false);
    }

    // bInserts: fnInsert inserts (and the data is signalled); otherwise it only finds room.
    template <class F>
    bool PushLoop(F&& fnInsert, size_t sizeCountIn, std::optional<uint32_t> uTimeoutMs, bool bInserts)
    {
        clDeadline When(uTimeoutMs);
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        while (bRunning.load())
        {
            if (fnInsert())
            {
                if (bInserts)
                    SignalData();
                return true;
            }
            OnFull();
            sizeSpaceWanted = sizeCountIn;
            const bool bWoken = WaitOn(SpaceCond, When, "clSyncQueue::Push(): !clCondition::Wait()");
            sizeSpaceWanted = 0;
            if (!bWoken)
                return false;
        }
        return false;
    }

    template <class F> bool PullLoop(F&& fnRemove, size_t sizeCountOut, std::optional<uint32_t> uTimeoutMs)
    {
        clDeadline When(uTimeoutMs);
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        for (;;)
        {
            if (IsReady())
            {
                if (fnRemove())
                {
                    SignalSpace();
                    return true;
                }
                OnEmpty();
            }
            if (!bRunning.load())
                return false;
            sizeDataWanted = sizeCountOut;
            const bool bWoken = WaitOn(DataCond, When, "clSyncQueue::Pull(): !clCondition::Wait()");
            sizeDataWanted = 0;
            if (!bWoken)
                return false;
        }
    }

    size_t PullSomeLoop(T* pDest, size_t sizeCountOut, std::optional<uint32_t> uTimeoutMs)
    {
        clDeadline When(uTimeoutMs);
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        for (;;)
        {
            bool bRun = bRunning.load();
            size_t sizeWant = bRun ? sizeCountOut : std::min<size_t>(sizeCountOut, this->sizeCount.load());
            if (IsReady())
            {
                if (sizeWant == 0 && bRun)
                    return 0;
                if (sizeWant > 0 && clQueue<T>::TryPull(pDest, sizeWant))
                {
                    SignalSpace();
                    return sizeWant;
                }
                OnEmpty();
            }
            if (!bRun)
                return 0;
            sizeDataWanted = sizeCountOut;
            const bool bWoken = WaitOn(DataCond, When, "clSyncQueue::Pull(): !clCondition::Wait()");
            sizeDataWanted = 0;
            if (!bWoken)
                return 0;
        }
    }

    // The device side decides its wake-ups under the lock and sends them once it is released: a thread
    // woken while the lock is still held runs only to block on it, and is woken a second time.
    struct stWakes
    {
        bool bSpace = false;
        bool bData = false;
    };
    void Send(const stWakes& Wakes)
    {
        if (Wakes.bSpace)
            SpaceCond.Signal();
        if (Wakes.bData)
            DataCond.Signal();
    }

    template <class F> int DevicePullOne(F&& fnRemove, size_t sizeCountOut, bool bLowDelay)
    {
        stWakes Wakes;
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        const int iStatus = DevicePullLocked(fnRemove, sizeCountOut, bLowDelay, Wakes);
        Guard.Unlock();
        Send(Wakes);
        return iStatus;
    }

    template <class F> int DevicePullLocked(F&& fnRemove, size_t sizeCountOut, bool bLowDelay, stWakes& Wakes)
    {
        if (bLowDelay)
            sizeHungryBlock = sizeCountOut;
        if (!IsReady())
            return bRunning.load() ? QUEUE_UNDERRUN : QUEUE_STOPPED;
        if (fnRemove())
        {
            if (!bLowDelay)
                Wakes.bSpace = SpaceWanted();
            else if (this->sizeCount.load() >= sizeCountOut)
                bHungry.exchange(false);
            else
            {
                bHungry.exchange(true);
                Wakes.bSpace = true;
            }
            return QUEUE_DONE;
        }
        OnEmpty();
        if (bLowDelay)
        {
            bHungry.exchange(true);
            Wakes.bSpace = true;
        }
        return bRunning.load() ? QUEUE_UNDERRUN : QUEUE_STOPPED;
    }

    template <class F> int DevicePushOne(F&& fnInsert)
    {
        stWakes Wakes;
        clSafeMutex Guard(Mutex);
        Guard.Lock();
        if (fnInsert())
        {
            Wakes.bData = DataWanted();
            Guard.Unlock();
            Send(Wakes);
            return QUEUE_DONE;
        }
        OnFull();
        return bRunning.load() ? QUEUE_OVERRUN : QUEUE_STOPPED;
    }

    std::atomic<bool> bRunning;
    std::atomic<bool> bHungry = false;
    // Elements taken by the last low-delay device pull (under the mutex): what "one consumer block" is.
    size_t sizeHungryBlock = 0;
    // What a waiting producer or consumer needs before a wake-up is worth it (under the mutex; 0 when
    // nobody waits).
    size_t sizeSpaceWanted = 0;
    size_t sizeDataWanted = 0;
    clMutex Mutex;
    clCondition SpaceCond; // elements were removed: producers wait on it
    clCondition DataCond;  // elements were inserted: consumers wait on it
};
