// Adapter byte streams of any content through line assembly, frame and
// status decoding and every time-stamp mode. No root exists, so decoded
// frames are dropped by the routing; what matters is that no input reads or
// writes outside the line buffer or the frame record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "slcan/codec.h"
#include "slcan/receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static SlcanRx rx;
    rx.TsMode.store(data[0]);
    rx.Ts = SlcanTsState{data[1], 0};
    CanDeviceStatus status{CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK};
    // Split the stream in two reads so that lines carry over between them.
    size_t half = (size - 2) / 2;
    SlcanRxBytes(&rx, &status, data + 2, uint32_t(half));
    SlcanRxBytes(&rx, &status, data + 2 + half, uint32_t(size - 2 - half));
    if (status.CanStatus > CAN_STATUS_PASSIV || status.FifoStatus > CAN_FIFO_HW_SW_OVERRUN) __builtin_trap();

    // Every line the assembler yields, decoded on its own: a frame it accepts
    // must encode to a line that decodes again.
    SlcanLineAsm lines{};
    for (size_t i = 2; i < size; ++i) {
        uint32_t length = 0;
        if (SlcanLineFeed(&lines, data[i], &length) != SLCAN_LINE_TEXT) continue;
        if (length > SLCAN_LINE_MAX) __builtin_trap();
        CanMsg msg;
        int32_t raw;
        if (SlcanParseFrame(lines.Line[0], lines.Line + 1, length - 1, &msg, &raw) != 0) continue;
        if ((msg.Flags & CAN_FLAG_LEN_MASK) > 8 || raw > 0xFFFF) __builtin_trap();
        char out[SLCAN_FRAME_LINE_MAX];
        uint32_t n = SlcanEncodeFrame(&msg, out);
        CanMsg again;
        if (n > SLCAN_FRAME_LINE_MAX || SlcanParseFrame(out[0], out + 1, n - 2, &again, &raw) != 0)
            __builtin_trap();
        if (std::memcmp(again.Data, msg.Data, 8) != 0 || again.Flags != msg.Flags) __builtin_trap();
    }
    return 0;
}
