#include "slcan/receive.h"

#include <cstring>

#include "api/records.h"
#include "core/route.h"
#include "log/log.h"

int32_t SlcanRxCanStatus(const SlcanRx *rx)
{
    if (rx->Node.State == SLCAN_NODE_BUS_OFF) return CAN_STATUS_BUS_OFF;
    int32_t status = SlcanCanStatusOfFlags(rx->Flags);
    if (rx->Node.State == SLCAN_NODE_PASSIVE && status < CAN_STATUS_PASSIV) status = CAN_STATUS_PASSIV;
    if (status == CAN_STATUS_OK && rx->Refusal) status = CAN_STATUS_ERROR;
    return status;
}

void SlcanRxResetBusState(SlcanRx *rx)
{
    rx->Flags = 0;
    rx->Node = SlcanNodeStatus{};
    rx->Refusal = false;
}

int32_t SlcanDecodeFrame(SlcanRx *rx, char kind, const char *text, uint32_t length, CanMsg *msg)
{
    int32_t raw;
    if (SlcanParseFrame(kind, text, length, msg, &raw) != 0) return -1;
    SlcanStampFrame(rx->TsMode.load(std::memory_order_relaxed), raw, &rx->Ts, msg);
    return 0;
}

namespace {

// Frames decoded from one stretch of bytes wait here to be routed together,
// under one hold of the list lock instead of one per frame.
constexpr uint32_t kBatchFrames = 64;

struct RxBatch {
    CanMsg Frames[kBatchFrames];
    uint32_t Count;
};

// Routes and logs the waiting frames, in order. A frame lost to a full FIFO
// must reach the application like the adapter's own overrun: through the
// device status.
void FlushBatch(SlcanRx *rx, CanDeviceStatus *status, RxBatch *batch)
{
    if (batch->Count == 0) return;
    int32_t overrun = 0;
    RouteFrames(rx->Index, batch->Frames, batch->Count, &overrun);
    if (overrun) status->FifoStatus |= CAN_FIFO_SW_OVERRUN;
    if (LogEnabled(LOG_RX))
        for (uint32_t i = 0; i < batch->Count; ++i)
            LogFramePrefixed(LOG_RX, &batch->Frames[i], "CAN RxD: ");
    batch->Count = 0;
}

void KeepAnswer(SlcanRx *rx, const char *line, uint32_t length)
{
    uint32_t n = length < SLCAN_ANSWER_MAX ? length : SLCAN_ANSWER_MAX;
    std::memcpy(rx->Answer, line, n);
    rx->Answer[n] = '\0';
    ++rx->AnswerLines;
}

// The status-flag byte: warning, passive and overrun as the adapter says;
// the bus-error bit is counted, and a run of such lines logged once.
void TakeStatusLine(SlcanRx *rx, CanDeviceStatus *status, const char *digits)
{
    int32_t flags = SlcanStatusFlags(digits);
    if (flags < 0) return;
    rx->Flags = static_cast<uint8_t>(flags);
    status->CanStatus = SlcanRxCanStatus(rx);
    if (flags & SLCAN_FLAG_DATA_OVERRUN) status->FifoStatus |= CAN_FIFO_HW_OVERRUN;
    bool busError = (flags & SLCAN_FLAG_BUS_ERROR) != 0;
    if (busError) {
        ++rx->BusErrors;
        if (!rx->BusErrorRun)
            LogWrite(LOG_STATUS, 0, "Device %u: Adapter meldet Busfehler (F%02X)", IndexSlot(rx->Index),
                     static_cast<unsigned>(flags));
    }
    rx->BusErrorRun = busError;
}

// One whole line without its CR. Frame lines are decoded into the batch,
// status lines update the status, the "z"/"Z" answers to frame lines go to
// the answer hook; every other line carries nothing the driver uses.
void TakeLine(SlcanRx *rx, CanDeviceStatus *status, RxBatch *batch, const char *line,
              uint32_t length, int32_t *frames)
{
    char kind = line[0];
    if (kind == 't' || kind == 'T' || kind == 'r' || kind == 'R') {
        if (SlcanDecodeFrame(rx, kind, line + 1, length - 1, &batch->Frames[batch->Count]) != 0) {
            ++rx->Malformed;
            return;
        }
        ++*frames;
        if (++batch->Count == kBatchFrames) FlushBatch(rx, status, batch);
    } else if (kind == 'F' && length == 3) {
        TakeStatusLine(rx, status, line + 1);
        ++rx->StatusLines;
    } else if (kind == 'f' && SlcanParseNodeStatus(line, length, &rx->Node) == 0) {
        status->CanStatus = SlcanRxCanStatus(rx);
        ++rx->NodeLines;
    } else if ((kind == 'z' || kind == 'Z') && length == 1 && rx->FrameAnswer != nullptr) {
        rx->FrameAnswer(rx->FrameAnswerContext, false);
    } else {
        KeepAnswer(rx, line, length);
    }
}

bool EndsLine(uint8_t byte) { return byte == SLCAN_CR || byte == SLCAN_BEL; }

// Position of the first CR or BEL in bytes[from, n), or n.
uint32_t LineEnd(const uint8_t *bytes, uint32_t from, uint32_t n)
{
    const void *cr = std::memchr(bytes + from, SLCAN_CR, n - from);
    uint32_t end = cr != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(cr) - bytes) : n;
    const void *bel = std::memchr(bytes + from, SLCAN_BEL, end - from);
    return bel != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(bel) - bytes) : end;
}

}  // namespace

int32_t SlcanRxBytes(SlcanRx *rx, CanDeviceStatus *status, const uint8_t *bytes, uint32_t n)
{
    RxBatch batch;
    batch.Count = 0;
    int32_t frames = 0;
    SlcanLineAsm *lines = &rx->Lines;
    uint32_t i = 0;
    while (i < n) {
        uint8_t first = bytes[i];
        if (lines->LineLen == 0 && !lines->Discard && !EndsLine(first) && first != SLCAN_LF) {
            // A new line: when its CR is among these bytes, it is decoded
            // where it lies, without being copied into the assembly buffer.
            uint32_t end = LineEnd(bytes, i + 1, n);
            if (end < n && bytes[end] == SLCAN_CR && end - i <= SLCAN_LINE_MAX) {
                TakeLine(rx, status, &batch, reinterpret_cast<const char *>(bytes + i), end - i,
                         &frames);
                i = end + 1;
                continue;
            }
            // A line that goes on in the next read, ends in BEL or is too
            // long is assembled byte by byte; none of these bytes ends a line.
            for (; i < end; ++i) {
                uint32_t ignored = 0;
                (void)SlcanLineFeed(lines, bytes[i], &ignored);
            }
            continue;
        }
        uint32_t length = 0;
        switch (SlcanLineFeed(lines, bytes[i++], &length)) {
        case SLCAN_LINE_MORE:
            break;
        case SLCAN_LINE_ACK:
            rx->Reply = 1;
            break;
        case SLCAN_LINE_BEL:
            if (rx->FrameAnswer == nullptr || !rx->FrameAnswer(rx->FrameAnswerContext, true))
                rx->Reply = -1;
            break;
        case SLCAN_LINE_TEXT:
            TakeLine(rx, status, &batch, lines->Line, length, &frames);
            break;
        }
    }
    FlushBatch(rx, status, &batch);
    return frames;
}
