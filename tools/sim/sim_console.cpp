/*
 * Turns the simulator program's command line into SimProgramSettings and runs a console on
 * standard input that drives a SimAdapter while it serves the host. SimParseArgs applies any
 * dialect first and then the single flags, and SimApplySettings hands the adapter what SimOptions
 * does not carry. Serve reads standard input, splits it into lines and passes each to Execute,
 * which dispatches verbs to adapter methods and falls back to Behaviour for on/off and numeric
 * settings. Frames written as ID#DATA become SLCAN frame lines through SimFrameLineOf, and
 * SimShown makes user text printable in the messages sent through say_ and complain_.
 */
#include "sim/sim_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/sim_protocol.h"

// Help text for the options that Flag, TakesValue and Valued accept; a new option needs an entry
// here and in those functions.
const char kSimOptionsHelp[] =
    "  --link PATH      also make the symbolic link PATH to the tty; an existing\n"
    "                   PATH is replaced only if it is a stale link to a pty\n"
    "  --fd N           serve the open descriptor N instead of a new pty\n"
    "  --ack            answer each accepted frame line with z or Z (the default,\n"
    "                   as real adapters do)\n"
    "  --no-ack         do not answer frame lines with z or Z\n"
    "  --echo           send each accepted frame back as a received frame\n"
    "  --timestamps     always append 4-digit adapter time stamps to frames sent\n"
    "  --no-timestamps  never append them (default: as the host chose with Z0/Z1)\n"
    "  --traffic RATE   generate frames while the channel is open, RATE per second\n"
    "                   (0: as fast as the link takes them)\n"
    "  --count N        end the generated traffic after N frames\n"
    "  --crlf           end the lines it sends with CR LF\n"
    "  --refuse PREFIX  answer BEL to lines beginning with PREFIX (repeatable)\n"
    "  --ignore PREFIX  never answer lines beginning with PREFIX (repeatable)\n"
    "  --silent         start silent: answer nothing and execute nothing\n"
    "  -v, --verbose    print every line received, as \"< LINE\"\n"
    "how the adapter behaves (a dialect first, then any flag changes it):\n"
    "  --dialect NAME   a named profile: ideal (the default), mute, no-timestamps,\n"
    "                   listen-m1, polled, usb, usb-slow, canable2 (see the README)\n"
    "  --mute           answer no command and no frame line (no CR, no BEL, no z/Z),\n"
    "                   but execute them; F, V and N are still answered\n"
    "  --no-timestamps-cmd  Z is unknown: refused with BEL and not executed\n"
    "  --listen-m1      listen-only is M1 (M0 normal) before O; L is unknown\n"
    "  --status-on-poll bus state changes are sent only as the answer to F\n"
    "  --no-node-status f is unknown (default: f tells the controller's state,\n"
    "                   its error counters and the bus load)\n"
    "  --bus-load PCT   other nodes take PCT % of the bus (0-90): the queue drains\n"
    "                   that much slower\n"
    "  --tx-queue N     frames wait in a queue of N that drains at the bus rate;\n"
    "                   a full queue refuses the frame with BEL (0: no queue)\n"
    "  --bus-kbit N     bus rate of the drain (default: from S0..S8; s... is 500)\n"
    "  --tick MS        bytes leave only at ticks of MS ms, like a USB-serial\n"
    "                   chip's latency timer (0: at once)\n"
    "  --version TEXT   the answer to V (default V1011; \"\" refuses V)\n"
    "  --serial TEXT    the answer to N (default NSIM1; \"\" refuses N)\n"
    "  -h, --help       this text\n";

