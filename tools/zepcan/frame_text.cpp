/*
 * Converts CAN frames between CanMsg and the text forms of the SocketCAN utilities and SLCAN, and
 * parses ID:MASK filters. Parsing fills a zeroed CanMsg and puts the data length in the low bits
 * of Flags, next to the EFF and RTR bits. Every writer reads that length back through LenOf, which
 * caps it at 8, and prints the identifier through IdText with 3 or 8 digits depending on EFF. Each
 * bus state maps through ErrorFrameOf to a single SocketCAN error frame, which the log line, the
 * candump -e line and the error class all share.
 */
#include "zepcan/frame_text.h"

#include "zepcan/driver_text.h"

#include <cstdio>
#include <cstring>

namespace {

// The 11-bit and 29-bit identifier limits. IdText also uses them as masks, so stray high bits in
// Id never widen the printed field.
constexpr uint32_t kStdIdMax = 0x7FF;
constexpr uint32_t kExtIdMax = 0x1FFFFFFF;

// Returns -1 for any character that is not a hex digit, and every caller treats that as a failure.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// All of text is hexadecimal digits (at least one, at most eight).
bool ParseHex(const std::string &text, uint32_t &value)
{
    // Eight digits fill exactly 32 bits, so the shift below never loses a digit: "1FFFFFFF" gives
    // 0x1FFFFFFF. An empty string fails here instead of yielding 0.
    if (text.empty() || text.size() > 8)
        return false;
    value = 0;
    for (char c : text) {
        int v = HexValue(c);
        if (v < 0)
            return false;
        // Each digit moves the earlier ones up four bits: "7FF" gives 0x7, then 0x7F, then 0x7FF.
        value = value << 4 | static_cast<uint32_t>(v);
    }
    return true;
}

// A length field above 8 is capped at 8, which keeps every writer from printing more bytes than a
// classic frame carries.
uint8_t LenOf(const CanMsg &msg)
{
    uint32_t len = msg.Flags & CAN_FLAG_LEN_MASK;
    return static_cast<uint8_t>(len > 8 ? 8 : len);
}

std::string IdText(const CanMsg &msg)
{
    // Sixteen bytes hold the eight digits of an extended identifier plus the terminating NUL.
    char buf[16];
    if (msg.Flags & CAN_FLAG_EFF)
        std::snprintf(buf, sizeof buf, "%08X", msg.Id & kExtIdMax);
    else
        std::snprintf(buf, sizeof buf, "%03X", msg.Id & kStdIdMax);
    return buf;
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

bool ParseFrameText(const std::string &text, CanMsg &msg, std::string &err)
{
    // Zeroing first means Flags starts with no length, EFF or RTR bits, and every Data byte past
    // the parsed ones is 0.
    std::memset(&msg, 0, sizeof msg);
    // The first '#' splits the text. In "123##..." the data then begins with '#' and fails as
    // non-hex.
    size_t hash = text.find('#');
    if (hash == std::string::npos) {
        err = "missing '#' between identifier and data";
        return false;
    }
    std::string id = text.substr(0, hash);
    std::string data = text.substr(hash + 1);
    // The digit count, not the value, chooses the frame kind: "00000123#" is an extended frame
    // with identifier 0x123.
    if (id.size() != 3 && id.size() != 8) {
        err = "the identifier needs 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    uint32_t value = 0;
    if (!ParseHex(id, value)) {
        err = "the identifier is not hexadecimal";
        return false;
    }
    bool extended = id.size() == 8;
    // Three hex digits can reach 0xFFF and eight can reach 0xFFFFFFFF, so the value needs its own
    // check: "800#11" fails here.
    if (value > (extended ? kExtIdMax : kStdIdMax)) {
        err = extended ? "an extended identifier is at most 1FFFFFFF" : "a standard identifier is at most 7FF";
        return false;
    }
    msg.Id = value;
    if (extended)
        msg.Flags |= CAN_FLAG_EFF;

    // "R" alone is a remote frame of length 0. "R0" to "R8" put the length into the low bits of
    // Flags, so "123#R2" gives RTR|2.
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        msg.Flags |= CAN_FLAG_RTR;
        if (data.size() == 1)
            return true;
        if (data.size() == 2 && data[1] >= '0' && data[1] <= '8') {
            msg.Flags |= static_cast<uint32_t>(data[1] - '0');
            return true;
        }
        err = "a remote frame is written R or R followed by its length 0 to 8";
        return false;
    }

    uint32_t len = 0;
    size_t i = 0;
    while (i < data.size()) {
        // A dot is skipped only after at least one byte and when more text follows. "11.22" gives
        // 0x11 and 0x22. A leading dot fails as non-hex, and a trailing dot fails the two-digit
        // check.
        if (data[i] == '.' && len > 0 && i + 1 < data.size()) {
            ++i;
            continue;
        }
        // Reached when a single digit is left over, as in "112".
        if (i + 1 >= data.size()) {
            err = "the data needs two hex digits per byte";
            return false;
        }
        int hi = HexValue(data[i]);
        int lo = HexValue(data[i + 1]);
        if (hi < 0 || lo < 0) {
            err = "the data is not hexadecimal";
            return false;
        }
        // This is checked only after the pair is valid, so a ninth well-formed byte gets the
        // length message rather than a hex one.
        if (len == 8) {
            err = "a frame carries at most 8 data bytes";
            return false;
        }
        msg.Data[len++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    // An empty data part ("123#") makes a data frame of length 0.
    msg.Flags |= len;
    return true;
}

std::string FrameText(const CanMsg &msg)
{
    // Remote frames print 'R' with a length digit only when the length is nonzero, so
    // ParseFrameText reads the output back to the same frame. Data bytes are upper-case and have
    // no dots.
    std::string out = IdText(msg) + "#";
    uint8_t len = LenOf(msg);
    if (msg.Flags & CAN_FLAG_RTR) {
        out += 'R';
        if (len > 0)
            out += static_cast<char>('0' + len);
        return out;
    }
    for (uint8_t i = 0; i < len; ++i) {
        out += kHex[msg.Data[i] >> 4];
        out += kHex[msg.Data[i] & 0xF];
    }
    return out;
}

std::string CandumpLine(const std::string &name, const CanMsg &msg)
{
    uint8_t len = LenOf(msg);
    // Each data byte below is preceded by a space, which gives "  can0  123   [2]  11 22". A
    // remote frame keeps its length digit, followed by "  remote request".
    std::string out = "  " + name + "  " + IdText(msg) + "   [" + static_cast<char>('0' + len) + "] ";
    if (msg.Flags & CAN_FLAG_RTR)
        return out + " remote request";
    for (uint8_t i = 0; i < len; ++i) {
        out += ' ';
        out += kHex[msg.Data[i] >> 4];
        out += kHex[msg.Data[i] & 0xF];
    }
    return out;
}

std::string StampText(const CanMsg &msg)
{
    char buf[40];
    // The seconds are zero-padded to ten digits and the microseconds to six: 59 s and 999000 us
    // print as "(0000000059.999000)".
    std::snprintf(buf, sizeof buf, "(%010u.%06u)", static_cast<unsigned>(msg.TimeSec),
                  static_cast<unsigned>(msg.TimeUSec));
    return buf;
}

std::string CandumpLogLine(const std::string &name, const CanMsg &msg)
{
    return StampText(msg) + " " + name + " " + FrameText(msg);
}

std::string BusStateLine(const std::string &name, uint8_t state)
{
    return "  " + name + "  bus state " + BusStateName(state);
}

namespace {

// SocketCAN's error-frame encoding of a bus state: class bits in the
// identifier, the controller's detail in data byte 1.
struct ErrorFrame {
    uint32_t id;
    uint8_t detail;
    // The text candump -e prints on the second line for this error frame.
    const char *words;
};

ErrorFrame ErrorFrameOf(uint8_t state)
{
    // Bit 29 lies above the 29-bit identifier range and marks an error frame, so identifiers come
    // out as 0x20000004 or 0x20000040.
    constexpr uint32_t kErrFlag = 0x20000000;
    constexpr uint8_t kWarning = 0x0C;  // receive and transmit warning
    constexpr uint8_t kPassive = 0x30;  // receive and transmit error-passive
    constexpr uint8_t kActive = 0x40;   // back to error-active
    // Any state other than the four named ones is reported as a controller problem with detail 0.
    switch (state) {
    case CAN_STATUS_OK:
        return {kErrFlag | kErrorClassController, kActive, "controller-problem{back-to-error-active}"};
    case CAN_STATUS_WARNING:
        return {kErrFlag | kErrorClassController, kWarning, "controller-problem{rx-error-warning,tx-error-warning}"};
    case CAN_STATUS_PASSIV:
        return {kErrFlag | kErrorClassController, kPassive, "controller-problem{rx-error-passive,tx-error-passive}"};
    case CAN_STATUS_BUS_OFF:
        return {kErrFlag | kErrorClassBusOff, 0, "bus-off"};
    default:
        return {kErrFlag | kErrorClassController, 0, "controller-problem{unspecified}"};
    }
}

}  // namespace

uint32_t BusStateErrorClass(uint8_t state)
{
    // The mask drops the error-flag bit and keeps only the class bits: 0x20000040 becomes 0x040.
    return ErrorFrameOf(state).id & 0x1FFFFFFF;
}

std::string BusStateLogLine(const std::string &name, uint8_t state, uint32_t sec, uint32_t usec)
{
    ErrorFrame e = ErrorFrameOf(state);
    char buf[96];
    // The eight data bytes are 00, then the detail, then six zero bytes. BUS_OFF at 5 s prints
    // "(0000000005.000000) NAME 20000040#0000000000000000".
    std::snprintf(buf, sizeof buf, "(%010u.%06u) %s %08X#00%02X000000000000", static_cast<unsigned>(sec),
                  static_cast<unsigned>(usec), name.c_str(), static_cast<unsigned>(e.id), e.detail);
    return buf;
}

std::string BusStateErrorLine(const std::string &name, uint8_t state)
{
    ErrorFrame e = ErrorFrameOf(state);
    char buf[64];
    // The same eight bytes as in BusStateLogLine, this time separated by spaces.
    std::snprintf(buf, sizeof buf, "%08X   [8]  00 %02X 00 00 00 00 00 00   ERRORFRAME", static_cast<unsigned>(e.id),
                  e.detail);
    return "  " + name + "  " + buf + "\n\t" + e.words;
}

bool ParseIdFilter(const std::string &text, IdFilter &filter, std::string &err)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        err = "a filter is written ID:MASK";
        return false;
    }
    std::string id = text.substr(0, colon);
    std::string mask = text.substr(colon + 1);
    // One to three digits make a standard filter ("7:7FF" is valid); four to seven digits are
    // rejected because the width decides the kind.
    if (id.empty() || (id.size() > 3 && id.size() != 8)) {
        err = "a filter identifier has up to 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    filter.extended = id.size() == 8;
    uint32_t limit = filter.extended ? kExtIdMax : kStdIdMax;
    if (!ParseHex(id, filter.id) || !ParseHex(mask, filter.mask)) {
        err = "filter identifier and mask are hexadecimal";
        return false;
    }
    // The mask must also fit the width, so "123:FFF" fails even though the identifier fits.
    if (filter.id > limit || filter.mask > limit) {
        err = filter.extended ? "extended filter identifier and mask are at most 1FFFFFFF"
                              : "standard filter identifier and mask are at most 7FF";
        return false;
    }
    return true;
}

bool IdFilterMatches(const IdFilter &filter, const CanMsg &msg)
{
    bool extended = (msg.Flags & CAN_FLAG_EFF) != 0;
    // A filter never matches a frame of the other kind. Each mask bit that is 1 requires equal
    // identifier bits: id 0x120 with mask 0x7F0 matches 0x123, since (0x123^0x120)&0x7F0 is 0. A
    // zero mask matches every frame of that kind.
    return extended == filter.extended && ((msg.Id ^ filter.id) & filter.mask) == 0;
}

std::string SafeName(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
        out += keep ? c : '_';
    }
    // Only empty input leaves out empty, and it becomes "can" so a name is never blank.
    return out.empty() ? "can" : out;
}

std::string NameForPath(const std::string &path)
{
    std::string rest;
    // After "/dev/", only the slashes are dropped: "/dev/pts/5" gives "pts5". Other paths lose
    // their trailing slashes and keep the last element, so "/tmp/x/" gives "x" and "/" ends up
    // empty, then becomes "can".
    if (path.rfind("/dev/", 0) == 0) {
        for (char c : path.substr(5))
            if (c != '/')
                rest += c;
    } else {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        size_t slash = trimmed.rfind('/');
        rest = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    }
    return SafeName(rest);
}

std::string SlcanLine(const CanMsg &msg)
{
    bool remote = (msg.Flags & CAN_FLAG_RTR) != 0;
    bool extended = (msg.Flags & CAN_FLAG_EFF) != 0;
    uint8_t len = LenOf(msg);
    // The type letter is 't' for standard data, 'r' for standard remote, 'T' for extended data and
    // 'R' for extended remote. Remote frames still carry their length digit, but no data.
    std::string out(1, extended ? (remote ? 'R' : 'T') : (remote ? 'r' : 't'));
    out += IdText(msg);
    out += static_cast<char>('0' + len);
    if (!remote)
        for (uint8_t i = 0; i < len; ++i) {
            out += kHex[msg.Data[i] >> 4];
            out += kHex[msg.Data[i] & 0xF];
        }
    return out;
}
