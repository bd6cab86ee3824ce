/*
 * Keeps CAN frames in ring buffers that are nodes of the root FIFO list; the lock of the node's
 * list guards the positions, State and Buffer. Writers append through FifoPut or FifoPutHeld, and
 * readers drain through FifoGet in portions, each under a short hold of the lock. State tells a
 * full ring from an empty one when ReadPos equals WritePos: 0 is empty, FIFO_FULL is full; a put
 * publishes State with release order, so FifoGet and FifoCount can skip the lock when it reads 0.
 * DropCount and ClearCount accumulate frames lost to a full ring and to clears.
 */
#include "core/fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

void FifoRelease(ObjNode *node)
{
    auto *fifo = reinterpret_cast<CanFifo *>(node);
    delete[] fifo->Buffer;
    fifo->Buffer = nullptr;
}

const ObjClass kFifoClass = {FifoRelease};

uint32_t HeldCount(const CanFifo *fifo, uint32_t state)
{
    if (state == 0) return 0;
    if (fifo->ReadPos < fifo->WritePos) return fifo->WritePos - fifo->ReadPos;
    // Otherwise the data wraps past the end: Size 8, ReadPos 6, WritePos 2 gives 2 - 6 + 8 = 4;
    // equal positions with nonzero State give Size.
    return fifo->WritePos - fifo->ReadPos + fifo->Size;
}

// One portion of a read; the caller holds the lock.
uint32_t FifoGetPortion(CanFifo *fifo, CanMsg *dest, uint32_t k)
{
    uint32_t state = fifo->State.load(std::memory_order_relaxed);
    uint32_t n = std::min(k, HeldCount(fifo, state));
    if (n == 0) return 0;
    // Copies up to the ring's end, then from its start: Size 8, ReadPos 6, n 4 copies slots 6-7
    // and 0-1 and leaves ReadPos at 2.
    uint32_t first = std::min(n, fifo->Size - fifo->ReadPos);
    std::memcpy(dest, fifo->Buffer + fifo->ReadPos, first * sizeof(CanMsg));
    std::memcpy(dest + first, fifo->Buffer, (n - first) * sizeof(CanMsg));
    fifo->ReadPos = (fifo->ReadPos + n) % fifo->Size;
    // An emptied ring returns to State 0; otherwise the read made room, so FULL and OVERRUN clear.
    if (fifo->ReadPos == fifo->WritePos)
        fifo->State.store(0, std::memory_order_relaxed);
    else
        fifo->State.store(state & ~(FIFO_FULL | FIFO_OVERRUN), std::memory_order_relaxed);
    return n;
}

CanFifo *FindFifoHeld(ObjList *list, uint32_t index)
{
    ObjNode *node = ObjFindByIndexHeld(list, index);
    if (node == nullptr || node->Kind != OBJ_KIND_FIFO) return nullptr;
    return reinterpret_cast<CanFifo *>(node);
}

// Runs work on the FIFO with the index under the list lock: 0, or -1 when
// there is none.
template <typename Work>
int32_t OnFifo(uint32_t index, Work work)
{
    ObjList *list = ObjRootFifos();
    if (list == nullptr) return -1;
    ObjListGuard hold(list);
    CanFifo *fifo = FindFifoHeld(list, index);
    if (fifo == nullptr) return -1;
    work(fifo);
    return 0;
}

}  // namespace

CanFifo *FifoCreate(uint32_t index, uint32_t size)
{
    ObjList *list = ObjRootFifos();
    if (list == nullptr || size == 0 || size > CAN_FIFO_SIZE_MAX) return nullptr;
    // Allocated and zeroed before the lock is taken, keeping the hold short.
    CanMsg *ring = new (std::nothrow) CanMsg[size]();
    if (ring == nullptr) return nullptr;
    ObjListGuard hold(list);
    ObjNode *node = ObjCreate(list, OBJ_KIND_FIFO, index, nullptr, &kFifoClass, sizeof(CanFifo));
    if (node == nullptr) {
        delete[] ring;
        return nullptr;
    }
    auto *fifo = reinterpret_cast<CanFifo *>(node);
    // The list makes the header; the atomic words of the FIFO's own part
    // begin their lives here.
    new (&fifo->ChannelMask) std::atomic<uint32_t>(0);
    new (&fifo->State) std::atomic<uint32_t>(0);
    new (&fifo->Overrun) std::atomic<int32_t>(0);
    new (&fifo->DropCount) std::atomic<uint32_t>(0);
    new (&fifo->ClearCount) std::atomic<uint32_t>(0);
    fifo->Buffer = ring;
    fifo->Size = size;
    return fifo;
}

int32_t FifoDelete(uint32_t index)
{
    ObjList *list = ObjRootFifos();
    if (list == nullptr) return -1;
    return ObjDeleteByIndex(list, index);
}

