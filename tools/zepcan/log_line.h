// Reading candump log lines ("(1600000000.123456) can0 123#DEAD", as candump
// -L and python-can write them) for replay, and the lines send reads from
// standard input (ID#DATA or a log line).
#pragma once

#include <cstdint>
#include <string>

#include "zepslcan.h"

struct LogRecord {
    uint64_t timeUs = 0;  // the time stamp in microseconds
    std::string iface;
    CanMsg msg{};
};

enum class LogLineKind {
    Frame,       // a classic CAN frame: record filled
    Ignored,     // not a log line (canplayer skips lines not starting with '(')
    ErrorFrame,  // an error frame (identifier with the error flag): nothing to send
    FdFrame,     // a CAN FD frame ("##"): the adapters cannot send it
    Bad,         // starts like a log line but is malformed: err says why
};

LogLineKind ParseLogLine(const std::string &line, LogRecord &record, std::string &err);

// One line of "send -": blank lines give Ignored, a log line its frame, and
// anything else is read as ID#DATA (Bad when it is not one).
LogLineKind ParseSendLine(const std::string &line, CanMsg &msg, std::string &err);
