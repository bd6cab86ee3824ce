#include "slcan/txpath.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/records.h"
#include "config/varlist.h"
#include "core/event.h"
#include "core/route.h"
#include "core/thread.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/framepath.h"

namespace {

constexpr int64_t kUsPerMs = 1000;
// A bus whose rate the driver cannot tell (a raw bit-timing word) and an
// adapter that does not answer frames: paced as at the default 125 kbit/s.
constexpr uint32_t kFallbackBitRate = 125000;
// After the modelled queue is empty, this much more for the adapter to put
// the last frame on the bus.
constexpr uint32_t kDrainMarginMs = 2;
// The drain's sleep while a stop is pending (which ends every event wait at
// once), so that it does not spin.
constexpr uint32_t kDrainPollMs = 1;

const char *const kCountNames[4] = {"TxSent", "TxRefused", "TxUnanswered", "TxRetried"};

int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t UsToWaitMs(int64_t us) {
    if (us < 0)
        return UINT32_MAX;
    return static_cast<uint32_t>((us + kUsPerMs - 1) / kUsPerMs);
}

uint32_t Slot(SlcanDevice *dev) { return IndexSlot(dev->Index); }

void Configure(SlcanDevice *dev) {
    ObjList *vars = dev->Vars;
    SlcanTxConfig c;
    c.Window = VarGetAsULong("TxWindow", VAR_MASK_DRIVER, vars);
    uint8_t mode = VarGetAsUByte("TxAckMode", VAR_MASK_DRIVER, vars);
    c.Acks = mode <= static_cast<uint8_t>(SlcanAckMode::Never) ? static_cast<SlcanAckMode>(mode)
                                                                : SlcanAckMode::Learn;
    if (c.Acks == SlcanAckMode::Learn && !dev->Traits.AnswersCommands)
        c.Acks = SlcanAckMode::Never;
    c.AnswerTimeoutUs = VarGetAsULong("TxAnswerTimeout", VAR_MASK_DRIVER, vars) * kUsPerMs;
    c.BitRate = dev->Traits.BusBitRate;  // set by the start from the line it sent; 0 unknown
    if (c.BitRate == 0 && c.Acks == SlcanAckMode::Never)
        c.BitRate = kFallbackBitRate;
    TxWindowReset(&dev->Tx.Window, c);
    dev->Traits.AcksFrames = dev->Tx.Window.Acks;
    dev->Tx.Configured = true;
    dev->Tx.Refusing = false;
    dev->Tx.QueueFull = false;
}

void LogLearned(SlcanDevice *dev) {
    const SlcanTxWindow &w = dev->Tx.Window;
    if (w.Acks)
        LogWrite(LOG_STATUS, 0, "Device %u: Adapter best\xE4tigt Frames, Sendefenster %u", Slot(dev),
                 w.Window);
    else
        LogWrite(LOG_STATUS, 0, "Device %u: Adapter best\xE4tigt keine Frames, Senden im Bustakt (%u bit/s)",
                 Slot(dev), w.Config.BitRate);
}

void CountLost(SlcanDevice *dev, uint32_t lost, const char *why) {
    if (lost == 0)
        return;
    dev->Tx.Unanswered.fetch_add(lost, std::memory_order_relaxed);
    LogWrite(LOG_ERROR, 0, "Device %u: %u Frames ohne Antwort des Adapters (%s), als nicht gesendet gez\xE4hlt",
             Slot(dev), lost, why);
}

// A refused frame is shown as a bus error until the next mode command,
// unless the status shows a graver state.
void ShowRefusal(SlcanDevice *dev) {
    dev->Rx.Refusal = true;
    std::lock_guard<std::mutex> lock(dev->StatusLock);
    dev->Status.CanStatus = static_cast<uint8_t>(SlcanRxCanStatus(&dev->Rx));
}

// The counts go to the read-only device variables when they changed.
void ShowCounts(SlcanDevice *dev) {
    SlcanTx &tx = dev->Tx;
    const uint64_t now[4] = {tx.Sent.load(std::memory_order_relaxed), tx.Refused.load(std::memory_order_relaxed),
                             tx.Unanswered.load(std::memory_order_relaxed), tx.Retried.load(std::memory_order_relaxed)};
    for (int i = 0; i < 4; ++i) {
        if (now[i] == tx.Shown[i])
            continue;
        tx.Shown[i] = now[i];
        VarSetAsULong(kCountNames[i], static_cast<uint32_t>(now[i]), VAR_MASK_DRIVER, dev->Vars);
    }
}

// What the receive step learned of refusals, and the counts, made visible.
void ShowOutcome(SlcanDevice *dev) {
    if (dev->Tx.RefusedNow) {
        dev->Tx.RefusedNow = false;
        ShowRefusal(dev);
    }
    ShowCounts(dev);
}

// The drain's first part: every frame line already written answered, those
// refused for a full queue written again and answered, at most TxDrainTimeout
// ms; the transmit FIFO is left as it is. False when the link was lost.
bool DrainWritten(SlcanDevice *dev) {
    uint32_t limit = VarGetAsULong("TxDrainTimeout", VAR_MASK_DRIVER, dev->Vars);
    uint32_t start = PlatTickMs();
    for (;;) {
        if (SlcanTransmitStep(dev, false) < 0 || SlcanReceive(dev) < 0)
            return false;
        uint32_t due = SlcanTxSettle(dev);
        bool idle = dev->Tx.Window.InFlight == 0 && dev->Tx.Window.RetryCount == 0;
        uint32_t spent = PlatTickMs() - start;
        if (idle || spent >= limit)
            return true;
        if (dev->RxMore)
            continue;
        // A pending stop ends every wait at once: then sleep instead.
        uint32_t wait = std::max<uint32_t>(1, std::min(due, limit - spent));
        if (EventWait(dev->MainThread, wait) & EV_TERMINATE)
            PlatSleepMs(kDrainPollMs);
    }
}

// Frames refused for a full queue that can go no more count as refused.
void RefuseRetries(SlcanDevice *dev) {
    uint32_t n = TxWindowDropRetries(&dev->Tx.Window);
    if (n == 0)
        return;
    dev->Tx.Refused.fetch_add(n, std::memory_order_relaxed);
    dev->Tx.RefusedNow = true;
    LogWrite(LOG_ERROR, 0, "Device %u: %u Frames vom Adapter abgelehnt (Sendepuffer voll), nicht gesendet",
             Slot(dev), n);
}

// The second part: the bus time the adapter's own queue needs, then what is
// still unanswered is counted lost and what is still queued is logged.
void DrainAdapter(SlcanDevice *dev) {
    uint32_t backlogMs = UsToWaitMs(TxWindowBusBacklogUs(&dev->Tx.Window, NowUs()));
    PlatSleepMs(backlogMs + kDrainMarginMs);
    (void)SlcanReceive(dev);
    CountLost(dev, TxWindowAbandon(&dev->Tx.Window), "Abbau des Kanals");
    RefuseRetries(dev);
    int32_t left = CanObjCount(dev->Index | INDEX_TX);
    if (left > 0)
        LogWrite(LOG_STATUS, 0, "Device %u: %d Frames bleiben beim Schlie\xDF" "en des Kanals im Sende-FIFO",
                 Slot(dev), left);
    ShowOutcome(dev);
}

// An adapter that does not answer frames refused one after all: that frame
// was counted as sent when it was written whole, and is now counted as
// refused instead, so that every frame stays counted exactly once. False
// when no frame was counted as sent.
bool MoveSentToRefused(SlcanTx &tx) {
    uint64_t sent = tx.Sent.load(std::memory_order_relaxed);
    while (sent > 0 && !tx.Sent.compare_exchange_weak(sent, sent - 1, std::memory_order_relaxed)) {
    }
    return sent > 0;
}

}  // namespace

