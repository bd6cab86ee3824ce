#include "slcan/framepath.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/fifo.h"
#include "log/log.h"
#include "slcan/codec.h"
#include "slcan/comdrv.h"
#include "slcan/device.h"
#include "slcan/receive.h"
#include "slcan/txpath.h"

int32_t SlcanWriteFrames(SlcanDevice *dev, uint32_t most, bool fromFifo) {
    CanMsg msgs[SLCAN_TX_WINDOW_MAX];
    int64_t since[SLCAN_TX_WINDOW_MAX];
    most = std::min<uint32_t>(most, SLCAN_TX_WINDOW_MAX);
    uint32_t retries = TxWindowTakeRetries(&dev->Tx.Window, msgs, since, most);
    if (retries > 0)
        dev->Tx.Retried.fetch_add(retries, std::memory_order_relaxed);
    int32_t n = static_cast<int32_t>(retries);
    if (fromFifo && retries < most) {
        int32_t got = FifoGetByIndex(dev->Index | INDEX_TX, msgs + retries, static_cast<int32_t>(most - retries));
        n += got > 0 ? got : 0;
    }
    for (int32_t i = static_cast<int32_t>(retries); i < n; ++i)
        since[i] = 0;  // first written now
    if (n <= 0)
        return 0;
    // One record per frame, as the trace of a single frame looks, however
    // many frames share the write.
    if (LogEnabled(LOG_TX)) {
        for (int32_t i = 0; i < n; ++i) {
            LogWrite(LOG_TX, LOG_BEGIN, "TXD Messages\n");
            LogFrames(LOG_TX, LOG_END, &msgs[i], 1);
        }
    }
    // All lines in one write: a USB link then carries them in one packet.
    char lines[SLCAN_TX_WINDOW_MAX * SLCAN_FRAME_LINE_MAX];
    uint32_t len = 0;
    for (int32_t i = 0; i < n; ++i)
        len += SlcanEncodeFrame(&msgs[i], lines + len);
    if (ComDrvWrite(dev->Link, lines, len) < 0) {
        // The frames have left their FIFO but are not known to have reached
        // the adapter (a piece of their lines may have): the FIFO's drop
        // count keeps the trace, and like the frames in flight they count
        // as unanswered, where the application can read them.
        FifoRecordDrops(dev->Index | INDEX_TX, static_cast<uint32_t>(n));
        dev->FramesWriteFailed.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        ComDrvClose(dev->Link);
        SlcanTxWriteFailed(dev, static_cast<uint32_t>(n));
        return -1;
    }
    dev->FramesWritten.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    SlcanTxWritten(dev, msgs, since, n);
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
        SlcanTxLinkLost(dev);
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
