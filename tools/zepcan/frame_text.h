// The text forms of CAN frames that zepcan reads and writes: the compact
// ID#DATA syntax of the SocketCAN utilities (arguments of send, log lines),
// the candump screen line, and ID:MASK acceptance filters.
#pragma once

#include <cstdint>
#include <string>

#include "zepslcan.h"

// Parses "123#1122", "12345678#AABB", "123#R", "123#R2"; data bytes may be
// separated by dots ("123#11.22"). Three identifier digits make a standard
// frame, eight an extended one. On failure returns false and says why in err.
bool ParseFrameText(const std::string &text, CanMsg &msg, std::string &err);

// The compact form of a frame, as ParseFrameText reads it ("123#1122",
// "12345678#", "123#R", "123#R2").
std::string FrameText(const CanMsg &msg);

// candump's screen line: "  can0  123   [2]  11 22" (no line end).
std::string CandumpLine(const std::string &name, const CanMsg &msg);

// candump's log line: "(0000000059.999000) can0 123#1122" (no line end).
std::string CandumpLogLine(const std::string &name, const CanMsg &msg);

// A change of the CAN controller's state (CanStatus) as dump shows it:
// "  NAME  bus state BUS_OFF"; and as a candump log line, the error frame a
// SocketCAN interface would log for it ("(sec.usec) NAME 20000040#00...").
std::string BusStateLine(const std::string &name, uint8_t state);
std::string BusStateLogLine(const std::string &name, uint8_t state, uint32_t sec, uint32_t usec);
// The same error frame as candump -e shows it, on two lines (no line end):
// "  NAME  20000040   [8]  00 00 ... ERRORFRAME" and "\tbus-off".
std::string BusStateErrorLine(const std::string &name, uint8_t state);
// SocketCAN's error class of the frame for a state: controller problem or
// bus-off, for the error masks of dump's filters.
constexpr uint32_t kErrorClassController = 0x004;
constexpr uint32_t kErrorClassBusOff = 0x040;
uint32_t BusStateErrorClass(uint8_t state);

// "(0000000059.999000)": the frame's time stamp as candump prints it.
std::string StampText(const CanMsg &msg);

// One acceptance filter: a frame of this kind passes when
// (frame id & mask) == (id & mask).
struct IdFilter {
    bool extended = false;
    uint32_t id = 0;
    uint32_t mask = 0;
};

// Parses "ID:MASK": up to three identifier digits for standard frames, eight
// for extended ones; the mask must fit the identifier's width.
bool ParseIdFilter(const std::string &text, IdFilter &filter, std::string &err);

bool IdFilterMatches(const IdFilter &filter, const CanMsg &msg);

// The interface name shown for an adapter opened at a tty path: the part
// after "/dev/" without slashes ("/dev/pts/5" -> "pts5"), otherwise the last
// path element; characters that would break a log line become '_'.
std::string NameForPath(const std::string &path);

// Keeps letters, digits, '_', '-' and '.'; anything else becomes '_'.
std::string SafeName(const std::string &text);

// The SLCAN line of a frame as an adapter sends it, without its CR
// ("t12321122", "T123456782AABB", "r1230").
std::string SlcanLine(const CanMsg &msg);