int32_t SlcanTransmitStep(SlcanDevice *dev, bool fromFifo) {
    if (!dev->Tx.Configured)
        Configure(dev);
    uint32_t room = TxWindowRoom(&dev->Tx.Window, NowUs());
    return room == 0 ? 0 : SlcanWriteFrames(dev, room, fromFifo);
}

void SlcanTxWritten(SlcanDevice *dev, const CanMsg *msgs, const int64_t *since, int32_t count) {
    int64_t now = NowUs();
    uint64_t taken = 0;
    for (int32_t i = 0; i < count; ++i)
        taken += TxWindowWritten(&dev->Tx.Window, &msgs[i], now, since[i]) ? 1 : 0;
    dev->Tx.Sent.fetch_add(taken, std::memory_order_relaxed);
}

bool SlcanTxAnswer(void *device, bool refused) {
    SlcanDevice *dev = static_cast<SlcanDevice *>(device);
    SlcanTx &tx = dev->Tx;
    if (!tx.Configured)
        return false;  // no channel runs: an answer to a command
    if (refused && tx.CommandOutstanding && tx.Window.InFlight == 0)
        return false;  // the command's refusal: no frame line waits for an answer
    // A BEL is a refusal at once where the channel only listens or the
    // controller is known to be bus-off; otherwise the queue was full.
    tx.Window.Config.RefuseAtOnce = dev->Traits.ListenOnly || dev->Rx.Node.State == SLCAN_NODE_BUS_OFF;
    bool learning = !tx.Window.Acks;
    uint32_t id = 0;
    SlcanAnswerKind kind = TxWindowAnswer(&tx.Window, refused, &id, NowUs());
    if (learning && tx.Window.Acks) {
        dev->Traits.AcksFrames = true;
        LogLearned(dev);
    }
    if (kind == SlcanAnswerKind::None)
        return false;
    if (kind == SlcanAnswerKind::Taken) {
        tx.Sent.fetch_add(1, std::memory_order_relaxed);
        tx.Refusing = false;
        tx.QueueFull = false;
        return true;
    }
    if (kind == SlcanAnswerKind::Requeued) {
        if (!tx.QueueFull)
            LogWrite(LOG_STATUS, 0, "Device %u: Sendepuffer des Adapters voll (BEL), Id 0x%X wird erneut gesendet",
                     Slot(dev), id);
        tx.QueueFull = true;
        return true;
    }
    // A refusal that leaves the adapter taken for silent answered no frame
    // in flight: it refuses one of those counted as sent when written.
    if (!tx.Window.Acks && !MoveSentToRefused(tx))
        return false;  // no frame was written that it could refuse
    uint64_t total = tx.Refused.fetch_add(1, std::memory_order_relaxed) + 1;
    tx.RefusedNow = true;
    if (!tx.Refusing)
        LogWrite(LOG_ERROR, 0, "Device %u: Adapter lehnt Frame ab (BEL), Id 0x%X; abgelehnt bisher %llu", Slot(dev),
                 id, static_cast<unsigned long long>(total));
    tx.Refusing = true;
    return true;
}

