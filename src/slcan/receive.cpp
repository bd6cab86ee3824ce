#include "slcan/receive.h"

#include "core/route.h"
#include "log/log.h"

int32_t SlcanDecodeFrame(SlcanRx *rx, char kind, const char *text, uint32_t length,
                         int32_t *overrun)
{
    if (overrun != nullptr) *overrun = 0;
    CanMsg msg;
    int32_t raw;
    if (SlcanParseFrame(kind, text, length, &msg, &raw) != 0) return -1;
    SlcanStampFrame(rx->TsMode.load(std::memory_order_relaxed), raw, &rx->Ts, &msg);
    RouteFrame(rx->Index, &msg, overrun);
    LogFramePrefixed(LOG_RX, &msg, "CAN RxD: ");
    return 0;
}

int32_t SlcanRxBytes(SlcanRx *rx, CanDeviceStatus *status, const uint8_t *bytes, uint32_t n)
{
    int32_t frames = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t length = 0;
        switch (SlcanLineFeed(&rx->Lines, bytes[i], &length)) {
        case SLCAN_LINE_MORE:
            break;
        case SLCAN_LINE_ACK:
            rx->Reply = 1;
            break;
        case SLCAN_LINE_BEL:
            rx->Reply = -1;
            break;
        case SLCAN_LINE_TEXT: {
            const char *line = rx->Lines.Line;
            char kind = line[0];
            if (kind == 't' || kind == 'T' || kind == 'r' || kind == 'R') {
                int32_t overrun = 0;
                if (SlcanDecodeFrame(rx, kind, line + 1, length - 1, &overrun) == 0) ++frames;
                // A frame lost to a full FIFO must reach the application like
                // the adapter's own overrun: through the device status.
                if (overrun) status->FifoStatus |= CAN_FIFO_SW_OVERRUN;
            } else if (kind == 'F' && length == 3) {
                SlcanStatusLine(status, line + 1);
            }
            // Every other line (the "z" answers to frame lines among them)
            // carries nothing the driver uses.
            break;
        }
        }
    }
    return frames;
}
