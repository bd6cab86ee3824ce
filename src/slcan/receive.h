// The receive step of a device thread: bytes read from the adapter become
// lines; frame lines become time-stamped CanMsg records that are routed to
// the filters and FIFOs and logged; status lines update the device status;
// empty lines and BEL answer the command in flight.
#pragma once

#include <atomic>
#include <cstdint>

#include "slcan/codec.h"
#include "zepslcan.h"

// Receive state that a device embeds. Only its device thread touches it,
// except TsMode.
struct SlcanRx {
    uint32_t Index;  // CanIndex of the receiving device
    // Low byte of the device variable TimeStampMode; its change hook stores
    // it from whichever thread sets the variable.
    std::atomic<uint8_t> TsMode;
    SlcanTsState Ts;  // zero it when the channel starts
    // Answer to the command in flight: 0 none yet, 1 an empty line came
    // (accepted), -1 a BEL came (refused). The command path clears it before
    // it sends; only the receive step sets it.
    int32_t Reply;
    SlcanLineAsm Lines;  // the line being assembled, carried between reads
    // Answer lines to the command path's questions ("V...", "N..."): the
    // last one other than a frame or status line (cut to its first
    // SLCAN_ANSWER_MAX characters) and a count of them; and a count of the
    // status lines, which answer "F".
    char Answer[SLCAN_ANSWER_MAX + 1];
    uint32_t AnswerLines;
    uint32_t StatusLines;
    // Told of every answer to a frame line: "z"/"Z" (refused false) and BEL
    // (refused true). A BEL it claims (returns true) answered a frame line
    // and leaves Reply alone. Optional.
    bool (*FrameAnswer)(void *context, bool refused);
    void *FrameAnswerContext;
};

// Builds the time-stamped frame of one line into *msg; text follows the
// kind letter. 0, or -1 when the line is malformed (the frame is dropped).
// The one decoding step of the receive path: SlcanRxBytes routes and logs
// what it builds, a batch at a time.
int32_t SlcanDecodeFrame(SlcanRx *rx, char kind, const char *text, uint32_t length, CanMsg *msg);

// Processes n received bytes in order; status lines update *status, and a
// frame that a full receive FIFO dropped ORs CAN_FIFO_SW_OVERRUN into its
// FifoStatus. The frames are routed in order, in batches under one hold of
// the list lock each, all before the call returns. Returns the number of
// frames decoded.
int32_t SlcanRxBytes(SlcanRx *rx, CanDeviceStatus *status, const uint8_t *bytes, uint32_t n);