int32_t FifoPutHeld(CanFifo *fifo, const CanMsg *frames, int32_t count)
{
    if (fifo == nullptr) return -1;
    if (count <= 0) return 0;
    if (frames == nullptr) return ERR_PARAM;
    uint32_t state = fifo->State.load(std::memory_order_relaxed);
    // A full ring drops the whole batch, marks the overrun, counts the frames and returns -1.
    if (state & FIFO_FULL) {
        fifo->State.store(state | FIFO_OVERRUN, std::memory_order_relaxed);
        fifo->Overrun.store(1, std::memory_order_relaxed);
        fifo->DropCount.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
        return -1;
    }
    uint32_t room = fifo->Size - HeldCount(fifo, state);
    // Only as many frames as fit are stored: Size 8 holding 6 with count 5 stores 2, sets FULL and
    // OVERRUN, adds 3 to DropCount and returns 2.
    uint32_t n = std::min(static_cast<uint32_t>(count), room);
    uint32_t first = std::min(n, fifo->Size - fifo->WritePos);
    std::memcpy(fifo->Buffer + fifo->WritePos, frames, first * sizeof(CanMsg));
    std::memcpy(fifo->Buffer, frames + first, (n - first) * sizeof(CanMsg));
    fifo->WritePos = (fifo->WritePos + n) % fifo->Size;
    state |= FIFO_DATA;
    // A batch that fills the ring exactly sets FULL without OVERRUN.
    if (fifo->WritePos == fifo->ReadPos) {
        state |= FIFO_FULL;
        if (n < static_cast<uint32_t>(count)) {
            state |= FIFO_OVERRUN;
            fifo->Overrun.store(1, std::memory_order_relaxed);
            fifo->DropCount.fetch_add(static_cast<uint32_t>(count) - n, std::memory_order_relaxed);
        }
    }
    // Release order publishes the copied frames to a reader that sees this State without the lock.
    fifo->State.store(state, std::memory_order_release);
    return static_cast<int32_t>(n);
}

int32_t FifoPut(CanFifo *fifo, const CanMsg *frames, int32_t count)
{
    if (fifo == nullptr) return -1;
    ObjListGuard hold(fifo->Node.List);
    return FifoPutHeld(fifo, frames, count);
}

int32_t FifoGet(CanFifo *fifo, CanMsg *dest, int32_t count)
{
    if (fifo == nullptr) return -1;
    if (count <= 0) return 0;
    if (dest == nullptr) return ERR_PARAM;
    uint32_t total = 0;
    uint32_t wanted = static_cast<uint32_t>(count);
    while (total < wanted) {
        // Each portion of at most FIFO_READ_PORTION frames takes its own hold, so writers can run
        // between portions.
        uint32_t k = std::min<uint32_t>(wanted - total, FIFO_READ_PORTION);
        // Read without the lock; acquire pairs with the put's release store.
        if (fifo->State.load(std::memory_order_acquire) == 0) break;
        uint32_t n;
        {
            ObjListGuard hold(fifo->Node.List);
            n = FifoGetPortion(fifo, dest + total, k);
        }
        total += n;
        // A short portion means the ring emptied.
        if (n < k) break;
    }
    return static_cast<int32_t>(total);
}

int32_t FifoCount(CanFifo *fifo)
{
    if (fifo == nullptr) return 0;
    if (fifo->State.load(std::memory_order_acquire) == 0) return 0;
    ObjListGuard hold(fifo->Node.List);
    return static_cast<int32_t>(HeldCount(fifo, fifo->State.load(std::memory_order_relaxed)));
}

int32_t FifoClear(CanFifo *fifo)
{
    if (fifo == nullptr) return 0;
    ObjListGuard hold(fifo->Node.List);
    uint32_t held = HeldCount(fifo, fifo->State.load(std::memory_order_relaxed));
    // Frames discarded here count in ClearCount; DropCount stays and both positions restart at
    // slot 0.
    fifo->ClearCount.fetch_add(held, std::memory_order_relaxed);
    fifo->ReadPos = 0;
    fifo->WritePos = 0;
    fifo->State.store(0, std::memory_order_relaxed);
    fifo->Overrun.store(0, std::memory_order_relaxed);
    return 0;
}

int32_t FifoGetByIndex(uint32_t index, CanMsg *dest, int32_t count)
{
    ObjList *list = ObjRootFifos();
    if (list == nullptr) return 0;
    // A missing FIFO reads as 0 frames, not -1 as in OnFifo.
    ObjListGuard hold(list);
    CanFifo *fifo = FindFifoHeld(list, index);
    return fifo == nullptr ? 0 : FifoGet(fifo, dest, count);
}

int32_t FifoClearByIndex(uint32_t index)
{
    ObjList *list = ObjRootFifos();
    if (list == nullptr) return 0;
    ObjListGuard hold(list);
    // FifoClear returns 0 on null, so an unknown index also reports 0.
    FifoClear(FindFifoHeld(list, index));
    return 0;
}

int32_t FifoResetOverrun(uint32_t index)
{
    // Clears only the Overrun word; the OVERRUN bit in State clears at the next read or clear.
    return OnFifo(index, [](CanFifo *fifo) { fifo->Overrun.store(0, std::memory_order_relaxed); });
}

int32_t FifoRecordDrops(uint32_t index, uint32_t frames)
{
    return OnFifo(index, [&](CanFifo *fifo) { fifo->DropCount.fetch_add(frames, std::memory_order_relaxed); });
}

int32_t FifoLossCounts(uint32_t index, uint32_t *dropped, uint32_t *cleared)
{
    return OnFifo(index, [&](CanFifo *fifo) {
        if (dropped != nullptr) *dropped = fifo->DropCount.load(std::memory_order_relaxed);
        if (cleared != nullptr) *cleared = fifo->ClearCount.load(std::memory_order_relaxed);
    });
}

void FifoSetChannelMask(CanFifo *fifo, uint32_t mask)
{
    if (fifo != nullptr) fifo->ChannelMask.store(mask, std::memory_order_relaxed);
}

int32_t FifoChangeChannelMask(uint32_t index, uint32_t setBits, uint32_t clearBits)
{
    return OnFifo(index, [&](CanFifo *fifo) {
        // Set bits apply first, so a bit in both masks ends cleared: set 0x3 with clear 0x2 leaves
        // bit 0 set and bit 1 clear.
        fifo->ChannelMask.fetch_or(setBits, std::memory_order_relaxed);
        fifo->ChannelMask.fetch_and(~clearBits, std::memory_order_relaxed);
    });
}
