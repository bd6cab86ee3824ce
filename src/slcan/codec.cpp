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
    // Every identifier digit must be one, and the identifier must fit its
    // kind: serial noise must not pass for a frame.
    uint32_t id = 0;
    for (uint32_t i = 0; i < d; ++i) {
        uint32_t v = HexOf(text[i]);
        if (v > 15) return -1;
        id = id * 16 + v;
    }
    if (id > (extended ? SLCAN_EXT_ID_MAX : SLCAN_STD_ID_MAX)) return -1;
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

int32_t SlcanStatusFlags(const char *text)
{
    uint8_t flags;
    if (HexByteParse(&text, &flags) != 0) return -1;
    return flags;
}

int32_t SlcanCanStatusOfFlags(uint8_t flags)
{
    // The bus-error bit (0x80) only says that an error counter went up: it
    // is counted, never taken for bus-off, which this byte cannot tell.
    if (flags & SLCAN_FLAG_ERROR_PASSIVE) return CAN_STATUS_PASSIV;
    if (flags & SLCAN_FLAG_ERROR_WARNING) return CAN_STATUS_WARNING;
    return CAN_STATUS_OK;
}

namespace {

// The text after "key=" in line, or null.
const char *ValueOf(const char *line, const char *key)
{
    const char *at = std::strstr(line, key);
    return at != nullptr ? at + std::strlen(key) : nullptr;
}

// A counter or percentage at p, decimal or with "0x" hexadecimal; -1 if
// there is no digit.
int32_t SmallNumber(const char *p)
{
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    int32_t value = 0;
    int digits = 0;
    for (; digits < 4; ++digits, ++p) {
        uint32_t v = HexDigitValue(*p);
        if (v >= base) break;
        value = value * static_cast<int32_t>(base) + static_cast<int32_t>(v);
    }
    return digits > 0 ? value : -1;
}

}  // namespace

int32_t SlcanParseNodeStatus(const char *line, uint32_t length, SlcanNodeStatus *node)
{
    // "f: node_sts=ER_ACTV, last_err_code=0, err_cnt_tx_rx=[0x00, 0x00], est_bus_load_percent=3"
    char text[SLCAN_ANSWER_MAX + 64];
    if (length < 3 || length >= sizeof text || line[0] != 'f' || line[1] != ':') return -1;
    std::memcpy(text, line, length);
    text[length] = '\0';
    const char *state = ValueOf(text, "node_sts=");
    if (state == nullptr) return -1;
    SlcanNodeStatus out;
    if (std::strncmp(state, "BUS_OFF", 7) == 0)
        out.State = SLCAN_NODE_BUS_OFF;
    else if (std::strncmp(state, "ER_PSSV", 7) == 0)
        out.State = SLCAN_NODE_PASSIVE;
    else if (std::strncmp(state, "ER_ACTV", 7) == 0)
        out.State = SLCAN_NODE_ACTIVE;
    else
        return -1;
    if (const char *counts = ValueOf(text, "err_cnt_tx_rx=[")) {
        out.ErrorsTx = SmallNumber(counts);
        const char *comma = std::strchr(counts, ',');
        if (comma != nullptr) {
            while (*++comma == ' ') {
            }
            out.ErrorsRx = SmallNumber(comma);
        }
    }
    if (const char *load = ValueOf(text, "est_bus_load_percent=")) out.BusLoad = SmallNumber(load);
    *node = out;
    return 0;
}
