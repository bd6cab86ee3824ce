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

// Executes one received line (without its CR) against `state`, in the
// dialect `options` give (ack, knowsTimestamps, listenM1, version, serial;
// muting, the queue and the link are the I/O side's). An accepted frame
// line comes back with `frame` set; whether a queue takes it is decided there.
SimReply SimExecute(SimState& state, const std::string& line, const SimOptions& options);
// The same with the default dialect, acknowledging frames when `ack`.
SimReply SimExecute(SimState& state, const std::string& line, bool ack);

// A well-formed frame line: kind letter, 3 or 8 identifier digits within 11 or
// 29 bits, a length digit 0-8 and, for data frames, exactly that many bytes.
bool SimFrameLineValid(const std::string& line);

// Frame n of generated traffic.
std::string SimTrafficFrame(uint64_t n);

// A 16-bit time stamp as four upper-case hexadecimal digits.
std::string SimStampText(uint16_t stamp);

// Nanoseconds of the steady clock.
int64_t SimNowNs();

// The adapter clock wraps from 59999 to 0.
constexpr uint32_t kSimClockWrapMs = 60000;