// Answered to the "help" command; the verbs listed are the ones Execute and Behaviour dispatch.
const char kSimCommandsHelp[] =
    "commands (one a line on standard input; read while the program runs in the\n"
    "foreground of its terminal, or from a pipe or file):\n"
    "  FRAME              a frame line of its own is sent as a received frame:\n"
    "                     t1232AABB as the adapter writes it, or 123#AABB,\n"
    "                     12345678#AABB, 123#R as the SocketCAN utilities do\n"
    "  inject FRAME       the same; any other text after inject is sent as it is\n"
    "  stamped FRAME MS   send a frame line with this time stamp\n"
    "  send TEXT          send any text as a line\n"
    "  status XX          send the status line FXX\n"
    "  traffic RATE [N]   generated traffic (RATE 0: as fast as possible); traffic off\n"
    "  refuse PREFIX | ignore PREFIX | accept PREFIX | answers clear\n"
    "  silent | talk      stop or resume answering\n"
    "  busoff on|off      enter or leave bus-off (frames refused; f says BUS_OFF,\n"
    "                     the bus-error flag 80 is set)\n"
    "  flags XX           set the status flags (04 warning, 08 overrun, 20 passive,\n"
    "                     80 bus error); sent as FXX unless status-on-poll\n"
    "  errors TX,RX       set the error counters that f tells\n"
    "  mute on|off  timestamps-cmd on|off  listen-m1 on|off  status-on-poll on|off\n"
    "  node-status on|off  tx-queue N  bus-kbit N  tick MS  bus-load PCT\n"
    "  ack on|off  echo on|off  crlf on|off  clock MS\n"
    "  disconnect | reconnect\n"
    "  state | lines | help | quit";

