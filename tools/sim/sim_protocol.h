// The adapter's answers to SLCAN lines, without any I/O: what a line does to
// the adapter state and what goes back. The I/O side adds the line ends.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim.h"

struct SimReply {
  enum Kind { None, Bel, Line } kind = None;
  std::string text;   // the answer line without its end, for kind Line
  bool frame = false; // the line was an accepted frame (for echo)
};

// Executes one received line (without its CR) against `state`.
SimReply SimExecute(SimState& state, const std::string& line, bool ack);

// A well-formed frame line: kind letter, 3 or 8 identifier digits within 11 or
// 29 bits, a length digit 0-8 and, for data frames, exactly that many bytes.
bool SimFrameLineValid(const std::string& line);

// Frame n of generated traffic.
std::string SimTrafficFrame(uint64_t n);

// A 16-bit time stamp as four upper-case hexadecimal digits.
std::string SimStampText(uint16_t stamp);

// The adapter clock wraps from 59999 to 0.
constexpr uint32_t kSimClockWrapMs = 60000;
