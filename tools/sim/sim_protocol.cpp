/*
 * Answers SLCAN command lines without any I/O. SimExecute dispatches on a line's first letter to
 * small helpers, and each returns a SimReply: Line to accept (usually with empty text), Bel to
 * refuse, or None for silence. SimState changes only on the paths that go on to accept. The
 * remaining functions serve the link model: a frame's worst-case bit count, the bus rate a
 * bit-rate line selects, generated traffic frames and time-stamp text.
 */
#include "sim/sim_protocol.h"

#include <cstdio>

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Checks bounds before reading, so a short string fails rather than being read past its end; a
// count of 0 passes, as a remote frame's empty data does.
bool AllHex(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!IsHex(s[i])) return false;
  return true;
}

SimReply Accept() { return {SimReply::Line, "", false}; }
SimReply Refuse() { return {SimReply::Bel, "", false}; }

}  // namespace

// For "t1232AABB": kind t, identifier 0x123 within 0x7FF, length digit '2' at index 4, then four
// data digits, so the total is 2+3+4 = 9. "r1232" is valid at 5 characters because remote frames
// carry no data.
bool SimFrameLineValid(const std::string& line) {
  if (line.empty()) return false;
  char kind = line[0];
  bool extended = kind == 'T' || kind == 'R';
  bool remote = kind == 'r' || kind == 'R';
  if (!extended && kind != 't' && kind != 'r') return false;
  size_t idDigits = extended ? 8 : 3;
  if (!AllHex(line, 1, idDigits)) return false;
  // The digits were checked just above, so stoul cannot throw here, and eight hex digits fit an
  // unsigned long.
  unsigned long id = std::stoul(line.substr(1, idDigits), nullptr, 16);
  if (id > (extended ? 0x1FFFFFFFul : 0x7FFul)) return false;
  if (line.size() < 2 + idDigits) return false;
  char lenDigit = line[1 + idDigits];
  if (lenDigit < '0' || lenDigit > '8') return false;
  size_t dataDigits = remote ? 0 : 2 * static_cast<size_t>(lenDigit - '0');
  return line.size() == 2 + idDigits + dataDigits && AllHex(line, 2 + idDigits, dataDigits);
}

namespace {

SimReply Frame(const SimState& state, const std::string& line, bool ack) {
  // A listening adapter must not touch the bus, a closed one cannot, and
  // a controller in bus-off takes nothing until it recovers.
  if (state.channel != SimChannel::Open || state.busOff ||
      !SimFrameLineValid(line))
    return Refuse();
  // Without ack the frame is still accepted (frame is true) but nothing is answered.
  if (!ack) return {SimReply::None, "", true};
  return {SimReply::Line, (line[0] == 't' || line[0] == 'r') ? "z" : "Z", true};
}

SimReply Open(SimState& state, const std::string& line, const SimOptions& options) {
  bool closed = state.channel == SimChannel::Closed;
  // Opening needs a closed channel and a bit rate chosen first with S or s.
  if (line.size() != 1 || !closed || state.bitRate.empty()) return Refuse();
  if (line[0] == 'L') {
    if (options.listenM1) return Refuse();  // unknown where "M1" is the way
    state.channel = SimChannel::ListenOnly;
  } else {
    // In the listen-M1 dialect, "O" opens listen-only after "M1"; "L" is refused there.
    bool listen = options.listenM1 && state.listenMode;
    state.channel = listen ? SimChannel::ListenOnly : SimChannel::Open;
  }
  return Accept();
}

SimReply Mode(SimState& state, const std::string& line, const SimOptions& options) {
  // "M" exists only in the listen-M1 dialect and may change only while closed.
  bool known = options.listenM1 && line.size() == 2 && (line[1] == '0' || line[1] == '1');
  if (!known || state.channel != SimChannel::Closed) return Refuse();
  state.listenMode = line[1] == '1';
  return Accept();
}

SimReply Identity(const std::string& line, const std::string& answer) {
  if (line.size() != 1 || answer.empty()) return Refuse();
  return {SimReply::Line, answer, false};
}

// The controller's state as the adapters with an "f" command tell it.
SimReply NodeStatus(const SimState& state, const std::string& line, const SimOptions& options) {
  if (line.size() != 1 || !options.knowsNodeStatus) return Refuse();
  // Bus-off outranks error-passive; otherwise the node reports error-active.
  const char* node = state.busOff ? "BUS_OFF"
                     : (state.statusFlags & kSimStatusErrorPassive) ? "ER_PSSV"
                                                                    : "ER_ACTV";
  char text[128];
  std::snprintf(text, sizeof text,
                "f: node_sts=%s, last_err_code=%d, err_cnt_tx_rx=[0x%02X, 0x%02X], est_bus_load_percent=%u",
                node, (state.statusFlags & kSimStatusBusError) ? 1 : 0, state.errorsTx, state.errorsRx,
                options.busLoadPercent);
  return {SimReply::Line, text, false};
}

}  // namespace