namespace {

// Parses the whole string as an unsigned number in `base`. A leading sign or space is refused up
// front because strtoull would skip spaces and negate a "-" into a huge value. Out-of-range input
// (ERANGE) and trailing characters, such as "12a" in base 10, also fail, and `value` is then left
// as it was.
bool ParseUnsigned(const std::string& text, uint64_t& value, int base = 10) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// Accepts a non-negative rate such as "0.5" or "100" only if strtod consumes the whole text;
// `rate` is written even when the answer is false.
bool ParseRate(const std::string& text, double& rate) {
  char* end = nullptr;
  rate = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && rate >= 0;
}

// Only "on" or "off" exactly; anything else leaves `on` as it was.
bool ParseSwitch(const std::string& text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True only for a non-empty run of hex digits in either case; without the final test, "" would
// pass the loop.
bool AllHex(const std::string& text) {
  for (char c : text)
    if (HexValue(c) < 0) return false;
  return !text.empty();
}

// A flag of the command line; false when `name` is none.
bool Flag(SimProgramSettings& s, const std::string& name) {
  SimOptions& o = s.options;
  if (name == "ack") o.ack = true;
  else if (name == "no-ack") o.ack = false;
  else if (name == "echo") o.echo = true;
  else if (name == "crlf") o.crlf = true;
  else if (name == "timestamps") o.stamps = SimStamps::Always;
  else if (name == "no-timestamps") o.stamps = SimStamps::Never;
  else if (name == "silent") s.silent = true;
  else if (name == "verbose" || name == "v") s.verbose = true;
  else if (name == "mute") o.mute = true;
  else if (name == "no-timestamps-cmd") o.knowsTimestamps = false;
  else if (name == "listen-m1") o.listenM1 = true;
  else if (name == "status-on-poll") o.statusOnPoll = true;
  else if (name == "no-node-status") o.knowsNodeStatus = false;
  else return false;
  return true;
}

// These names take their value after "=" or from the next argument; every other name goes to Flag
// and must come without a value.
bool TakesValue(const std::string& name) {
  for (const char* n : {"link", "fd", "traffic", "count", "refuse", "ignore", "dialect", "tx-queue", "bus-kbit",
                        "tick", "version", "serial", "bus-load"})
    if (name == n) return true;
  return false;
}

// An option with a value; false with err set when the value is unusable.
bool Valued(SimProgramSettings& s, const std::string& name, const std::string& v, std::string& err) {
  SimOptions& o = s.options;
  uint64_t n = 0;
  // `number` is worked out once for the options that need it: an unsigned decimal that fits 32
  // bits, so "4294967296" does not count.
  bool number = ParseUnsigned(v, n) && n <= 0xFFFFFFFFu;
  if (name == "link") {
    o.link = v;
    if (v.empty()) err = "needs a path";
  } else if (name == "fd") {
    if (number && n < 65536) s.fd = static_cast<int>(n);
    else err = "needs a descriptor number";
  } else if (name == "traffic") {
    if (!ParseRate(v, s.rate)) err = "the rate is a number of frames per second";
  } else if (name == "count") {
    if (!ParseUnsigned(v, s.count)) err = "N is a number";
  } else if (name == "refuse" || name == "ignore") {
    if (v.empty()) err = "needs a prefix";
    else s.rules.emplace_back(v, name == "refuse" ? SimAnswer::Refuse : SimAnswer::Ignore);
  } else if (name == "dialect") {
    // With no options to fill, the call only checks the name; SimParseArgs already applied the
    // dialect in its first pass, before any flag.
    if (!SimAdapter::SimDialect(v, nullptr)) err = "no such dialect; the dialects are " + SimDialectList();
  } else if (name == "tx-queue" || name == "bus-kbit" || name == "tick") {
    if (!number) err = "needs a number";
    else (name == "tx-queue" ? o.txQueue : name == "bus-kbit" ? o.busKbit : o.tickMs) = static_cast<unsigned>(n);
  } else if (name == "bus-load") {
    if (number && n <= 90) o.busLoadPercent = static_cast<unsigned>(n);
    else err = "needs a percentage from 0 to 90";
  } else if (name == "version") {
    o.version = v;
  } else if (name == "serial") {
    o.serial = v;
  }
  // Success is an empty `err`; "version" and "serial" accept any text, the empty one included.
  return err.empty();
}

}  // namespace

// Joins DialectNames with ", ", with no separator before the first name, for help and error text.
std::string SimDialectList() {
  std::string out;
  for (const std::string& n : SimAdapter::DialectNames()) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool SimParseArgs(const std::vector<std::string>& args, SimProgramSettings& s, std::string& err) {
  err.clear();
  // The dialect first: the flags change single behaviours of it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // This pass skips unknown dialect names; the second pass reaches the same --dialect and
    // reports them through Valued. Because the dialect goes first, "--mute --dialect ideal" still
    // ends up mute.
    if (a.rfind("--dialect=", 0) == 0) SimAdapter::SimDialect(a.substr(10), &s.options);
    else if (a == "--dialect" && i + 1 < args.size()) SimAdapter::SimDialect(args[i + 1], &s.options);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      s.help = true;
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    if (a == "-v") {
      name = "v";
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      name = a.substr(2);
      // Only the first "=" splits, so "--version=a=b" gives the value "a=b".
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
    } else {
      err = "unexpected argument \"" + SimShown(a) + "\"";
      return false;
    }
    if (!TakesValue(name)) {
      if (hasValue || !Flag(s, name)) {
        // A known flag given "=value" gets "takes no value" rather than "unknown option".
        err = hasValue && Flag(s, name) ? "--" + name + " takes no value" : "unknown option " + SimShown(a);
        return false;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err = "--" + name + " needs a value";
        return false;
      }
      // The next argument is taken even if it begins with "--", so "--link --echo" makes the link
      // path "--echo".
      value = args[++i];
    }
    if (!Valued(s, name, value, err)) {
      // Messages read like "--tick x: needs a number".
      err = "--" + name + " " + SimShown(value) + ": " + err;
      return false;
    }
  }
  // A negative rate means --traffic was not given, since SimApplySettings starts traffic only for
  // rate >= 0; so --count without --traffic fails.
  if (s.count > 0 && s.rate < 0) {
    err = "--count goes with --traffic";
    return false;
  }
  return true;
}

// Turns SocketCAN-style ID#DATA into an SLCAN frame line, or returns "" with `err` set. Trace:
// "123#aabb" has the 3-digit identifier 0x123, which is at most 0x7FF, and two data bytes, giving
// "t1232AABB"; "12345678#R" gives "R123456780".
std::string SimFrameLineOf(const std::string& text, std::string& err) {
  size_t hash = text.find('#');
  if (hash == std::string::npos) {
    err = "a frame is ID#DATA (123#1122, 12345678#AABB, 123#R) or an SLCAN frame line (t1232AABB)";
    return "";
  }
  std::string id = text.substr(0, hash), data = text.substr(hash + 1);
  // The identifier's length alone chooses the frame kind, 3 digits standard and 8 extended, so
  // "0123" is refused even though its value would fit.
  if ((id.size() != 3 && id.size() != 8) || !AllHex(id)) {
    err = "the identifier has 3 hex digits (standard) or 8 (extended)";
    return "";
  }
  const bool extended = id.size() == 8;
  const unsigned long value = std::strtoul(id.c_str(), nullptr, 16);
  if (value > (extended ? 0x1FFFFFFFul : 0x7FFul)) {
    err = extended ? "an extended identifier is at most 1FFFFFFF" : "a standard identifier is at most 7FF";
    return "";
  }
  std::string line(1, extended ? 'T' : 't');
  line += id;
  // A lowercase "r" marks a remote frame too; "123#R4" becomes "r1234", and a missing length digit
  // means 0.
  if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
    std::string len = data.substr(1);
    if (len.size() > 1 || (len.size() == 1 && (len[0] < '0' || len[0] > '8'))) {
      err = "a remote frame is written R or R followed by its length 0 to 8";
      return "";
    }
    line[0] = extended ? 'R' : 'r';
    return line + (len.empty() ? "0" : len);
  }
  std::string bytes;
  // Dots only separate bytes for reading and are dropped, so "123#11.22" carries two bytes.
  for (char c : data)
    if (c != '.') bytes += c;
  // Empty data is allowed and makes a zero-length frame, e.g. "123#" gives "t1230"; more than 16
  // hex digits means more than 8 bytes.
  if (bytes.size() % 2 != 0 || (!bytes.empty() && !AllHex(bytes)) || bytes.size() > 16) {
    err = "the data is up to 8 bytes of two hex digits each";
    return "";
  }
  // Letters are uppercased, so "aabb" and "AABB" give the same line.
  for (char& c : bytes)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // The length digit is the byte count, half the number of hex digits: "AABB" gives '2'.
  return line + static_cast<char>('0' + bytes.size() / 2) + bytes;
}

