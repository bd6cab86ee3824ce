/*
 * Turns the driver's result codes, status values and failure variables into English words for the
 * user. A result code is zero or negative and indexes kErrorTexts by its negation; a status value
 * indexes its name table directly; anything out of range gets "unknown error" or "UNKNOWN".
 * OpenFailureWords and StartFailureWords pick a phrase from the failure value and otherwise fall
 * back to DriverErrorText, which appends the number. TtyPathProblem sorts a path by its kind
 * before anyone opens it.
 */
#include "zepcan/driver_text.h"

#include "zepslcan.h"
#include "zepcan/os.h"

namespace {

// What each of the driver's result codes means, in English: the driver's
// own texts are German and stay in its log; the tool shows the code and this.
const char *const kErrorTexts[] = {
    "ok",
    "driver not initialised, or no such device",
    "invalid parameter",
    "invalid index",
    "invalid CAN channel",
    "general error",
    "cannot write to the FIFO",
    "cannot write the buffer",
    "cannot read the FIFO",
    "cannot read the buffer",
    "no such variable",
    "reading the variable is not allowed",
    "buffer too small for the variable",
    "writing the variable is not allowed",
    "string or stream too long",
    "value below its minimum",
    "value above its maximum",
    "access denied",
    "invalid CAN bit rate",
    "invalid baud rate",
    "value not set",
    "no connection to the adapter",
    "communication error with the adapter",
    "the adapter sent a wrong number of parameters",
    "out of memory",
    "the system cannot provide the resources needed",
    "a system call failed",
    "the device's thread is busy",
    "block not handed out by the driver",
};
// The largest code magnitude that has a text: with the 29 entries above it is 28, so code -n reads
// entry n, and the order of the texts must follow the codes.
constexpr int32_t kLastCode = static_cast<int32_t>(sizeof kErrorTexts / sizeof kErrorTexts[0]) - 1;

// Indexed by the status value itself, so the order must match the driver's values.
const char *const kDrvStatusNames[] = {"NOT_LOAD",     "NOT_INIT", "INIT",       "PORT_NOT_OPEN", "PORT_OPEN",
                                       "DEVICE_FOUND", "CAN_OPEN", "CAN_RUN_TX", "CAN_RUN"};
const char *const kCanStatusNames[] = {"OK", "ERROR", "WARNING", "PASSIVE", "BUS_OFF"};

}  // namespace

const char *DriverErrorMeaning(int32_t code)
{
    // A positive result is treated as success, like 0.
    if (code > 0)
        return kErrorTexts[0];
    // Beyond the table: with kLastCode 28, code -29 or lower ends here.
    if (code < -kLastCode)
        return "unknown error";
    return kErrorTexts[-code];
}

std::string Latin1ToUtf8(const std::string &text)
{
    std::string out;
    // The output is at least as long as the input, since every byte yields one or two.
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A Latin-1 byte is its own code point, so below 0x80 it is already UTF-8.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two-byte UTF-8: 0xE4 gives 0xC0|3 = 0xC3, then 0x80|0x24 = 0xA4.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string DriverErrorText(int32_t code)
{
    return std::string(DriverErrorMeaning(code)) + " (error " + std::to_string(code) + ")";
}

const char *DeviceStateName(int32_t value)
{
    // Negative values and values past the table both give UNKNOWN.
    if (value < 0 || value >= static_cast<int32_t>(sizeof kDrvStatusNames / sizeof kDrvStatusNames[0]))
        return "UNKNOWN";
    return kDrvStatusNames[value];
}

const char *BusStateName(uint8_t value)
{
    // Unsigned, so only the upper end needs a check.
    if (value >= sizeof kCanStatusNames / sizeof kCanStatusNames[0])
        return "UNKNOWN";
    return kCanStatusNames[value];
}

namespace {

// The values of LinkOpenFailure and LastCommandFailure (see the README).
enum : uint32_t { kOpenNotFound = 1, kOpenInUse = 2, kOpenDenied = 3 };
enum : uint32_t { kStartRefused = 1, kStartSilent = 2, kStartLink = 3, kStartSetting = 4 };

std::string InBrackets(int32_t code)
{
    return " (error " + std::to_string(code) + ")";
}

std::string Quoted(const std::string &line)
{
    return "\"" + line + "\"";
}

}  // namespace

std::string OpenFailureWords(uint32_t failure, int32_t code)
{
    switch (failure) {
    case kOpenNotFound:
        return "no such adapter" + InBrackets(code);
    case kOpenInUse:
        return "in use by another process" + InBrackets(code);
    case kOpenDenied:
        return "permission denied" + InBrackets(code);
    default:
        // A failure value outside 1 to 3, including 0, leaves the code alone to explain it.
        return code == ERR_NO_HARDWARE ? "the adapter cannot be reached" + InBrackets(code) : DriverErrorText(code);
    }
}

std::string TtyPathProblem(const std::string &path)
{
    switch (os::KindOf(path)) {
    case os::PathKind::Missing:
        // A missing path is no problem that can be seen here; opening it reports that.
        return "";
    case os::PathKind::CharDevice:
        // Only a character device can be a tty, so only then is access checked.
        return os::TtyAccessProblem(path);
    case os::PathKind::Directory:
        return "not a tty (a directory)";
    case os::PathKind::Regular:
        return "not a tty (a regular file)";
    case os::PathKind::Fifo:
        return "not a tty (a FIFO)";
    case os::PathKind::Other:
        break;
    }
    return "not a tty (not a character device)";
}

std::string StartFailureWords(uint32_t failure, const std::string &line, int32_t code, bool nothingHeard)
{
    // Checked before the switch: an unanswered line on a link that never spoke means an empty
    // port, not a silent adapter.
    if (failure == kStartSilent && nothingHeard)
        return "nothing answers on this port (no SLCAN adapter there, or it is not connected or powered)" +
               InBrackets(code);
    switch (failure) {
    case kStartRefused:
        return "the adapter refused " + Quoted(line) + InBrackets(code);
    case kStartSilent:
        return "the adapter did not answer " + Quoted(line) + InBrackets(code);
    case kStartLink:
        return "the connection to the adapter failed" + InBrackets(code);
    case kStartSetting:
        // For a setting failure, ERR_PARAM points at the bit-timing command; any other code at the
        // bit rate.
        return (code == ERR_PARAM ? "the bit-timing command is not valid" : "the bit rate is not one the adapter knows") +
               InBrackets(code);
    default:
        break;
    }
    // With no failure value that fits, these two codes are worded as a command that did not finish
    // in time.
    if (code == ERR_SYSCALL || code == ERR_MAIN_THREAD_BUSY)
        return "the driver did not finish the command in time" + InBrackets(code);
    return DriverErrorText(code);
}
