// Bus state by polling: many adapters tell error-warning, error-passive and
// bus-off only when asked with "F". While the channel runs, the main loop
// asks every StatusPollInterval ms; the status line that answers goes the
// way of every status line (device status, publication, log). An adapter
// that does not answer its first "F" with a status line is not asked again
// until the next open.
#include "config/varlist.h"
#include "log/log.h"
#include "platform/clock.h"
#include "slcan/device.h"
#include "slcan/dialect.h"

namespace {

bool Polling(const SlcanDevice *dev) {
    return dev->Status.DrvStatus == DRV_CAN_RUN && dev->Dialect.PollIntervalMs != 0 &&
           dev->Dialect.PollFound != POLL_UNANSWERED;
}

// Milliseconds until the next poll is due (0: due now).
uint32_t DueIn(const SlcanDevice *dev) {
    int32_t left = static_cast<int32_t>(dev->Dialect.NextPollMs - PlatTickMs());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void SetFound(SlcanDevice *dev, uint32_t found) {
    dev->Dialect.PollFound = found;
    VarSetAsULong("StatusPollFound", found, VAR_MASK_DRIVER, dev->Vars);
    SlcanDescribeDialect(dev);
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
    SlcanReply reply = SlcanSendLine(dev, "F", 'F');
    dev->Dialect.NextPollMs = PlatTickMs() + dev->Dialect.PollIntervalMs;
    if (reply == SlcanReply::LinkFailed)
        return -1;
    if (reply == SlcanReply::Answered) {
        if (dev->Dialect.PollFound != POLL_ANSWERED)
            SetFound(dev, POLL_ANSWERED);
    } else if (dev->Dialect.PollFound != POLL_ANSWERED) {
        // Once it has answered, a missed answer is a busy moment, not a
        // sign that the adapter does not know "F".
        SetFound(dev, POLL_UNANSWERED);
        LogWrite(LOG_MESSAGE, 0, "MESSAGE: Adapter beantwortet F nicht; Busstatus wird nicht abgefragt");
    }
    return 0;
}
