#include "slcan/txwindow.h"

#include <algorithm>

namespace {

// Bits of a frame without data, stuffing apart: start, arbitration, control,
// CRC, acknowledgement, end of frame and the gap to the next frame.
constexpr uint32_t kStdFrameBits = 47;
constexpr uint32_t kExtFrameBits = 67;
// The bits that stuffing may lengthen (one stuff bit in four at most).
constexpr uint32_t kStdStuffable = 34;
constexpr uint32_t kExtStuffable = 54;
constexpr uint32_t kStuffRatio = 4;
constexpr uint32_t kMaxDataBytes = 8;
// The model drains 1 % slower than the bus, so that the adapter's queue,
// which starts each frame a little later than the model, is never fuller.
constexpr int64_t kMarginPerMille = 10;
constexpr int64_t kUsPerSecond = 1000000;
// An adapter that does not answer takes a frame some time after the write
// (the link's transit, its own reaction): a frame written to its empty queue
// is modelled as starting this much later, and the model keeps one frame of
// room in two for what jitter remains (the adapter never says). An answering adapter needs neither:
// its answer bounds when it took the frame.
constexpr int64_t kAdapterStartUs = 250;
constexpr uint32_t kSlackPerFrames = 2;
// The queue model wakes the writer when a quarter of the window has room.
constexpr uint32_t kBatchPerWindow = 4;
// A refused frame halves the window; this many taken frames in a row per
// frame of window earn one frame back.
constexpr uint32_t kRegrowPerFrame = 4;
// A frame refused for a full queue goes again after one frame time on the
// bus, at least this long after the refusal.
constexpr int64_t kRetryMinUs = 200;
// A full queue slows the model by 5 %, down to half the nominal rate; each
// run of this many frames taken without one speeds it up by 0.5 % again.
constexpr uint32_t kRateCutPercent = 5;
constexpr uint32_t kRateFloorPerMille = 500;
constexpr uint32_t kRateRegainRun = 256;
constexpr uint32_t kRateRegainPerMille = 5;

uint32_t Slot(uint32_t head, uint32_t offset) { return (head + offset) % SLCAN_TX_WINDOW_MAX; }

bool Modelled(const SlcanTxWindow *w) { return w->Config.BitRate != 0; }

// Drops the frames the model has seen onto the bus by now.
void DrainQueue(SlcanTxWindow *w, int64_t nowUs) {
    while (w->Queued > 0 && w->DoneUs[w->QueueHead] <= nowUs) {
        w->QueueHead = Slot(w->QueueHead, 1);
        --w->Queued;
    }
}

// A frame the adapter took at startUs at the latest: it leaves the bus one
// frame time after the frames before it. Taking the latest moment makes the
// model's queue at least as full as the adapter's.
void Enqueue(SlcanTxWindow *w, int64_t startUs, int64_t frameUs) {
    if (!Modelled(w) || w->Queued == SLCAN_TX_WINDOW_MAX)
        return;
    w->LastDoneUs = std::max(startUs, w->LastDoneUs) + frameUs;
    w->DoneUs[Slot(w->QueueHead, w->Queued++)] = w->LastDoneUs;
}

void Shrink(SlcanTxWindow *w) {
    w->Window = std::max<uint32_t>(1, w->Window / 2);
    w->AcceptRun = 0;
}

// The oldest frame in flight leaves the window; taken: into the adapter's
// queue as of nowUs.
void PopInFlight(SlcanTxWindow *w, bool taken, int64_t nowUs) {
    if (taken)
        Enqueue(w, nowUs, w->FrameUs[w->Head]);
    w->Head = Slot(w->Head, 1);
    --w->InFlight;
}

// A frame refused for a full queue waits to go again. The adapter's queue
// drains slower than modelled (other nodes' traffic, arbitration, a slower
// controller): the model's queue is held back by that frame's time, so it
// drifts no further from the adapter's; without a model the window halves.
SlcanAnswerKind Requeue(SlcanTxWindow *w, const CanMsg &msg, int64_t since, int64_t frameUs,
                        int64_t nowUs) {
    uint32_t slot = Slot(w->RetryHead, w->RetryCount++);
    w->Retry[slot] = msg;
    w->RetrySinceUs[slot] = since;
    w->RetryAtUs = nowUs + std::max(frameUs, kRetryMinUs);
    if (Modelled(w)) {
        for (uint32_t i = 0; i < w->Queued; ++i)
            w->DoneUs[Slot(w->QueueHead, i)] += frameUs;
        w->LastDoneUs = std::max(w->LastDoneUs, nowUs) + frameUs;
        w->RatePerMille = std::max(kRateFloorPerMille, w->RatePerMille * (100 - kRateCutPercent) / 100);
        w->RateRun = 0;
    } else {
        Shrink(w);
    }
    return SlcanAnswerKind::Requeued;
}

}  // namespace

