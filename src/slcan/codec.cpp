#include "slcan/codec.h"

#include <cstring>

#include "config/pctime.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Digit values by character, 16 for a non-digit: one load per digit on the
// receive path instead of three range tests.
struct HexValues {
    uint8_t Of[256];
    constexpr HexValues() : Of()
    {
        for (int c = 0; c < 256; ++c) Of[c] = 16;
        for (int c = '0'; c <= '9'; ++c) Of[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) Of[c] = static_cast<uint8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) Of[c] = static_cast<uint8_t>(c - 'a' + 10);
    }
};
constexpr HexValues kHexValues;

inline uint32_t HexOf(char c) { return kHexValues.Of[static_cast<uint8_t>(c)]; }

// The byte of the two digits at p, or a value above 0xFF when either is no digit.
inline uint32_t HexPair(const char *p)
{
    uint32_t hi = HexOf(p[0]);
    uint32_t lo = HexOf(p[1]);
    return (hi | lo) > 15 ? 0x100 : hi * 16 + lo;
}

char *PutHex(char *out, uint32_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kHexUpper[value & 0xF];
        value >>= 4;
    }
    return out + digits;
}

}  // namespace

uint32_t HexDigitValue(char c) { return HexOf(c); }

int32_t HexByteParse(const char **cursor, uint8_t *byte)
{
    const char *p = *cursor;
    // The second digit is looked at only when the first is one: the text
    // may end behind it.
    if (HexOf(p[0]) > 15) return -1;
    uint32_t value = HexPair(p);
    if (value > 0xFF) return -1;
    *byte = static_cast<uint8_t>(value);
    *cursor = p + 2;
    return 0;
}

uint32_t SlcanEncodeFrame(const CanMsg *msg, char *line)
{
    bool eff = (msg->Flags & CAN_FLAG_EFF) != 0;
    bool rtr = (msg->Flags & CAN_FLAG_RTR) != 0;
    uint32_t len = msg->Flags & CAN_FLAG_LEN_MASK;
    if (len > 8) len = 8;
    char *p = line;
    *p++ = rtr ? (eff ? 'R' : 'r') : (eff ? 'T' : 't');
    p = eff ? PutHex(p, msg->Id & 0x1FFFFFFFu, 8) : PutHex(p, msg->Id & 0x7FFu, 3);
    *p++ = static_cast<char>('0' + len);
    if (!rtr)
        for (uint32_t i = 0; i < len; ++i) p = PutHex(p, msg->Data[i], 2);
    *p++ = '\r';
    return static_cast<uint32_t>(p - line);
}

SlcanLineEvent SlcanLineFeed(SlcanLineAsm *lines, uint8_t byte, uint32_t *length)
{
    switch (byte) {
    case SLCAN_BEL:
        lines->LineLen = 0;
        lines->Discard = false;
        return SLCAN_LINE_BEL;
    case SLCAN_CR:
        if (lines->Discard) {
            lines->Discard = false;
            return SLCAN_LINE_MORE;
        }
        if (lines->LineLen == 0) return SLCAN_LINE_ACK;
        *length = lines->LineLen;
        lines->LineLen = 0;
        return SLCAN_LINE_TEXT;
    case SLCAN_LF:
        // Adapters that end lines with CR LF would otherwise start every
        // following line with an LF, and no frame or reply would be seen.
        if (lines->LineLen == 0) return SLCAN_LINE_MORE;
        break;
    default:
        break;
    }
    if (lines->Discard)
        return SLCAN_LINE_MORE;
    if (lines->LineLen < SLCAN_LINE_MAX) {
        lines->Line[lines->LineLen++] = static_cast<char>(byte);
    } else {
        // Restarting here would make the line's tail a line of its own:
        // noise could pass as a frame, or its CR as a command's answer.
        lines->LineLen = 0;
        lines->Discard = true;
    }
    return SLCAN_LINE_MORE;
}