// Every option except ack keeps its SimOptions default.
SimReply SimExecute(SimState& state, const std::string& line, bool ack) {
  SimOptions options;
  options.ack = ack;
  return SimExecute(state, line, options);
}

SimReply SimExecute(SimState& state, const std::string& line, const SimOptions& options) {
  // An empty line yields kind None, so nothing is sent back.
  if (line.empty()) return {};
  bool closed = state.channel == SimChannel::Closed;
  switch (line[0]) {
    case 't': case 'T': case 'r': case 'R':
      return Frame(state, line, options.ack);
    case 'C':
      // Closing an already closed channel is refused.
      if (line.size() != 1 || closed) return Refuse();
      state.channel = SimChannel::Closed;
      return Accept();
    case 'O': case 'L':
      return Open(state, line, options);
    case 'M':
      return Mode(state, line, options);
    case 'S':
      if (line.size() != 2 || line[1] < '0' || line[1] > '8' || !closed) return Refuse();
      // The whole line is kept; SimBusKbit later turns it into a bus rate.
      state.bitRate = line;
      return Accept();
    case 's':
      // Two bus-timing registers: exactly four digits.
      if (line.size() != 5 || !AllHex(line, 1, 4) || !closed) return Refuse();
      state.bitRate = line;
      return Accept();
    case 'Z':
      // This dialect check runs before the syntax check, so every "Z" line is refused when time
      // stamps are unknown.
      if (!options.knowsTimestamps) return Refuse();
      if (line.size() != 2 || (line[1] != '0' && line[1] != '1') || !closed) return Refuse();
      state.stampSetting = line[1] - '0';
      return Accept();
    case 'F': {
      if (line.size() != 1) return Refuse();
      char text[4];
      // The flags are a uint8_t, so "F" plus two digits and the terminator fit in four bytes.
      std::snprintf(text, sizeof text, "F%02X", state.statusFlags);
      return {SimReply::Line, text, false};
    }
    case 'f':
      return NodeStatus(state, line, options);
    case 'V':
      return Identity(line, options.version);
    case 'N':
      return Identity(line, options.serial);
    default:
      return Refuse();
  }
}

unsigned SimFrameBits(const std::string& frameLine) {
  // Fixed fields, and the part of the frame stuff bits may be inserted in
  // (start of frame to CRC), at the worst case of one stuff bit per four.
  constexpr unsigned kStdFixed = 47, kStdStuffed = 34;
  constexpr unsigned kExtFixed = 67, kExtStuffed = 54;
  // A standard frame of length 2 gives 47+16+(34+16)/4 = 75 bits. A full extended frame gives
  // 67+64+(54+64)/4 = 160. For remote frames the length digit is ignored: "r1238" gives 47+34/4 =
  // 55.
  if (frameLine.empty()) return 0;
  bool extended = frameLine[0] == 'T' || frameLine[0] == 'R';
  bool remote = frameLine[0] == 'r' || frameLine[0] == 'R';
  size_t lenAt = extended ? 9 : 4;
  unsigned len = 0;
  if (!remote && lenAt < frameLine.size() && frameLine[lenAt] >= '0' && frameLine[lenAt] <= '8')
    len = static_cast<unsigned>(frameLine[lenAt] - '0');
  unsigned data = 8 * len;
  if (extended) return kExtFixed + data + (kExtStuffed + data) / 4;
  return kStdFixed + data + (kStdStuffed + data) / 4;
}

unsigned SimBusKbit(const std::string& bitRateLine) {
  static const unsigned kTable[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
  constexpr unsigned kRegisterForm = 500;  // the registers' rate is the adapter's clock's secret
  // "S6" gives 500 kbit. Register-form lines, an empty string and anything else also give 500.
  if (bitRateLine.size() == 2 && bitRateLine[0] == 'S' && bitRateLine[1] >= '0' && bitRateLine[1] <= '8')
    return kTable[bitRateLine[1] - '0'];
  return kRegisterForm;
}

std::string SimTrafficFrame(uint64_t n) {
  char text[32];
  // The identifier is n modulo 0x800 and the payload is all 64 bits of n. For example, n = 0x805
  // gives "t0058" followed by "0000000000000805".
  std::snprintf(text, sizeof text, "t%03X8%016llX", static_cast<unsigned>(n % 0x800),
                static_cast<unsigned long long>(n));
  return text;
}

std::string SimStampText(uint16_t stamp) {
  char text[8];
  // For example, 0x1F becomes "001F".
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(stamp));
  return text;
}
