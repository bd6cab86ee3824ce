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
    // The bus as the adapter told it since the last mode command: the last
    // status-flag byte, the controller's state from the last "f" answer
    // (NodeLines counts those answers), and a refused frame, which shows as
    // ERROR while nothing graver is known.
    uint8_t Flags;
    SlcanNodeStatus Node;
    uint32_t NodeLines;
    bool Refusal;
    // Status lines with the bus-error flag since the open, and whether the
    // last one had it (a run of them is logged once).
    uint32_t BusErrors;
    bool BusErrorRun;
    // Frame lines thrown away as malformed since the open.
    uint32_t Malformed;
    // Told of every answer to a frame line: "z"/"Z" (refused false) and BEL
    // (refused true). A BEL it claims (returns true) answered a frame line
    // and leaves Reply alone. Optional.
    bool (*FrameAnswer)(void *context, bool refused);
    void *FrameAnswerContext;
};

// The CanStatus that the last status line, the last "f" answer and a refusal
// together say.
int32_t SlcanRxCanStatus(const SlcanRx *rx);
// Forgets the bus state told before a mode command.
void SlcanRxResetBusState(SlcanRx *rx);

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