uint32_t SlcanTxSettle(SlcanDevice *dev) {
    SlcanTx &tx = dev->Tx;
    int64_t now = NowUs();
    bool learned = false;
    CountLost(dev, TxWindowExpire(&tx.Window, now, &learned), "Zeit\xFC" "berschreitung");
    if (learned) {
        // The first frame went unanswered: this adapter takes frames silently.
        if (tx.Window.Config.BitRate == 0)
            tx.Window.Config.BitRate = kFallbackBitRate;
        tx.Sent.fetch_add(1, std::memory_order_relaxed);
        dev->Traits.AcksFrames = false;
        LogLearned(dev);
    }
    ShowOutcome(dev);
    bool waiting = CanObjCount(dev->Index | INDEX_TX) > 0;
    if (waiting && TxWindowRoom(&tx.Window, now) > 0)
        return 0;
    int64_t due = TxWindowNextDueUs(&tx.Window, now, waiting);
    if (waiting && due >= 0 && due < kUsPerMs) {
        // The loop's waits count whole milliseconds, in which a fast bus
        // empties much of the adapter's queue: room due sooner is slept for
        // here, and the next turn comes at once.
        std::this_thread::sleep_for(std::chrono::microseconds(due));
        return 0;
    }
    return UsToWaitMs(due);
}

void SlcanTxLinkLost(SlcanDevice *dev) {
    SlcanTxWriteFailed(dev, 0);
}

void SlcanTxWriteFailed(SlcanDevice *dev, uint32_t frames) {
    CountLost(dev, TxWindowAbandon(&dev->Tx.Window) + frames, "Verbindung verloren");
    RefuseRetries(dev);
    ShowCounts(dev);
}

void SlcanTxDrain(SlcanDevice *dev) {
    if (dev->Status.DrvStatus == CAN_DRV_CAN_RUN && ComDrvIsOpen(dev->Link) == 1 && DrainWritten(dev))
        DrainAdapter(dev);
    RefuseRetries(dev);
    dev->Tx.Configured = false;
}