// Fits any text on one printable line for messages: bytes below space, above '~' and the backslash
// become escapes, so a tab shows as \x09. Only the first 80 bytes are shown, followed by "..."
// when there were more.
std::string SimShown(const std::string& text) {
  constexpr size_t kMax = 80;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, c == '\\' ? "\\\\" : "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return text.size() > kMax ? out + "..." : out;
}

// A one-line summary for "state". Flags print in hex without a prefix, so the bus-error flag alone
// reads "flags=80", and "-" marks a bit rate or Z setting the host never gave.
std::string SimConsole::StateText() {
  SimState st = sim_.State();
  std::ostringstream os;
  os << "channel=" << SimChannelName(st.channel) << " bitrate=" << (st.bitRate.empty() ? "-" : st.bitRate)
     << " timestamps=" << (st.stampSetting < 0 ? "-" : std::to_string(st.stampSetting))
     << " connected=" << (sim_.Connected() ? "yes" : "no") << " lines=" << sim_.LineCount()
     << " frames-sent=" << sim_.FramesSent() << " clock=" << sim_.Clock() << " flags=" << std::hex
     << static_cast<unsigned>(st.statusFlags) << std::dec << " on-bus=" << sim_.FramesOnBus()
     << " queued=" << sim_.TxQueued() << " refused=" << sim_.FramesRefused() << " dropped=" << sim_.FramesDropped();
  return os.str();
}

namespace {

// Maps a console verb to a SimAdapter setter that takes on/off; Behaviour calls the setter through
// its member pointer.
struct SwitchCommand {
  const char* verb;
  void (SimAdapter::*set)(bool);
};
const SwitchCommand kSwitchCommands[] = {
    {"busoff", &SimAdapter::SetBusOff},         {"mute", &SimAdapter::SetMute},
    {"timestamps-cmd", &SimAdapter::SetKnowsTimestamps}, {"listen-m1", &SimAdapter::SetListenM1},
    {"status-on-poll", &SimAdapter::SetStatusOnPoll},    {"ack", &SimAdapter::SetAck},
    {"echo", &SimAdapter::SetEcho},             {"crlf", &SimAdapter::SetCrLf},
    {"node-status", &SimAdapter::SetKnowsNodeStatus},
};
// The same for setters that take a number.
struct NumberCommand {
  const char* verb;
  void (SimAdapter::*set)(unsigned);
};
const NumberCommand kNumberCommands[] = {
    {"tx-queue", &SimAdapter::SetTxQueue},
    {"bus-kbit", &SimAdapter::SetBusKbit},
    {"tick", &SimAdapter::SetTickMs},
    {"bus-load", &SimAdapter::SetBusLoadPercent},
};

}  // namespace

