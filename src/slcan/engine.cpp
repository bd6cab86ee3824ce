#include "slcan/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/records.h"
#include "config/varlist.h"
#include "core/event.h"
#include "core/fifo.h"
#include "core/route.h"
#include "core/thread.h"
#include "discovery/devlist.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/codec.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/dialect.h"
#include "slcan/framepath.h"
#include "slcan/txpath.h"

namespace {

EventObj *MainEvent(SlcanDevice *dev) { return dev->MainThread; }

int32_t DrvStatusOf(SlcanDevice *dev) {
    // Only the main thread writes it while it runs; no lock needed to read.
    return dev->Status.DrvStatus;
}

struct BitRate {
    uint16_t Kbit;
    char Digit;
};

constexpr BitRate kBitRates[] = {
    {10, '0'},  {20, '1'},  {50, '2'},  {100, '3'}, {125, '4'},
    {250, '5'}, {500, '6'}, {800, '7'}, {1000, '8'},
};

// Runs one mode command on the adapter; the result goes to its caller.
// A mode command starts the bus and FIFO state afresh. The reset comes
// first: every status before it was published at the end of the loop's last
// turn, while a status line the adapter sends during the command's own
// exchange (read with its answers) is news that must reach the application,
// not be wiped by the reset.
int32_t RunCommand(SlcanDevice *dev, const SlcanCmd &cmd) {
    if (cmd.Code == CMD_PROBE)
        return SlcanProbeAdapter(dev);
    {
        std::lock_guard<std::mutex> lock(dev->StatusLock);
        dev->Status.CanStatus = CAN_STATUS_OK;
        dev->Status.FifoStatus = CAN_FIFO_OK;
    }
    SlcanRxResetBusState(&dev->Rx);
    SlcanDialectRefresh(dev);
    int32_t r = 0;
    if (cmd.Code != CMD_KEEP) {
        SlcanTxDrain(dev);
        // The channel may already be closed: a refused "C" is no failure.
        (void)SlcanCommand(dev, 'C', nullptr);
        if (cmd.Code == CMD_STOP) {
            SlcanSetDrvStatus(dev, DRV_CAN_OPEN);
        } else {
            r = SlcanStartChannel(dev, cmd.Code == CMD_LISTEN);
        }
    }
    SlcanApplyFifoCommand(dev, &cmd.Data);
    return r;
}

}  // namespace

int32_t SlcanModeToCommand(uint32_t mode) {
    static constexpr int32_t kCodes[] = {CMD_KEEP,  CMD_START,  CMD_STOP,
                                         CMD_RESET, CMD_LISTEN, CMD_START_ALT};
    return mode < sizeof kCodes / sizeof kCodes[0] ? kCodes[mode] : -1;
}

int32_t SlcanExecuteCommand(SlcanDevice *dev, int32_t code, const void *record, int32_t size) {
    if (dev == nullptr)
        return ERR_DRV_NOT_INIT;
    if (dev->MainThread == nullptr || !ThreadIsRunning(dev->MainThread) ||
        dev->MainThread->Run.load() == 0)
        return 0;
    uint32_t timeout = VarGetAsULong("ExecuteCommandTimeout", VAR_MASK_DRIVER, dev->Vars);
    uint64_t seq = 0;
    int32_t r = MailboxPost(&dev->Cmd, code, record, size, timeout, &seq);
    // No loop takes commands (a close or a lost link came first): a device
    // closed by now does nothing, one whose loop ended by itself cannot.
    if (r == MAILBOX_NO_LOOP)
        return ThreadIsRunning(dev->MainThread) ? ERR_MAIN_THREAD_BUSY : 0;
    if (r < 0)
        return r;
    EventSet(MainEvent(dev), SLCAN_EV_COMMAND);
    return MailboxAwait(&dev->Cmd, seq, timeout);
}

void SlcanNotifyTransmit(SlcanDevice *dev) {
    if (dev == nullptr || dev->MainThread == nullptr || !ThreadIsRunning(dev->MainThread))
        return;
    EventSet(MainEvent(dev), SLCAN_EV_TRANSMIT);
}

