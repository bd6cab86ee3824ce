// The SLCAN text of the frame path, free of I/O: hexadecimal digits, frame
// lines written to the adapter, assembly of the adapter's byte stream into
// lines, frame and status lines read from it, and the adapter's time stamps.
//
// Line layout: kind letter ("t" standard, "T" extended, "r"/"R" remote),
// identifier (3 or 8 hex digits), length digit, data (2 hex digits a byte,
// none for a remote frame), on received lines optionally a 4-digit adapter
// time in ms, then CR.
#pragma once

#include <cstdint>

#include "zepslcan.h"

constexpr uint32_t SLCAN_LINE_MAX = 1024;       // characters of one received line, without CR
constexpr uint32_t SLCAN_FRAME_LINE_MAX = 27;   // longest frame line written, with CR
constexpr uint32_t SLCAN_ANSWER_MAX = 64;       // characters kept of an answer line ("V1011")
constexpr uint8_t SLCAN_BEL = 0x07;
constexpr uint8_t SLCAN_CR = 0x0D;
constexpr uint8_t SLCAN_LF = 0x0A;
constexpr uint32_t SLCAN_STD_ID_MAX = 0x7FF;
constexpr uint32_t SLCAN_EXT_ID_MAX = 0x1FFFFFFF;

// Time-stamp modes (the low byte of the device variable TimeStampMode).
constexpr uint8_t TS_OFF = 0;          // no time stamp
constexpr uint8_t TS_PC = 1;           // PC time at decoding
constexpr uint8_t TS_ADAPTER = 2;      // adapter time made continuous; also 5 to 255
constexpr uint8_t TS_ADAPTER_RAW = 3;  // raw 16-bit adapter value in TimeUSec
constexpr uint8_t TS_ADAPTER_PC = 4;   // adapter time, PC time for lines without one
// The adapter's millisecond clock counts 0 to 59999 and starts again.
constexpr uint32_t SLCAN_TS_WRAP_MS = 60000;

// 0 to 15 for a hexadecimal digit of either case, 16 for anything else.
uint32_t HexDigitValue(char c);
// Two hex digits at *cursor: stores the byte, advances the cursor by 2 and
// returns 0; -1 (nothing stored, cursor kept) if either is not a digit.
int32_t HexByteParse(const char **cursor, uint8_t *byte);

// Writes the frame line of msg, CR included, to line (room for
// SLCAN_FRAME_LINE_MAX) and returns its length. Len is taken as at most 8 and
// the identifier is cut to 11 or 29 bits, so the line always is a valid one.
uint32_t SlcanEncodeFrame(const CanMsg *msg, char *line);

// Assembly of received bytes into lines.
struct SlcanLineAsm {
    uint32_t LineLen;  // characters held in Line
    bool Discard;      // the line outgrew Line: its bytes are dropped up to its CR
    char Line[SLCAN_LINE_MAX];
};

enum SlcanLineEvent : int32_t {
    SLCAN_LINE_MORE = 0,  // the byte was taken (or dropped); no line ended
    SLCAN_LINE_ACK = 1,   // an empty line: the adapter accepted a command
    SLCAN_LINE_BEL = 2,   // BEL: the adapter refused a command; a partial line is dropped
    SLCAN_LINE_TEXT = 3,  // a line ended: Line[0 .. *length) until the next feed
};

// Feeds one byte. A line longer than SLCAN_LINE_MAX is thrown away up to
// its CR (or a BEL), so no piece of it is taken for a frame or an answer.
// An LF at the start of a line is the tail of a CR LF line end and is skipped.
SlcanLineEvent SlcanLineFeed(SlcanLineAsm *lines, uint8_t byte, uint32_t *length);

// Decodes the characters after the kind letter of a frame line into msg
// (every other field 0, no time stamp). *raw receives the adapter's time
// stamp, or -1 when the line carries none. 0, or -1 for a malformed line.
// A line whose identifier has a digit that is not hex, or exceeds 11 bits
// (standard) or 29 bits (extended), is malformed.
int32_t SlcanParseFrame(char kind, const char *text, uint32_t length, CanMsg *msg, int32_t *raw);

// Adapter clock state, zeroed when the channel starts.
struct SlcanTsState {
    uint32_t TsLast;  // last adapter value seen
    uint32_t TsWrap;  // ms added for the wrap-arounds seen since the start
};

// Continuous time of an adapter value: a value below the one before adds one
// wrap of SLCAN_TS_WRAP_MS. Fills TimeSec and TimeUSec.
void SlcanAdapterTime(SlcanTsState *ts, uint32_t raw, CanMsg *msg);

// Fills TimeSec and TimeUSec of a decoded frame by the time-stamp mode;
// raw is the line's adapter time stamp, or -1 when it carried none.
void SlcanStampFrame(uint8_t mode, int32_t raw, SlcanTsState *ts, CanMsg *msg);

// Bits of the adapter's status-flag byte ("F" + two hex digits).
constexpr uint8_t SLCAN_FLAG_ERROR_WARNING = 0x04;
constexpr uint8_t SLCAN_FLAG_DATA_OVERRUN = 0x08;
constexpr uint8_t SLCAN_FLAG_ERROR_PASSIVE = 0x20;
constexpr uint8_t SLCAN_FLAG_BUS_ERROR = 0x80;  // an error counter went up

// The flag byte of a status line's two hex digits, or -1 when they are not hex.
int32_t SlcanStatusFlags(const char *text);
// CanStatus as the flag byte tells it: PASSIV (0x20), WARNING (0x04) or OK.
// The byte has no bus-off bit.
int32_t SlcanCanStatusOfFlags(uint8_t flags);

// The controller's state as the answer to "f" tells it, on adapters that
// know that command ("f: node_sts=BUS_OFF|ER_PSSV|ER_ACTV, last_err_code=..,
// err_cnt_tx_rx=[0xTT, 0xRR], est_bus_load_percent=NN").
enum SlcanNodeState : int32_t {
    SLCAN_NODE_UNKNOWN = 0,
    SLCAN_NODE_ACTIVE = 1,
    SLCAN_NODE_PASSIVE = 2,
    SLCAN_NODE_BUS_OFF = 3,
};
struct SlcanNodeStatus {
    int32_t State = SLCAN_NODE_UNKNOWN;
    int32_t ErrorsTx = -1;  // -1 where the line did not tell
    int32_t ErrorsRx = -1;
    int32_t BusLoad = -1;   // percent
};
// 0 and *node filled for such a line (without its CR), -1 for anything else.
int32_t SlcanParseNodeStatus(const char *line, uint32_t length, SlcanNodeStatus *node);
