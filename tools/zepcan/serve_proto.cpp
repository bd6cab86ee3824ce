/*
 * Parses the text protocol of zepcan serve and formats what the server sends back. ElementReader
 * cuts the byte stream into elements between < and >, keeping its state across Feed calls.
 * ParseServeCommand splits one element into words and fills a ServeCommand according to its verb.
 * Helpers for identifiers, data bytes and intervals set err when they fail. Each formatting
 * function builds an element that starts with a newline, and FrameKey gives the key that matches
 * BCM jobs and filters.
 */
#include "zepcan/serve_proto.h"

#include <cstdio>

#include "zepcan/options.h"

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    size_t i = 0;
    // Runs of blanks separate words, and leading or trailing blanks produce no empty words.
    while (i < text.size()) {
        while (i < text.size() && Blank(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !Blank(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Plain hex digits (no "0x"), at most maxDigits of them.
bool Hex(const std::string &text, size_t maxDigits, uint32_t max, uint32_t &value)
{
    uint64_t v = 0;
    // A second character of x or X is refused, which turns away a 0x prefix before ParseHexNumber
    // sees the text.
    if (text.size() > maxDigits || (text.size() > 1 && (text[1] == 'x' || text[1] == 'X')) ||
        !ParseHexNumber(text, max, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool Decimal(const std::string &text, uint32_t max, uint32_t &value)
{
    uint64_t v = 0;
    if (!ParseDecimal(text, max, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// "ID": hex; eight digits or a value above 0x7FF make an extended identifier.
bool ParseId(const std::string &text, CanMsg &msg, std::string &err)
{
    uint32_t id = 0;
    if (!Hex(text, 8, 0x1FFFFFFF, id)) {
        err = "bad identifier \"" + text + "\" (hex, at most 1FFFFFFF)";
        return false;
    }
    msg.Id = id;
    // Examples: "123" gives standard 0x123, "00000123" gives extended 0x123, and "800" gives
    // extended 0x800.
    msg.Flags = (text.size() == 8 || id > 0x7FF) ? CAN_FLAG_EFF : 0;
    return true;
}

// "LEN B0 B1 ...": a length 0 to 8 and exactly that many bytes in hex.
bool ParseBytes(const std::vector<std::string> &w, size_t at, uint8_t *out, uint32_t &len, std::string &err)
{
    // The length is a single hex digit. Digits 9 to F fail the maximum of 8, and two digits fail
    // the digit count.
    if (at >= w.size() || !Hex(w[at], 1, 8, len)) {
        err = "bad length (0 to 8)";
        return false;
    }
    // The data bytes must be the last words of the element. Example: "3 01 02" fails with 3
    // expected and 2 given.
    if (w.size() - at - 1 != len) {
        err = "the length says " + std::to_string(len) + " bytes, " + std::to_string(w.size() - at - 1) + " given";
        return false;
    }
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t b = 0;
        if (!Hex(w[at + 1 + i], 2, 0xFF, b)) {
            err = "bad data byte \"" + w[at + 1 + i] + "\" (hex, 0 to FF)";
            return false;
        }
        out[i] = static_cast<uint8_t>(b);
    }
    return true;
}

bool ParseFrame(const std::vector<std::string> &w, size_t at, CanMsg &msg, std::string &err)
{
    if (at >= w.size()) {
        err = "missing identifier";
        return false;
    }
    if (!ParseId(w[at], msg, err))
        return false;
    uint32_t len = 0;
    if (!ParseBytes(w, at + 1, msg.Data, len, err))
        return false;
    // The length goes into the low bits of Flags, after ParseId set only the extended bit.
    msg.Flags |= len;
    return true;
}

bool ParseInterval(const std::vector<std::string> &w, ServeCommand &cmd, std::string &err)
{
    // Word 0 is the verb, so the interval is always words 1 and 2: seconds, then microseconds.
    if (w.size() < 3 || !Decimal(w[1], 86400, cmd.secs) || !Decimal(w[2], 999999, cmd.usecs)) {
        err = "bad interval (SECS 0 to 86400, USECS 0 to 999999)";
        return false;
    }
    return true;
}

bool WantWords(const std::vector<std::string> &w, size_t n, std::string &err)
{
    if (w.size() == n)
        return true;
    // n counts the verb, so the message names n - 1 words; for n of 2 it reads "takes 1 word".
    err = "\"" + w[0] + "\" takes " + std::to_string(n - 1) + (n == 2 ? " word" : " words");
    return false;
}

struct VerbName {
    const char *name;
    Verb verb;
};

// A name not found here is tried as a bus setup command.
const VerbName kVerbs[] = {
    {"open", Verb::Open},           {"rawmode", Verb::RawMode},       {"bcmmode", Verb::BcmMode},
    {"controlmode", Verb::ControlMode}, {"isotpmode", Verb::IsoTpMode}, {"echo", Verb::Echo},
    {"send", Verb::Send},           {"add", Verb::Add},               {"update", Verb::Update},
    {"delete", Verb::Delete},       {"filter", Verb::Filter},         {"muxfilter", Verb::MuxFilter},
    {"subscribe", Verb::Subscribe}, {"unsubscribe", Verb::Unsubscribe}, {"statistics", Verb::Statistics},
};

void AppendTime(std::string &out, uint32_t sec, uint32_t usec)
{
    char buf[32];
    // usec is reduced modulo one million, so the fraction always has six digits.
    std::snprintf(buf, sizeof buf, "%u.%06u", sec, usec % 1000000u);
    out += buf;
}

}  // namespace

void ElementReader::Feed(const char *data, size_t size)
{
    // Consumed bytes are removed only when new data arrives, so pos_ stays valid between Next
    // calls on the same buffer.
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(data, size);
}

ElementReader::Result ElementReader::Next(std::string &element, std::string &error)
{
    while (pos_ < buffer_.size()) {
        char c = buffer_[pos_++];
        // After an overlong element, everything up to the next > is thrown away.
        if (skipping_) {
            if (c == '>')
                skipping_ = false;
            continue;
        }
        if (!inElement_) {
            if (c == '<') {
                inElement_ = true;
                pending_.clear();
                // Junk before this < is reported once, and the < still opens an element, so the
                // next call continues inside it.
                if (junk_) {
                    junk_ = false;
                    error = "text outside an element";
                    return Result::Error;
                }
            } else if (!Blank(c)) {
                junk_ = true;
            } else if (junk_ && (c == '\n' || c == '\r')) {
                junk_ = false;
                error = "text outside an element";
                return Result::Error;
            }
            continue;
        }
        if (c == '>') {
            inElement_ = false;
            element.swap(pending_);
            pending_.clear();
            return Result::Element;
        }
        // A second < starts a new element at once, while an overlong element is discarded up to
        // its >. Example: "< echo < send >" reports an error, then returns "send".
        if (c == '<' || pending_.size() >= kElementMax) {
            // A second '<' means the first element never ended.
            inElement_ = c == '<';
            skipping_ = c != '<';
            pending_.clear();
            error = c == '<' ? "element not closed with >" : "element longer than " + std::to_string(kElementMax) +
                                                                 " characters";
            return Result::Error;
        }
        pending_ += c;
    }
    // Bytes of an unfinished element stay in pending_ with inElement_ set, and parsing picks them
    // up after the next Feed.
    return Result::None;
}

uint32_t FrameKey(const CanMsg &msg)
{
    // Bit 31 is free because identifiers stop at 0x1FFFFFFF. Example: standard 123 gives
    // 0x00000123, and extended 123 gives 0x80000123.
    return msg.Id | ((msg.Flags & CAN_FLAG_EFF) ? 0x80000000u : 0u);
}

bool ParseServeCommand(const std::string &element, ServeCommand &cmd, std::string &err)
{
    // cmd is reset first, so fields from an earlier command never carry over into this one.
    cmd = ServeCommand{};
    std::vector<std::string> w = Words(element);
    if (w.empty()) {
        err = "empty element";
        return false;
    }
    bool known = false;
    for (const VerbName &v : kVerbs)
        if (w[0] == v.name) {
            cmd.verb = v.verb;
            known = true;
        }
    if (!known) {
        // "< NAME B ... >" and "< NAME C ... >" set up a bus before open.
        if (w.size() >= 2 && (w[1] == "B" || w[1] == "C") && w[0].size() <= 16) {
            cmd.verb = w[1] == "B" ? Verb::BusTiming : Verb::BusControl;
            cmd.name = w[0];
            return true;
        }
        // The unknown name is cut to 32 characters in the message.
        err = "unknown command \"" + w[0].substr(0, 32) + "\"";
        return false;
    }
    switch (cmd.verb) {
    case Verb::Open:
        if (!WantWords(w, 2, err))
            return false;
        if (w[1].size() > 16) {
            err = "a bus name has at most 16 characters";
            return false;
        }
        cmd.name = w[1];
        return true;
    case Verb::Send:
    case Verb::Update:
        return ParseFrame(w, 1, cmd.frame, err);
    case Verb::Add:
        return ParseInterval(w, cmd, err) && ParseFrame(w, 3, cmd.frame, err);
    case Verb::Delete:
    case Verb::Unsubscribe:
        // The identifier keeps only the extended bit in its flags, which is all FrameKey looks at.
        return WantWords(w, 2, err) && ParseId(w[1], cmd.frame, err);
    case Verb::Subscribe:
        // Example: "subscribe 0 100000 123" throttles identifier 123 to one frame per 100 ms.
        return ParseInterval(w, cmd, err) && WantWords(w, 4, err) && ParseId(w[3], cmd.frame, err);
    // Layout is filter SECS USECS ID LEN MASK... The mask bytes go to cmd.mask, not the frame's
    // data, and LEN goes into the frame's Flags.
    case Verb::Filter: {
        if (!ParseInterval(w, cmd, err))
            return false;
        if (w.size() < 4) {
            err = "missing identifier";
            return false;
        }
        uint32_t len = 0;
        if (!ParseId(w[3], cmd.frame, err) || !ParseBytes(w, 4, cmd.mask, len, err))
            return false;
        cmd.frame.Flags |= len;
        return true;
    }
    case Verb::Statistics:
        // A wrong word count and a bad number give the same message, replacing whatever err
        // WantWords set.
        if (!WantWords(w, 2, err) || !Decimal(w[1], 3600000, cmd.intervalMs)) {
            err = "statistics takes an interval in ms (0 stops)";
            return false;
        }
        return true;
    case Verb::MuxFilter:
        // Any words after the verb are accepted.
        return true;  // known, answered as not supported
    default:
        // The remaining verbs take nothing after the verb.
        return WantWords(w, 1, err);
    }
}

std::string FrameElement(const CanMsg &msg, bool own)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "\n< frame ";
    char id[16];
    // Extended identifiers print as 8 hex digits, standard ones as 3.
    std::snprintf(id, sizeof id, (msg.Flags & CAN_FLAG_EFF) ? "%08X " : "%03X ", msg.Id);
    out += id;
    AppendTime(out, msg.TimeSec, msg.TimeUSec);
    out += ' ';
    uint32_t len = msg.Flags & CAN_FLAG_LEN_MASK;
    // The length bits of Flags can hold more than 8, but printing stops at the 8 data bytes.
    if (len > 8)
        len = 8;
    // Remote frames carry no data bytes; their length appears after "remote" instead. Example:
    // standard 123 with bytes 01 AB marked own gives "< frame 123 TIME 01AB own >", where TIME is
    // sec.usec.
    if (!(msg.Flags & CAN_FLAG_RTR))
        for (uint32_t i = 0; i < len; ++i) {
            out += kDigits[msg.Data[i] >> 4];
            out += kDigits[msg.Data[i] & 0xF];
        }
    if (msg.Flags & CAN_FLAG_RTR)
        out += " remote " + std::to_string(len);
    if (own)
        out += " own";
    out += " >";
    return out;
}

std::string ErrorFrameElement(uint32_t errorClass, uint32_t sec, uint32_t usec)
{
    char cls[16];
    // The class is masked to 29 bits and printed as at least three hex digits.
    std::snprintf(cls, sizeof cls, "%03X ", errorClass & 0x1FFFFFFFu);
    std::string out = std::string("\n< error ") + cls;
    AppendTime(out, sec, usec);
    return out + " >";
}

std::string ErrorTextElement(const std::string &text)
{
    std::string clean = text;
    // Angle brackets, control bytes and non-ASCII bytes become spaces, so the text cannot end the
    // element early or break the line.
    for (char &c : clean)
        if (c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = ' ';
    return "\n< error " + clean + " >";
}

std::string EchoElement()
{
    return "\n< echo >";
}

std::string StatElement(uint64_t rxBytes, uint64_t rxFrames, uint64_t txBytes, uint64_t txFrames)
{
    return "\n< stat " + std::to_string(rxBytes) + " " + std::to_string(rxFrames) + " " + std::to_string(txBytes) +
           " " + std::to_string(txFrames) + " >";
}
