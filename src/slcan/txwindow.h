// The bookkeeping of frames on their way to the adapter, free of I/O: the
// window of frame lines written but not yet answered (each z/Z/BEL answer
// belongs to the oldest of them), and a model of the adapter's own transmit
// queue draining at the bus rate, so that frames are written no faster than
// the bus carries them.
//
// All times are microseconds of one monotonic clock, handed in by the caller.
#pragma once

#include <cstdint>

#include "zepslcan.h"

// Most frame lines in flight, and most frames in the modelled adapter queue.
constexpr uint32_t SLCAN_TX_WINDOW_MAX = 64;
// A window that fills the transmit queue of common adapters without
// overflowing it (measured against the simulated adapter, see README).
constexpr uint32_t SLCAN_TX_WINDOW_DEFAULT = 16;

// Whether the adapter answers frame lines (the device variable TxAckMode).
enum class SlcanAckMode : uint8_t {
    Learn = 0,  // from the first frames: an answer means it does
    Always = 1,
    Never = 2,
};

struct SlcanTxConfig {
    uint32_t Window = SLCAN_TX_WINDOW_DEFAULT;  // 1 .. SLCAN_TX_WINDOW_MAX
    SlcanAckMode Acks = SlcanAckMode::Learn;
    uint32_t AnswerTimeoutUs = 500000;  // a frame line unanswered this long is lost
    uint32_t LearnTimeoutUs = 100000;   // no answer to the first frame: no answers at all
    uint32_t BitRate = 0;               // bit/s of the bus; 0: not modelled
    // A BEL to a frame line is a refusal at once (the channel listens only,
    // or the controller is bus-off). Otherwise it tells that the adapter's
    // queue is full: the frame goes again once there is room, and counts as
    // refused only when it has been refused for AnswerTimeoutUs.
    bool RefuseAtOnce = false;
};

// What an answer from the adapter was.
enum class SlcanAnswerKind : int32_t {
    None = 0,     // not an answer to a frame line (e.g. to a command)
    Taken = 1,    // z/Z: the oldest frame in flight was taken
    Refused = 2,  // BEL: the oldest frame in flight was refused
    Requeued = 3, // BEL: the adapter's queue was full; the frame goes again
};

struct SlcanTxWindow {
    SlcanTxConfig Config;
    bool Learning = false;  // no answer yet; one frame at a time meanwhile
    bool Acks = false;      // the adapter answers frame lines
    // Frames allowed in flight, and in the modelled queue, now: halved by a
    // refusal, earned back by frames taken.
    uint32_t Window = 1;
    uint32_t AcceptRun = 0; // frames taken since the last refusal
    // The share of the nominal bus rate (per mille) the model drains at: a
    // full adapter queue shows that other nodes' traffic, arbitration or a
    // slower controller leave less; frames taken in a row earn it back.
    uint32_t RatePerMille = 1000;
    uint32_t RateRun = 0;   // frames taken since the rate last changed

    // Frame lines in flight, oldest at Head.
    uint32_t InFlight = 0;
    uint32_t Head = 0;
    int64_t SentUs[SLCAN_TX_WINDOW_MAX] = {};
    int64_t FrameUs[SLCAN_TX_WINDOW_MAX] = {};  // bus time of each
    CanMsg Msgs[SLCAN_TX_WINDOW_MAX] = {};
    int64_t RefusedSinceUs[SLCAN_TX_WINDOW_MAX] = {};  // first refusal; 0: none

    // Frames the adapter refused for a full queue, oldest first: written
    // again before any other frame, once every frame in flight is answered
    // (so that none overtakes them) and not before RetryAtUs.
    uint32_t RetryCount = 0;
    uint32_t RetryHead = 0;
    CanMsg Retry[SLCAN_TX_WINDOW_MAX] = {};
    int64_t RetrySinceUs[SLCAN_TX_WINDOW_MAX] = {};
    int64_t RetryAtUs = 0;

    // The adapter's queue as the bus drains it: when each frame is done. A
    // frame enters when the adapter's answer shows it taken (or, from an
    // adapter that does not answer, when it is written).
    uint32_t Queued = 0;
    uint32_t QueueHead = 0;
    int64_t DoneUs[SLCAN_TX_WINDOW_MAX] = {};
    int64_t LastDoneUs = 0;
};

// Bits one frame takes on the bus, stuffing included (at most).
uint32_t SlcanFrameBits(const CanMsg *msg);
// The bus time of msg at bitRate, in microseconds, with a small margin so
// that the modelled queue never drains faster than the real one.
int64_t SlcanFrameTimeUs(const CanMsg *msg, uint32_t bitRate);

// Starts a fresh run (after a channel start) with config.
void TxWindowReset(SlcanTxWindow *w, const SlcanTxConfig &config);
// How many frames may be written now.
uint32_t TxWindowRoom(SlcanTxWindow *w, int64_t nowUs);
// A frame line was written whole (refusedSinceUs: when a frame written again
// was first refused, else 0). True when the adapter is known not to answer
// frames: the frame then counts as taken at once.
bool TxWindowWritten(SlcanTxWindow *w, const CanMsg *msg, int64_t nowUs, int64_t refusedSinceUs = 0);
// Takes up to `most` frames to write again, oldest first, with when each was
// first refused; only as many as TxWindowRoom allows now.
uint32_t TxWindowTakeRetries(SlcanTxWindow *w, CanMsg *msgs, int64_t *since, uint32_t most);
// Frames waiting to be written again are given up (counted refused by the caller).
uint32_t TxWindowDropRetries(SlcanTxWindow *w);
// An answer line arrived at nowUs (refused: BEL, else z/Z). *id gets the
// identifier of the frame it answers. A BEL makes the frame Requeued unless
// the configuration refuses at once or it was refused for AnswerTimeoutUs.
SlcanAnswerKind TxWindowAnswer(SlcanTxWindow *w, bool refused, uint32_t *id, int64_t nowUs);
// Frames in flight whose answer is overdue are given up: returns how many
// are counted lost. *learned (optional) is set when the first frame's
// silence showed that the adapter does not answer frames; that frame then
// counts as taken, not lost.
uint32_t TxWindowExpire(SlcanTxWindow *w, int64_t nowUs, bool *learned);
// Frames in flight given up at once (link lost, drain time-out).
uint32_t TxWindowAbandon(SlcanTxWindow *w);
// Microseconds from now until an answer falls due or, when frames wait to
// be written, the queue model lets the next one go; -1 when nothing is
// waited for. Answers themselves wake the caller as they arrive.
int64_t TxWindowNextDueUs(const SlcanTxWindow *w, int64_t nowUs, bool framesWaiting);
// Microseconds until the modelled adapter queue is empty (0 when it is).
int64_t TxWindowBusBacklogUs(const SlcanTxWindow *w, int64_t nowUs);
