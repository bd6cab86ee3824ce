// Bus state by polling: many adapters tell error-warning, error-passive and
// their error flags only when asked with "F", and some tell the controller's
// own state (bus-off among it), its error counters and the bus load when
// asked with "f". While the channel runs, the main loop asks every
// StatusPollInterval ms; the lines that answer go the way of every status
// line (device status, publication, log). A question the adapter does not
// answer the first time is not asked again until the next open.
#include "config/varlist.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/device.h"
#include "slcan/dialect.h"

namespace {

bool Polling(const SlcanDevice *dev) {
    return dev->Status.DrvStatus == DRV_CAN_RUN && dev->Dialect.PollIntervalMs != 0 &&
           (dev->Dialect.PollFound != POLL_UNANSWERED || dev->Dialect.NodePollFound != POLL_UNANSWERED);
}

// Milliseconds until the next poll is due (0: due now).
uint32_t DueIn(const SlcanDevice *dev) {
    int32_t left = static_cast<int32_t>(dev->Dialect.NextPollMs - PlatTickMs());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

struct Question {
    const char *Line;
    uint32_t SlcanDialect::*Found;
    const char *Variable;
    const char *Unanswered;  // logged when the first one goes unanswered
};

const Question kQuestions[] = {
    {"F", &SlcanDialect::PollFound, "StatusPollFound",
     "MESSAGE: Adapter beantwortet F nicht; Busstatus wird nicht abgefragt"},
    {"f", &SlcanDialect::NodePollFound, "NodeStatusPollFound",
     "MESSAGE: Adapter beantwortet f nicht; Knotenstatus wird nicht abgefragt"},
};

// One question; -1 when the link failed.
int32_t Ask(SlcanDevice *dev, const Question &q) {
    uint32_t &found = dev->Dialect.*q.Found;
    if (found == POLL_UNANSWERED)
        return 0;
    SlcanReply reply = SlcanSendLine(dev, q.Line, q.Line[0]);
    if (reply == SlcanReply::LinkFailed)
        return -1;
    uint32_t now = reply == SlcanReply::Answered ? POLL_ANSWERED : POLL_UNANSWERED;
    // Once it has answered, a missed answer is a busy moment, not a sign
    // that the adapter does not know the question.
    if (found == POLL_ANSWERED || now == found)
        return 0;
    found = now;
    VarSetAsULong(q.Variable, found, VAR_MASK_DRIVER, dev->Vars);
    SlcanDescribeDialect(dev);
    if (found == POLL_UNANSWERED)
        LogWrite(LOG_MESSAGE, 0, "%s", q.Unanswered);
    return 0;
}

void Show(SlcanDevice *dev, const char *name, uint32_t value, uint32_t *shown) {
    if (value == *shown)
        return;
    *shown = value;
    VarSetAsULong(name, value, VAR_MASK_DRIVER, dev->Vars);
}

}  // namespace

uint32_t SlcanPollWait(SlcanDevice *dev, uint32_t waitMs) {
    if (!Polling(dev))
        return waitMs;
    uint32_t due = DueIn(dev);
    return due < waitMs ? due : waitMs;
}

int32_t SlcanPollBusState(SlcanDevice *dev) {
    if (!Polling(dev) || DueIn(dev) > 0)
        return 0;
    // While the first frame waits to show whether the adapter answers frame
    // lines, a refusal of the question could not be told from the frame's.
    if (dev->Tx.Window.Learning && dev->Tx.Window.InFlight > 0)
        return 0;
    for (const Question &q : kQuestions)
        if (Ask(dev, q) < 0)
            return -1;
    dev->Dialect.NextPollMs = PlatTickMs() + dev->Dialect.PollIntervalMs;
    return 0;
}

void SlcanShowBusState(SlcanDevice *dev) {
    const SlcanRx &rx = dev->Rx;
    SlcanBusShown &shown = dev->Dialect.Shown;
    Show(dev, "BusErrors", rx.BusErrors, &shown.BusErrors);
    Show(dev, "RxMalformed", rx.Malformed, &shown.Malformed);
    if (rx.NodeLines == shown.NodeLines)
        return;
    shown.NodeLines = rx.NodeLines;
    const SlcanNodeStatus &node = rx.Node;
    Show(dev, "CanNodeState", static_cast<uint32_t>(node.State), &shown.NodeState);
    if (node.ErrorsTx >= 0)
        Show(dev, "TxErrorCount", static_cast<uint32_t>(node.ErrorsTx), &shown.ErrorsTx);
    if (node.ErrorsRx >= 0)
        Show(dev, "RxErrorCount", static_cast<uint32_t>(node.ErrorsRx), &shown.ErrorsRx);
    if (node.BusLoad >= 0)
        Show(dev, "BusLoad", static_cast<uint32_t>(node.BusLoad), &shown.BusLoad);
}
