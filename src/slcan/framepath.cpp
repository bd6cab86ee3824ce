#include "slcan/framepath.h"

#include <mutex>

#include "core/fifo.h"
#include "log/log.h"
#include "slcan/codec.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/receive.h"

int32_t SlcanTransmitOne(SlcanDevice *dev) {
    CanMsg msg;
    if (FifoGetByIndex(dev->Index | INDEX_TX, &msg, 1) <= 0)
        return 0;
    if (LogEnabled(LOG_TX)) {
        LogWrite(LOG_TX, LOG_BEGIN, "TXD Messages\n");
        LogFrames(LOG_TX, LOG_END, &msg, 1);
    }
    uint32_t len = SlcanEncodeFrame(&msg, dev->TxLine);
    if (ComDrvWrite(dev->Link, dev->TxLine, len) < 0) {
        // The frame has left its FIFO but not reached the adapter (at most a
        // piece of its line did): the FIFO's drop count keeps the trace.
        FifoRecordDrops(dev->Index | INDEX_TX, 1);
        ComDrvClose(dev->Link);
        return -1;
    }
    dev->FramesWritten.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t SlcanReceive(SlcanDevice *dev) {
    int32_t waiting = ComDrvRxCount(dev->Link);
    int32_t n = waiting;
    if (n > 0) {
        if (n > static_cast<int32_t>(sizeof dev->RxBuf))
            n = static_cast<int32_t>(sizeof dev->RxBuf);
        n = ComDrvRead(dev->Link, dev->RxBuf, static_cast<uint32_t>(n));
    }
    dev->RxMore = n > 0 && waiting > n;
    if (n < 0) {
        ComDrvClose(dev->Link);
        return -1;
    }
    if (n == 0)
        return 0;
    // Status lines work on a copy, so that readers on other threads never
    // wait for the routing of a whole read. Only this thread writes the
    // status while it runs, so taking the copy needs no lock; storing it back
    // does, for the readers.
    CanDeviceStatus status = dev->Status;
    int32_t frames = SlcanRxBytes(&dev->Rx, &status, dev->RxBuf, static_cast<uint32_t>(n));
    dev->FramesDecoded.fetch_add(static_cast<uint64_t>(frames), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(dev->StatusLock);
    dev->Status.CanStatus = status.CanStatus;
    dev->Status.FifoStatus = status.FifoStatus;
    return 1;
}