// The commands that change how the adapter behaves while it runs, or
// "flags XX"; false if `verb` is none of them or its argument is wrong.
bool SimConsole::Behaviour(const std::string& verb, const std::string& arg) {
  uint64_t n = 0;
  bool on = false;
  // "flags" takes at most two hex digits, so "flags 84" sets 0x84 and "flags 184" is refused.
  if (verb == "flags" && ParseUnsigned(arg, n, 16) && n <= 0xFF && arg.size() <= 2) {
    sim_.SetStatusFlags(static_cast<uint8_t>(n));
    return true;
  }
  // "errors TX,RX": the controller's error counters that "f" tells.
  size_t comma = arg.find(',');
  // Both counters are decimal, and the pair must be one word: "errors 10,200" works, while "errors
  // 10, 200" splits at the space and fails.
  uint64_t rx = 0;
  if (verb == "errors" && comma != std::string::npos && ParseUnsigned(arg.substr(0, comma), n) &&
      ParseUnsigned(arg.substr(comma + 1), rx) && n <= 0xFF && rx <= 0xFF) {
    sim_.SetErrorCounters(static_cast<uint8_t>(n), static_cast<uint8_t>(rx));
    return true;
  }
  // A known verb with a bad argument matches no table and ends in false, so Execute reports it as
  // a line it cannot do.
  for (const SwitchCommand& c : kSwitchCommands)
    if (verb == c.verb && ParseSwitch(arg, on)) {
      (sim_.*c.set)(on);
      return true;
    }
  // Numbers are decimal and must fit 32 bits before the cast; no other range is checked here.
  for (const NumberCommand& c : kNumberCommands)
    if (verb == c.verb && ParseUnsigned(arg, n) && n <= 0xFFFFFFFFu) {
      (sim_.*c.set)(static_cast<unsigned>(n));
      return true;
    }
  return false;
}

// Runs one console line and returns false only for "quit" or "exit", which ends Serve. Only the
// first three whitespace-separated words are read, except by "send", which takes the raw rest of
// the line. Failures are reported through complain_, and the call still returns true.
bool SimConsole::Execute(const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg, arg2;
  in >> verb >> arg >> arg2;
  uint64_t n = 0;
  double rate = 0;
  std::string why;
  if (verb.empty()) return true;
  if (verb == "quit" || verb == "exit") return false;
  if (verb == "help") {
    say_(kSimCommandsHelp);
  } else if (SimFrameLineValid(verb) && arg.empty()) {
    sim_.Inject(verb);
  } else if (verb.find('#') != std::string::npos && arg.empty()) {
    std::string frame = SimFrameLineOf(verb, why);
    if (frame.empty()) complain_("\"" + SimShown(verb) + "\": " + why);
    else sim_.Inject(frame);
  } else if (verb == "inject" && !arg.empty()) {
    if (arg.find('#') == std::string::npos) {
      sim_.Inject(arg);  // as it is, malformed lines too: a test may want them
    } else {
      std::string frame = SimFrameLineOf(arg, why);
      if (frame.empty()) complain_("inject \"" + SimShown(arg) + "\": " + why);
      else sim_.Inject(frame);
    }
  } else if (verb == "stamped" && !arg.empty() && ParseUnsigned(arg2, n) && n <= 0xFFFF) {
    // As with inject, text without '#' goes out as given; the stamp is decimal, from 0 to 65535.
    std::string frame = arg.find('#') == std::string::npos ? arg : SimFrameLineOf(arg, why);
    if (frame.empty()) complain_("stamped \"" + SimShown(arg) + "\": " + why);
    else sim_.InjectStamped(frame, static_cast<uint16_t>(n));
  } else if (verb == "send") {
    // Only whitespace can come before the verb, so the first "send" is the verb itself. One
    // separator after it is skipped, so "send  AB" sends " AB" with its second space kept.
    size_t at = line.find("send") + 4;
    sim_.SendLine(at < line.size() ? line.substr(at + 1) : "");
  } else if (verb == "status" && ParseUnsigned(arg, n, 16) && n <= 0xFF && arg.size() <= 2) {
    sim_.SendStatus(static_cast<uint8_t>(n));
  } else if (verb == "traffic" && arg == "off") {
    sim_.StopTraffic();
  } else if (verb == "traffic" && ParseRate(arg, rate) && (arg2.empty() || ParseUnsigned(arg2, n))) {
    sim_.StartTraffic(rate, arg2.empty() ? 0 : n);
  } else if (verb == "refuse" && !arg.empty()) {
    sim_.SetAnswer(arg, SimAnswer::Refuse);
  } else if (verb == "ignore" && !arg.empty()) {
    sim_.SetAnswer(arg, SimAnswer::Ignore);
  } else if (verb == "accept" && !arg.empty()) {
    sim_.SetAnswer(arg, SimAnswer::Normal);
  } else if (verb == "answers" && arg == "clear") {
    sim_.ClearAnswers();
  } else if (verb == "silent" || verb == "talk") {
    sim_.SetSilent(verb == "silent");
  } else if (verb == "clock" && ParseUnsigned(arg, n) && n <= 0xFFFFFFFFu) {
    sim_.SetClock(static_cast<uint32_t>(n));
  } else if (verb == "disconnect") {
    sim_.Disconnect();
  } else if (verb == "reconnect") {
    if (sim_.Reconnect()) say_(sim_.TtyPath());
    else complain_("reconnect: " + sim_.Error());
  } else if (verb == "state") {
    say_(StateText());
  } else if (verb == "lines") {
    for (const std::string& l : sim_.Lines()) say_(l);
  } else if (Behaviour(verb, arg)) {
  } else {
    complain_("cannot do \"" + SimShown(line) + "\" (try help)");
  }
  return true;
}

