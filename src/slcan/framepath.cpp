#include "slcan/framepath.h"

#include "config/pctime.h"
#include "core/fifo.h"
#include "core/route.h"
#include "log/log.h"
#include "slcan/codec.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"

int32_t SlcanTransmitOne(SlcanDevice *dev) {
    CanMsg msg;
    if (FifoGetByIndex(dev->Index | INDEX_TX, &msg, 1) <= 0)
        return 0;
    if (LogEnabled(LOG_TX)) {
        LogWrite(LOG_TX, LOG_BEGIN, "TXD Messages\n");
        LogFrames(LOG_TX, LOG_END, &msg, 1);
    }
    uint32_t len = SlcanEncodeFrame(&msg, dev->TxLine);
    if (ComDrvWrite(dev->Link, dev->TxLine, static_cast<int32_t>(len)) < 0) {
        ComDrvClose(dev->Link);
        return -1;
    }
    return 0;
}

int32_t SlcanDecodeFrame(SlcanDevice *dev, char kind, const char *text, uint32_t length) {
    CanMsg msg;
    int32_t raw = -1;
    if (SlcanParseFrame(kind, text, length, &msg, &raw) < 0)
        return -1;
    uint8_t mode = dev->TsMode.load(std::memory_order_relaxed);
    if (raw >= 0 && mode >= TS_ADAPTER) {
        if (mode == TS_ADAPTER_RAW) {
            msg.TimeSec = 0;
            msg.TimeUSec = static_cast<uint32_t>(raw);
        } else {
            SlcanAdapterTime(&dev->Ts, static_cast<uint32_t>(raw), &msg);
        }
    } else if (mode == TS_PC || mode == TS_ADAPTER_PC) {
        PcTime now = PcTimeNow();
        msg.TimeSec = now.Sec;
        msg.TimeUSec = now.USec;
    }
    RouteFrame(dev->Index, &msg);
    if (LogEnabled(LOG_RX))
        LogFramePrefixed(LOG_RX, &msg, "CAN RxD: ");
    return 0;
}

namespace {

void DispatchLine(SlcanDevice *dev, const char *line, uint32_t len) {
    switch (line[0]) {
    case 't':
    case 'T':
    case 'r':
    case 'R':
        (void)SlcanDecodeFrame(dev, line[0], line + 1, len - 1);
        break;
    case 'F':
        // "F" and exactly two hexadecimal digits; any other length is ignored.
        if (len == 3)
            SlcanApplyStatusLine(dev, line + 1);
        break;
    default:
        break;  // replies such as "z" and lines of other kinds
    }
}

}  // namespace

int32_t SlcanReceive(SlcanDevice *dev) {
    int32_t n = ComDrvRxCount(dev->Link);
    if (n > 0) {
        if (n > static_cast<int32_t>(sizeof dev->RxBuf))
            n = static_cast<int32_t>(sizeof dev->RxBuf);
        n = ComDrvRead(dev->Link, dev->RxBuf, n);
    }
    if (n < 0) {
        ComDrvClose(dev->Link);
        return -1;
    }
    if (n == 0)
        return 0;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t len = 0;
        switch (SlcanLineFeed(&dev->Lines, dev->RxBuf[i], &len)) {
        case SLCAN_LINE_ACK:
            dev->Reply = 1;
            break;
        case SLCAN_LINE_BEL:
            dev->Reply = -1;
            break;
        case SLCAN_LINE_TEXT:
            DispatchLine(dev, dev->Lines.Line, len);
            break;
        case SLCAN_LINE_MORE:
            break;
        }
    }
    return 1;
}
