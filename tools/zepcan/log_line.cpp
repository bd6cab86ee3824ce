/*
 * Parses candump log lines and the input lines of send into a CanMsg, classing each line as a
 * frame, ignored, an error frame, an FD frame or bad. ParseLogLine splits the line at whitespace
 * into stamp, interface and frame, and checks the stamp and any trailing direction. It then tests
 * for FD and error-frame text before handing the rest to ParseFrameText. ParseSendLine uses
 * ParseLogLine for lines that start with '(' and reads any other line as plain ID#DATA.
 */
#include "zepcan/log_line.h"

#include <sstream>
#include <vector>

#include "zepcan/frame_text.h"
#include "zepcan/input_warnings.h"
#include "zepcan/options.h"

namespace {

// Bit 29 lies above the 29-bit identifier range, so ParseFrameText would reject any identifier
// that has it set.
constexpr uint32_t kErrorFlag = 0x20000000;

std::string Trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "(1600000000.123456)": seconds and up to six digits of fraction.
bool ParseStamp(const std::string &text, uint64_t &us)
{
    // "(1.5)" gives s=1 and f=5, which is scaled to 500000, so us is 1500000. Fraction digits past
    // the sixth are still checked but then dropped.
    if (text.size() < 3 || text.front() != '(' || text.back() != ')')
        return false;
    std::string body = text.substr(1, text.size() - 2);
    size_t dot = body.find('.');
    std::string sec = body.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : body.substr(dot + 1);
    // At most 12 digits of seconds keep s * 1000000 below 10^18, well inside 64 bits.
    if (sec.empty() || sec.size() > 12 || frac.size() > 9)
        return false;
    uint64_t s = 0, f = 0;
    for (char c : sec) {
        if (c < '0' || c > '9')
            return false;
        s = s * 10 + static_cast<uint64_t>(c - '0');
    }
    size_t digits = 0;
    for (char c : frac) {
        if (c < '0' || c > '9')
            return false;
        if (digits++ < 6)
            f = f * 10 + static_cast<uint64_t>(c - '0');
    }
    for (; digits < 6; ++digits)
        f *= 10;
    us = s * 1000000u + f;
    return true;
}

// An error frame has eight identifier digits with the error flag set.
bool IsErrorFrameText(const std::string &frame)
{
    uint64_t id = 0;
    // Exactly eight digits must come before '#', and a "0x" prefix is refused. The value is parsed
    // to 32 bits before the flag is tested.
    return frame.find('#') == 8 && frame.rfind("0x", 0) != 0 && ParseHexNumber(frame.substr(0, 8), 0xFFFFFFFF, id) &&
           (id & kErrorFlag) != 0;
}

}  // namespace

LogLineKind ParseLogLine(const std::string &line, LogRecord &record, std::string &err)
{
    std::string text = Trimmed(line);
    if (text.empty() || text[0] != '(')
        return LogLineKind::Ignored;
    std::istringstream in(text);
    std::string stamp, iface, frame, extra;
    in >> stamp >> iface >> frame;
    std::vector<std::string> rest;
    while (in >> extra)
        rest.push_back(extra);
    if (frame.empty()) {
        err = "a log line is \"(SECONDS.MICROSECONDS) INTERFACE ID#DATA\"";
        return LogLineKind::Bad;
    }
    if (!ParseStamp(stamp, record.timeUs)) {
        err = "bad time stamp " + ShownInput(stamp);
        return LogLineKind::Bad;
    }
    // Newer writers may add the direction (R or T) after the frame.
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "R" && rest[0] != "T")) {
        err = "unexpected text after the frame";
        return LogLineKind::Bad;
    }
    record.iface = iface;
    // FD frames are caught before ParseFrameText, which would otherwise report "##" as non-hex.
    if (frame.find("##") != std::string::npos)
        return LogLineKind::FdFrame;
    if (IsErrorFrameText(frame))
        return LogLineKind::ErrorFrame;
    if (!ParseFrameText(frame, record.msg, err))
        return LogLineKind::Bad;
    // The stamp is copied into the frame only for real frames, split into seconds and
    // microseconds: 1500000 us gives 1 s and 500000 us.
    record.msg.TimeSec = static_cast<uint32_t>(record.timeUs / 1000000u);
    record.msg.TimeUSec = static_cast<uint32_t>(record.timeUs % 1000000u);
    return LogLineKind::Frame;
}

LogLineKind ParseSendLine(const std::string &line, CanMsg &msg, std::string &err)
{
    std::string text = Trimmed(line);
    if (text.empty())
        return LogLineKind::Ignored;
    if (text[0] == '(') {
        LogRecord record;
        LogLineKind kind = ParseLogLine(text, record, err);
        msg = record.msg;
        return kind;
    }
    if (text.find("##") != std::string::npos)
        return LogLineKind::FdFrame;
    return ParseFrameText(text, msg, err) ? LogLineKind::Frame : LogLineKind::Bad;
}
