// The device's side of sending: the window of frames in flight and the bus
// pacing (txwindow.h) applied to a running device, the answers the adapter
// gives to frame lines, the per-device counts of frames taken, refused and
// lost, and the drain that lets every queued frame out before the channel
// closes or the transport goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "slcan/txwindow.h"
#include "zepslcan.h"

struct SlcanDevice;

struct SlcanTx {
    SlcanTxWindow Window;  // the main thread's own
    bool Configured = false;  // Window holds the settings of this channel start
    bool RefusedNow = false;  // a refusal came that the status does not show yet
    bool Refusing = false;    // refusals since the last taken frame (logged once)
    bool QueueFull = false;   // the adapter's queue was full since the last taken frame (logged once)
    // A command line waits for its answer: a BEL while no frame line is in
    // flight is that command's, never a frame's.
    bool CommandOutstanding = false;
    // Frames the adapter took (acknowledged, or written whole to an adapter
    // that does not answer frames), refused with BEL, and written but never
    // answered (lost). Read by other threads; written by the main thread.
    std::atomic<uint64_t> Sent{0};
    std::atomic<uint64_t> Refused{0};
    std::atomic<uint64_t> Unanswered{0};
    // Frame lines written again after the adapter's queue was full (counted
    // as the write is tried, so that every line written or lost in a failed
    // write is one frame's first line or one of these).
    std::atomic<uint64_t> Retried{0};
    uint64_t Shown[4] = {};  // the counts as the device variables last showed them
};

// Writes what the window and the bus pacing allow, in one write: frames to
// write again first, then (with fromFifo) frames from the transmit FIFO.
// 0, or -1 when the write failed and the transport was closed.
int32_t SlcanTransmitStep(SlcanDevice *device, bool fromFifo = true);
// The window's record of frames just written whole (by SlcanWriteFrames);
// since[i] is when a frame written again was first refused, else 0.
void SlcanTxWritten(SlcanDevice *device, const CanMsg *msgs, const int64_t *since, int32_t count);
// After a receive step: gives up overdue answers, shows refusals in the
// status and the counts in the device variables. Returns the milliseconds
// after which the transmit side wants the loop back (0: at once;
// UINT32_MAX: it waits for nothing).
uint32_t SlcanTxSettle(SlcanDevice *device);
// The receive step's report of an answer line (z/Z, or BEL when refused).
// True when it answered a frame line (a BEL then is no command's refusal).
bool SlcanTxAnswer(void *device, bool refused);
// The link is gone: frames in flight are counted as lost.
void SlcanTxLinkLost(SlcanDevice *device);
// The write of `frames` frames taken from the FIFO failed and the link is
// gone: they are counted as lost, with those in flight.
void SlcanTxWriteFailed(SlcanDevice *device, uint32_t frames);
// Before the channel closes or the transport goes: waits, at most
// TxDrainTimeout ms, until every frame line already written is answered (and
// those refused for a full queue are written again and answered), then for
// the adapter's own queue to reach the bus. What is still in flight then is
// counted as lost; frames still in the transmit FIFO stay there for the next
// start, which learns the adapter's answers afresh.
void SlcanTxDrain(SlcanDevice *device);