uint32_t SlcanFrameBits(const CanMsg *msg) {
    uint32_t len = std::min<uint32_t>(msg->Flags & CAN_FLAG_LEN_MASK, kMaxDataBytes);
    uint32_t data = (msg->Flags & CAN_FLAG_RTR) ? 0 : len * 8;
    if (msg->Flags & CAN_FLAG_EFF)
        return kExtFrameBits + data + (kExtStuffable + data) / kStuffRatio;
    return kStdFrameBits + data + (kStdStuffable + data) / kStuffRatio;
}

int64_t SlcanFrameTimeUs(const CanMsg *msg, uint32_t bitRate) {
    if (bitRate == 0)
        return 0;
    int64_t us = int64_t(SlcanFrameBits(msg)) * kUsPerSecond * (1000 + kMarginPerMille);
    return (us / 1000 + bitRate - 1) / bitRate;
}

void TxWindowReset(SlcanTxWindow *w, const SlcanTxConfig &config) {
    *w = SlcanTxWindow{};
    w->Config = config;
    w->Config.Window = std::clamp<uint32_t>(config.Window, 1, SLCAN_TX_WINDOW_MAX);
    w->Acks = config.Acks == SlcanAckMode::Always;
    w->Learning = config.Acks == SlcanAckMode::Learn;
    w->Window = w->Config.Window;
}

uint32_t TxWindowRoom(SlcanTxWindow *w, int64_t nowUs) {
    DrainQueue(w, nowUs);
    // Frames to write again go first: nothing is written until every frame
    // in flight is answered (one refused too joins them, in order) and the
    // adapter has had time to make room.
    if (w->RetryCount > 0 && (w->InFlight > 0 || nowUs < w->RetryAtUs))
        return 0;
    bool answered = w->Acks || w->Learning;
    // One frame while learning whether the adapter answers at all.
    uint32_t window = w->Learning ? 1 : w->Window;
    uint32_t room = SLCAN_TX_WINDOW_MAX;
    if (answered)
        room = window > w->InFlight ? window - w->InFlight : 0;
    if (Modelled(w)) {
        // Frames in flight may be in the adapter's queue already.
        uint32_t limit = window;
        if (!answered)
            limit = std::max<uint32_t>(1, window - (window + kSlackPerFrames - 1) / kSlackPerFrames);
        uint32_t held = w->Queued + (answered ? w->InFlight : 0);
        room = std::min(room, limit > held ? limit - held : 0);
    }
    return room;
}

bool TxWindowWritten(SlcanTxWindow *w, const CanMsg *msg, int64_t nowUs, int64_t refusedSinceUs) {
    int64_t frameUs = SlcanFrameTimeUs(msg, w->Config.BitRate) * 1000 / w->RatePerMille;
    if (!w->Acks && !w->Learning) {
        Enqueue(w, nowUs + kAdapterStartUs, frameUs);
        return true;
    }
    if (w->InFlight == SLCAN_TX_WINDOW_MAX)
        return false;  // never: the room is at most the window
    uint32_t slot = Slot(w->Head, w->InFlight++);
    w->SentUs[slot] = nowUs;
    w->FrameUs[slot] = frameUs;
    w->Msgs[slot] = *msg;
    w->RefusedSinceUs[slot] = refusedSinceUs;
    return false;
}

uint32_t TxWindowTakeRetries(SlcanTxWindow *w, CanMsg *msgs, int64_t *since, uint32_t most) {
    uint32_t n = std::min(most, w->RetryCount);
    for (uint32_t i = 0; i < n; ++i) {
        msgs[i] = w->Retry[w->RetryHead];
        since[i] = w->RetrySinceUs[w->RetryHead];
        w->RetryHead = Slot(w->RetryHead, 1);
    }
    w->RetryCount -= n;
    return n;
}