int32_t SlcanParseFrame(char kind, const char *text, uint32_t length, CanMsg *msg, int32_t *raw)
{
    std::memset(msg, 0, sizeof(CanMsg));
    *raw = -1;
    bool extended = kind == 'T' || kind == 'R';
    bool remote = kind == 'r' || kind == 'R';
    if (!extended && kind != 't' && kind != 'r') return -1;
    uint32_t d = extended ? 8 : 3;
    if (length <= d) return -1;
    char lenDigit = text[d];
    if (lenDigit < '0' || lenDigit > '8') return -1;
    uint32_t len = static_cast<uint32_t>(lenDigit - '0');
    uint32_t id = 0;
    for (uint32_t i = 0; i < d; ++i) {
        uint32_t v = HexOf(text[i]);
        if (v > 15) break;
        id = id * 16 + v;
    }
    msg->Id = id;
    msg->Flags = len | (extended ? CAN_FLAG_EFF : 0) | (remote ? CAN_FLAG_RTR : 0);
    // A remote frame carries its length digit but no data digits.
    uint32_t dataBytes = remote ? 0 : len;
    if (d + 2 * dataBytes >= length) return -1;
    uint32_t remaining = length - (d + 1 + 2 * dataBytes);
    // Every digit read below lies within length: the test above and
    // remaining say so.
    const char *cursor = text + d + 1;
    for (uint32_t i = 0; i < dataBytes; ++i, cursor += 2) {
        uint32_t value = HexPair(cursor);
        if (value > 0xFF) return -1;
        msg->Data[i] = static_cast<uint8_t>(value);
    }
    if (remaining >= 4) {
        uint32_t hi = HexPair(cursor);
        uint32_t lo = HexPair(cursor + 2);
        if ((hi | lo) > 0xFF) return -1;
        *raw = static_cast<int32_t>(hi * 256 + lo);
    }
    return 0;
}

void SlcanAdapterTime(SlcanTsState *ts, uint32_t raw, CanMsg *msg)
{
    if (ts->TsLast > raw) ts->TsWrap += SLCAN_TS_WRAP_MS;
    ts->TsLast = raw;
    uint32_t ms = raw + ts->TsWrap;
    msg->TimeSec = ms / 1000;
    msg->TimeUSec = (ms % 1000) * 1000;
}

void SlcanStampFrame(uint8_t mode, int32_t raw, SlcanTsState *ts, CanMsg *msg)
{
    if (raw >= 0 && mode >= TS_ADAPTER) {
        if (mode == TS_ADAPTER_RAW) {
            msg->TimeSec = 0;
            msg->TimeUSec = static_cast<uint32_t>(raw);
        } else {
            SlcanAdapterTime(ts, static_cast<uint32_t>(raw), msg);
        }
    } else if (mode == TS_PC || mode == TS_ADAPTER_PC) {
        PcTime now = PcTimeNow();
        msg->TimeSec = now.Sec;
        msg->TimeUSec = now.USec;
    } else {
        msg->TimeSec = 0;
        msg->TimeUSec = 0;
    }
}

int32_t SlcanStatusLine(CanDeviceStatus *status, const char *text)
{
    // The adapter's status-flag byte.
    constexpr uint8_t kErrorWarning = 0x04;
    constexpr uint8_t kDataOverrun = 0x08;
    constexpr uint8_t kErrorPassive = 0x20;
    constexpr uint8_t kBusError = 0x80;  // set by the adapters while the controller is bus-off
    uint8_t flags;
    if (HexByteParse(&text, &flags) != 0) return -1;
    if (flags & kBusError)
        status->CanStatus = CAN_STATUS_BUS_OFF;
    else if (flags & kErrorPassive)
        status->CanStatus = CAN_STATUS_PASSIV;
    else if (flags & kErrorWarning)
        status->CanStatus = CAN_STATUS_WARNING;
    else
        status->CanStatus = CAN_STATUS_OK;
    if (flags & kDataOverrun) status->FifoStatus |= CAN_FIFO_HW_OVERRUN;
    return 0;
}