void SlcanMainLoop(void *arg) {
    SlcanDevice *dev = static_cast<SlcanDevice *>(arg);
    EventObj *ev = MainEvent(dev);
    SlcanSetDrvStatus(dev, DRV_CAN_OPEN);
    dev->Rx.Reply = 0;
    dev->Rx.Lines.LineLen = 0;
    dev->Rx.Lines.Discard = false;
    SlcanPublishStatus(dev);
    // Work is known to wait (bytes left unread, frames the window lets go):
    // the next turn looks at the event without sleeping.
    bool busy = false;
    // When the transmit side wants the loop back at the latest (an answer
    // falling due, room in the adapter's queue).
    uint32_t txDue = UINT32_MAX;
    for (;;) {
        // At least 1 ms: a wait of 0 would have no limit.
        uint32_t wait = std::max<uint32_t>(1, SlcanPollWait(dev, std::min(dev->LoopWaitMs, txDue)));
        uint32_t w = busy ? EventTake(ev) : EventWait(ev, wait);
        busy = false;
        txDue = UINT32_MAX;
        dev->LoopTurns.fetch_add(1, std::memory_order_relaxed);
        if (w & EV_TERMINATE) {
            SlcanTxDrain(dev);  // before the transport goes with the close
            break;
        }
        // The mailbox itself says whether a command waits: the command bit
        // may have been consumed by the reply wait of an earlier command.
        SlcanCmd cmd;
        if (MailboxTake(&dev->Cmd, &cmd)) {
            if (cmd.Size != static_cast<int32_t>(sizeof(SlcanCmdRec)))
                break;  // the caller ends with -27
            bool linked = ComDrvIsOpen(dev->Link) == 1;
            MailboxComplete(&dev->Cmd, cmd.Seq, RunCommand(dev, cmd));
            // A link lost during the command was closed by it; the device
            // must then report its close as when the link goes while running,
            // not stay "open" on a transport that is gone.
            if (linked && ComDrvIsOpen(dev->Link) != 1)
                break;
        }
        if (DrvStatusOf(dev) == DRV_CAN_RUN) {
            // A poll's answer cannot be taken for a frame's: the adapter
            // answers lines in order, and nothing is written while the poll
            // waits, so every frame line in flight is answered before it.
            if (SlcanPollBusState(dev) < 0 || SlcanTransmitStep(dev) < 0 || SlcanReceive(dev) < 0)
                break;
            // The arrival wake-up reports only new bytes, so bytes this turn
            // left unread would otherwise wait for the loop's time-out.
            txDue = SlcanTxSettle(dev);
            busy = dev->RxMore || txDue == 0;
            SlcanShowBusState(dev);
        }
        SlcanPublishStatus(dev);
        // A stop clears the run flag just before it sets the terminate bit:
        // seen here first, the stop still owes the drain, or the frames in
        // flight would end uncounted.
        if (dev->MainThread->Run.load() == 0) {
            SlcanTxDrain(dev);
            break;
        }
    }
    SlcanSetDrvStatus(dev, DRV_INIT);
    SlcanPublishStatus(dev);
    MailboxShut(&dev->Cmd);
    // A loop that outlived the destruction of its device must not report
    // on the slot of a device created since.
    SlcanDevice *holder = DeviceSlotGet(dev->Index);
    if (holder == nullptr || holder == dev)
        DevSlotUpdate(dev->Index, nullptr, 0, 0);
    SlcanLoopEnded(dev);
}

int32_t SlcanBitRateLine(uint16_t speed, uint32_t user, char *line, uint32_t size) {
    if (speed == 0) {
        int n = std::snprintf(line, size, "s%04X", user);
        return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
    }
    for (const BitRate &rate : kBitRates) {
        if (rate.Kbit == speed && size >= 3) {
            line[0] = 'S';
            line[1] = rate.Digit;
            line[2] = '\0';
            return 0;
        }
    }
    return -1;
}

void SlcanApplyFifoCommand(SlcanDevice *dev, const SlcanCmdRec *record) {
    if (record == nullptr)
        return;
    uint16_t bits = record->FifoCmd;
    if (bits & FIFO_CMD_RX_CLEAR)
        FifoClearByIndex(dev->Index);
    else if (bits & FIFO_CMD_RX_RESET)
        FifoResetOverrun(dev->Index);
    if (bits & FIFO_CMD_TX_CLEAR)
        FifoClearByIndex(dev->Index | INDEX_TX);
    else if (bits & FIFO_CMD_TX_RESET)
        FifoResetOverrun(dev->Index | INDEX_TX);
}

void SlcanPublishStatus(SlcanDevice *dev) {
    CanDeviceStatus s;
    {
        std::lock_guard<std::mutex> lock(dev->StatusLock);
        if (dev->Status.DrvStatus < DRV_CAN_RUN) {
            dev->Status.CanStatus = CAN_STATUS_UNBEKANNT;
            dev->Status.FifoStatus = CAN_FIFO_STATUS_UNBEKANNT;
        }
        s = dev->Status;
    }
    CanDeviceStatus &last = dev->LastStatus;
    if (s.DrvStatus == last.DrvStatus && s.CanStatus == last.CanStatus &&
        s.FifoStatus == last.FifoStatus)
        return;
    last = s;
    dev->StatusChanged.store(1);
    LogStatus(LOG_STATUS, 0, static_cast<int32_t>(IndexSlot(dev->Index)), &s);
    std::lock_guard<std::mutex> lock(dev->StatusEventLock);
    EventSet(dev->StatusEvent, dev->StatusEventBits);
}
