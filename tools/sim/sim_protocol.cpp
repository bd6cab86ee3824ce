#include "sim/sim_protocol.h"

#include <cstdio>

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool AllHex(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!IsHex(s[i])) return false;
  return true;
}

SimReply Accept() { return {SimReply::Line, "", false}; }
SimReply Refuse() { return {SimReply::Bel, "", false}; }

}  // namespace

bool SimFrameLineValid(const std::string& line) {
  if (line.empty()) return false;
  char kind = line[0];
  bool extended = kind == 'T' || kind == 'R';
  bool remote = kind == 'r' || kind == 'R';
  if (!extended && kind != 't' && kind != 'r') return false;
  size_t idDigits = extended ? 8 : 3;
  if (!AllHex(line, 1, idDigits)) return false;
  unsigned long id = std::stoul(line.substr(1, idDigits), nullptr, 16);
  if (id > (extended ? 0x1FFFFFFFul : 0x7FFul)) return false;
  if (line.size() < 2 + idDigits) return false;
  char lenDigit = line[1 + idDigits];
  if (lenDigit < '0' || lenDigit > '8') return false;
  size_t dataDigits = remote ? 0 : 2 * static_cast<size_t>(lenDigit - '0');
  return line.size() == 2 + idDigits + dataDigits && AllHex(line, 2 + idDigits, dataDigits);
}

SimReply SimExecute(SimState& state, const std::string& line, bool ack) {
  if (line.empty()) return {};
  bool closed = state.channel == SimChannel::Closed;
  switch (line[0]) {
    case 't': case 'T': case 'r': case 'R':
      // A listening adapter must not touch the bus, a closed one cannot.
      if (state.channel != SimChannel::Open || !SimFrameLineValid(line)) return Refuse();
      if (!ack) return {SimReply::None, "", true};
      return {SimReply::Line, (line[0] == 't' || line[0] == 'r') ? "z" : "Z", true};
    case 'C':
      if (line.size() != 1 || closed) return Refuse();
      state.channel = SimChannel::Closed;
      return Accept();
    case 'O': case 'L':
      if (line.size() != 1 || !closed || state.bitRate.empty()) return Refuse();
      state.channel = line[0] == 'O' ? SimChannel::Open : SimChannel::ListenOnly;
      return Accept();
    case 'S':
      if (line.size() != 2 || line[1] < '0' || line[1] > '8' || !closed) return Refuse();
      state.bitRate = line;
      return Accept();
    case 's':
      // Two bus-timing registers: exactly four digits.
      if (line.size() != 5 || !AllHex(line, 1, 4) || !closed) return Refuse();
      state.bitRate = line;
      return Accept();
    case 'Z':
      if (line.size() != 2 || (line[1] != '0' && line[1] != '1') || !closed) return Refuse();
      state.stampSetting = line[1] - '0';
      return Accept();
    case 'F': {
      if (line.size() != 1) return Refuse();
      char text[4];
      std::snprintf(text, sizeof text, "F%02X", state.statusFlags);
      return {SimReply::Line, text, false};
    }
    case 'V':
      return line.size() == 1 ? SimReply{SimReply::Line, "V1011", false} : Refuse();
    case 'N':
      return line.size() == 1 ? SimReply{SimReply::Line, "NSIM1", false} : Refuse();
    default:
      return Refuse();
  }
}

std::string SimTrafficFrame(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "t%03X8%016llX", static_cast<unsigned>(n % 0x800),
                static_cast<unsigned long long>(n));
  return text;
}

std::string SimStampText(uint16_t stamp) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(stamp));
  return text;
}