namespace {

// Whether standard input may be read now: anything but a terminal, and a
// terminal while this process group is its foreground (reading it from the
// background would stop the process).
bool InputReadable() {
  // A pipe or file is always readable. When tcgetpgrp gives -1, the process counts as being in the
  // background.
  if (!isatty(STDIN_FILENO)) return true;
  pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg >= 0 && fg == getpgrp();
}

// Standard input ends the program only when someone can end it: a file
// such as /dev/null would end it at once.
bool InputCanEnd() {
  struct stat st {};
  // If standard input cannot be examined, its end never ends the program. Regular files, and
  // character devices that are not terminals, also give false.
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

// With SIGTTIN and SIGTTOU ignored, a background read or write on the terminal fails with EIO
// instead of stopping the process; Serve retries after EIO.
void SimIgnoreTerminalStops() {
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

// Reads commands until Execute returns false, `stopFd` becomes readable, `stop` returns true, poll
// fails, or input ends while `endAtInputEnd` holds and the input can end. When input ends in any
// other case, it goes on waiting for `stopFd` or `stop` alone.
void SimConsole::Serve(int stopFd, const std::function<bool()>& stop, bool endAtInputEnd) {
  SimIgnoreTerminalStops();
  // The 100 ms poll timeout bounds how long a `stop` request, or a move of the process into the
  // terminal's foreground, goes unnoticed.
  constexpr int kLookMs = 100;
  constexpr size_t kMaxLine = 4096;
  const bool canEnd = endAtInputEnd && InputCanEnd();
  std::string pending;
  bool input = true;
  bool skipping = false;  // in the rest of a line too long to be a command
  while (!(stop && stop())) {
    bool readNow = input && InputReadable();
    // poll ignores a negative descriptor, so in the background or after input has ended only
    // `stopFd` is watched.
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {readNow ? STDIN_FILENO : -1, POLLIN, 0}};
    int ready = poll(fds, 2, kLookMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) return;
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[1024];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    // EIO is what a background terminal read gives once SIGTTIN is ignored; the next round checks
    // the foreground again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
    if (got <= 0) {
      if (canEnd) return;
      input = false;  // no more commands: serve on until a stop
      continue;
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t eol;
    // Only whole lines run; a partial line waits in `pending` for the next read.
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (!Execute(line)) return;
    }
    // After the loop `pending` holds at most a partial line, so more than 4096 bytes there means
    // one line is too long. `skipping` then also drops the rest of that line, up to the next
    // newline.
    if (pending.size() > kMaxLine) {
      // Dropped whole: no tail of it is taken for a command of its own.
      if (!skipping) complain_("a line of more than 4096 characters is dropped");
      pending.clear();
      skipping = true;
    }
  }
}

// Hands the adapter the parsed settings that SimOptions does not carry: answer rules, silence, the
// verbose hook and traffic. The hook calls `say` on the adapter's thread, so `say` must cope with
// being called from there.
void SimApplySettings(SimAdapter& sim, const SimProgramSettings& s, const SimConsole::Out& say) {
  for (const auto& r : s.rules) sim.SetAnswer(r.first, r.second);
  sim.SetSilent(s.silent);
  if (s.verbose) sim.SetLineHook([say](const std::string& line) { say("< " + line); });
  // Traffic starts only for rate >= 0; a rate of 0 means as fast as the link takes the frames.
  if (s.rate >= 0) sim.StartTraffic(s.rate, s.count);
}
