// Message FIFOs: fixed rings of CanMsg records that carry received frames
// from the device threads to the application and frames to send the other
// way. A full FIFO keeps its oldest frames and drops new ones, recording an
// overrun. Every FIFO lives in the root's FIFO list and is guarded by that
// list's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/objlist.h"
#include "zepslcan.h"

constexpr uint32_t FIFO_DATA = 0x1;     // the ring holds at least one frame
constexpr uint32_t FIFO_FULL = 0x2;     // the ring holds Size frames
constexpr uint32_t FIFO_OVERRUN = 0x4;  // frames were dropped since the last read

// Frames handed over per hold of the list lock while reading.
constexpr int32_t FIFO_READ_PORTION = 25;

struct CanFifo {
    ObjNode Node;
    // Channels whose received frames this FIFO takes (ChannelMaskOf bits).
    // Changed by the API without the list lock, read by the routing walk.
    std::atomic<uint32_t> ChannelMask;
    CanMsg *Buffer;  // Size records, owned
    uint32_t Size;
    uint32_t ReadPos;
    uint32_t WritePos;
    // FIFO_* bits. Written under the lock; read once without it so that an
    // empty FIFO answers without touching the lock.
    std::atomic<uint32_t> State;
    // Set whenever frames are dropped; cleared only by FifoResetOverrun and
    // FifoClear.
    std::atomic<int32_t> Overrun;
    // Running totals, written under the lock, never reset: frames lost
    // without being delivered (refused for lack of room, or taken to be
    // sent and never written), and frames thrown away by clears. With them
    // every frame that entered or was offered to the FIFO can be accounted
    // for, not only the fact that some were lost.
    std::atomic<uint32_t> DropCount;
    std::atomic<uint32_t> ClearCount;
};

// Creates an empty FIFO of size frames under the FIFO list lock; channel
// mask 0. Null when the index is taken, size is 0 or above
// CAN_FIFO_SIZE_MAX, there is no root, or memory runs out.
CanFifo *FifoCreate(uint32_t index, uint32_t size);
// 0, or -1 when no FIFO has the index.
int32_t FifoDelete(uint32_t index);

// Stores up to count frames; the number stored, -1 when the FIFO was full
// already (nothing stored, overrun recorded) or there is no FIFO, 0 for
// count <= 0, ERR_PARAM for a missing buffer.
int32_t FifoPut(CanFifo *fifo, const CanMsg *frames, int32_t count);
int32_t FifoPutHeld(CanFifo *fifo, const CanMsg *frames, int32_t count);
// Takes up to count frames, oldest first, in portions of FIFO_READ_PORTION
// under separate holds of the lock. The number taken; -1 without FIFO,
// ERR_PARAM without dest.
int32_t FifoGet(CanFifo *fifo, CanMsg *dest, int32_t count);
// Frames held.
int32_t FifoCount(CanFifo *fifo);
// Empties the ring and forgets the overrun. 0.
int32_t FifoClear(CanFifo *fifo);

// Index-addressed forms on the root's FIFO list. Each holds the list lock
// from the lookup to the end of the use, so a FIFO deleted by another
// thread meanwhile is never touched.
int32_t FifoGetByIndex(uint32_t index, CanMsg *dest, int32_t count);  // 0 if absent
int32_t FifoClearByIndex(uint32_t index);                             // 0 always
int32_t FifoResetOverrun(uint32_t index);                             // 0; -1 if absent
// Adds frames to the drop count of the FIFO with the index: frames it had
// handed out that never reached their destination. 0; -1 if absent.
int32_t FifoRecordDrops(uint32_t index, uint32_t frames);
// The two running totals of the FIFO with the index. 0; -1 if absent.
int32_t FifoLossCounts(uint32_t index, uint32_t *dropped, uint32_t *cleared);

// Channel mask of a FIFO: replace it, or add and remove bits of the FIFO
// with the given index (the API's create and bind calls). -1 if absent.
void FifoSetChannelMask(CanFifo *fifo, uint32_t mask);
int32_t FifoChangeChannelMask(uint32_t index, uint32_t setBits, uint32_t clearBits);

static_assert(std::is_standard_layout_v<CanFifo>, "a CanFifo is reached through its ObjNode");