uint32_t TxWindowDropRetries(SlcanTxWindow *w) {
    uint32_t n = w->RetryCount;
    w->RetryCount = 0;
    w->RetryHead = 0;
    return n;
}

SlcanAnswerKind TxWindowAnswer(SlcanTxWindow *w, bool refused, uint32_t *id, int64_t nowUs) {
    if (w->InFlight == 0) {
        if (!refused) {
            // A late z after the adapter was taken for silent: it does answer.
            w->Acks = true;
            w->Learning = false;
            return SlcanAnswerKind::None;
        }
        // An adapter that never acknowledges may still refuse a frame (its
        // queue full, bus off). While learning, a BEL answers a command.
        if (w->Acks || w->Learning)
            return SlcanAnswerKind::None;
        Shrink(w);
        return SlcanAnswerKind::Refused;
    }
    if (id != nullptr)
        *id = w->Msgs[w->Head].Id;
    CanMsg msg = w->Msgs[w->Head];
    int64_t since = w->RefusedSinceUs[w->Head];
    int64_t frameUs = w->FrameUs[w->Head];
    PopInFlight(w, !refused, nowUs);
    w->Acks = true;
    w->Learning = false;
    if (refused) {
        if (since == 0)
            since = nowUs;
        if (!w->Config.RefuseAtOnce && nowUs - since < w->Config.AnswerTimeoutUs &&
            w->RetryCount < SLCAN_TX_WINDOW_MAX)
            return Requeue(w, msg, since, frameUs, nowUs);
        Shrink(w);
        return SlcanAnswerKind::Refused;
    }
    if (w->Window < w->Config.Window && ++w->AcceptRun >= w->Window * kRegrowPerFrame) {
        ++w->Window;
        w->AcceptRun = 0;
    }
    if (w->RatePerMille < 1000 && ++w->RateRun >= kRateRegainRun) {
        w->RatePerMille = std::min<uint32_t>(1000, w->RatePerMille + kRateRegainPerMille);
        w->RateRun = 0;
    }
    return SlcanAnswerKind::Taken;
}

uint32_t TxWindowExpire(SlcanTxWindow *w, int64_t nowUs, bool *learned) {
    if (learned != nullptr)
        *learned = false;
    if (w->Learning && w->InFlight > 0 && nowUs - w->SentUs[w->Head] >= w->Config.LearnTimeoutUs) {
        // Silence to the first frame: this adapter takes frames without a word.
        PopInFlight(w, true, nowUs);
        w->Learning = false;
        if (learned != nullptr)
            *learned = true;
        return 0;
    }
    uint32_t lost = 0;
    while (w->Acks && w->InFlight > 0 && nowUs - w->SentUs[w->Head] >= w->Config.AnswerTimeoutUs) {
        // Counted lost, but it may yet be in the adapter's queue.
        PopInFlight(w, true, nowUs);
        ++lost;
    }
    return lost;
}

uint32_t TxWindowAbandon(SlcanTxWindow *w) {
    uint32_t lost = w->InFlight;
    w->InFlight = 0;
    w->Head = 0;
    return lost;
}

int64_t TxWindowNextDueUs(const SlcanTxWindow *w, int64_t nowUs, bool framesWaiting) {
    int64_t due = -1;
    auto sooner = [&](int64_t at) {
        int64_t d = std::max<int64_t>(0, at - nowUs);
        due = due < 0 ? d : std::min(due, d);
    };
    if (w->InFlight > 0)
        sooner(w->SentUs[w->Head] +
               (w->Learning ? w->Config.LearnTimeoutUs : w->Config.AnswerTimeoutUs));
    // Room in the modelled queue matters only to frames that wait, and only
    // while the window itself is not what holds them.
    bool windowFull = (w->Acks || w->Learning) && w->InFlight >= w->Window;
    if (w->RetryCount > 0 && w->InFlight == 0)
        sooner(w->RetryAtUs);
    if (framesWaiting && !windowFull && Modelled(w) && w->Queued > 0) {
        // Room for a few frames at once, not one: fewer, fuller writes.
        uint32_t batch = std::clamp<uint32_t>(w->Window / kBatchPerWindow, 1, w->Queued);
        sooner(w->DoneUs[Slot(w->QueueHead, batch - 1)]);
    }
    return due;
}

int64_t TxWindowBusBacklogUs(const SlcanTxWindow *w, int64_t nowUs) {
    return std::max<int64_t>(0, w->LastDoneUs - nowUs);
}
