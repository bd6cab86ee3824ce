// zepslcan-sim: the simulated SLCAN adapter as a program. Prints the tty path
// on the first line of its output, then serves it until SIGINT/SIGTERM or
// "quit"; commands on standard input inject frames and faults.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace {

std::mutex g_out;  // the sim thread prints received lines too

void Say(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Complain(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fprintf(stderr, "zepslcan-sim: %s\n", text.c_str());
}

const char kUsage[] =
    "usage: zepslcan-sim [options]\n"
    "Serves a simulated SLCAN adapter on a new pseudo-terminal and prints its path.\n"
    "  --link PATH      also make the symbolic link PATH to the tty; an existing\n"
    "                   PATH is replaced only if it is a stale link to a pty\n"
    "  --fd N           serve the open descriptor N instead of a new pty\n"
    "  --ack            answer each accepted frame line with z or Z\n"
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
    "  -v, --verbose    print every line received, as \"< LINE\"\n"
    "  -h, --help       this text\n";

const char kCommands[] =
    "commands (one a line on standard input):\n"
    "  inject LINE        send a frame line; time stamp as configured\n"
    "  stamped LINE MS    send a frame line with this time stamp\n"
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

bool ParseUnsigned(const std::string& text, uint64_t& value, int base = 10) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

bool ParseRate(const std::string& text, double& rate) {
  char* end = nullptr;
  rate = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && rate >= 0;
}

bool ParseSwitch(const std::string& text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

std::string StateText(SimAdapter& sim) {
  SimState st = sim.State();
  std::ostringstream os;
  os << "channel=" << SimChannelName(st.channel)
     << " bitrate=" << (st.bitRate.empty() ? "-" : st.bitRate)
     << " timestamps=" << (st.stampSetting < 0 ? "-" : std::to_string(st.stampSetting))
     << " connected=" << (sim.Connected() ? "yes" : "no") << " lines=" << sim.LineCount()
     << " frames-sent=" << sim.FramesSent() << " clock=" << sim.Clock()
     << " flags=" << std::hex << static_cast<unsigned>(st.statusFlags) << std::dec
     << " on-bus=" << sim.FramesOnBus() << " queued=" << sim.TxQueued()
     << " refused=" << sim.FramesRefused() << " dropped=" << sim.FramesDropped();
  return os.str();
}

// The commands that change how the adapter behaves while it runs.
struct SwitchCommand {
  const char* verb;
  void (SimAdapter::*set)(bool);
};
const SwitchCommand kSwitchCommands[] = {
    {"busoff", &SimAdapter::SetBusOff},
    {"mute", &SimAdapter::SetMute},
    {"timestamps-cmd", &SimAdapter::SetKnowsTimestamps},
    {"listen-m1", &SimAdapter::SetListenM1},
    {"status-on-poll", &SimAdapter::SetStatusOnPoll},
    {"node-status", &SimAdapter::SetKnowsNodeStatus},
};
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

// One of those commands, or "flags XX"; false if `verb` is none of them or
// its argument is wrong.
bool BehaviourCommand(SimAdapter& sim, const std::string& verb, const std::string& arg) {
  uint64_t n = 0;
  bool on = false;
  if (verb == "flags" && ParseUnsigned(arg, n, 16) && n <= 0xFF && arg.size() <= 2) {
    sim.SetStatusFlags(static_cast<uint8_t>(n));
    return true;
  }
  // "errors TX RX": the controller's error counters that "f" tells.
  if (verb == "errors") {
    uint64_t tx = 0, rx = 0;
    size_t comma = arg.find(',');
    if (comma != std::string::npos && ParseUnsigned(arg.substr(0, comma), tx) &&
        ParseUnsigned(arg.substr(comma + 1), rx) && tx <= 0xFF && rx <= 0xFF) {
      sim.SetErrorCounters(static_cast<uint8_t>(tx), static_cast<uint8_t>(rx));
      return true;
    }
    return false;
  }
  for (const SwitchCommand& c : kSwitchCommands)
    if (verb == c.verb && ParseSwitch(arg, on)) {
      (sim.*c.set)(on);
      return true;
    }
  for (const NumberCommand& c : kNumberCommands)
    if (verb == c.verb && ParseUnsigned(arg, n) && n <= 0xFFFFFFFFu) {
      (sim.*c.set)(static_cast<unsigned>(n));
      return true;
    }
  return false;
}

// Executes one command line; false when the program is to end.
bool Command(SimAdapter& sim, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg, arg2;
  in >> verb >> arg >> arg2;
  uint64_t n = 0;
  double rate = 0;
  bool on = false;
  if (verb.empty()) return true;
  if (verb == "quit" || verb == "exit") return false;
  if (verb == "help") {
    Say(kCommands);
  } else if (verb == "inject" && !arg.empty()) {
    sim.Inject(arg);
  } else if (verb == "stamped" && !arg.empty() && ParseUnsigned(arg2, n) && n <= 0xFFFF) {
    sim.InjectStamped(arg, static_cast<uint16_t>(n));
  } else if (verb == "send") {
    size_t at = line.find("send") + 4;
    sim.SendLine(at < line.size() ? line.substr(at + 1) : "");
  } else if (verb == "status" && ParseUnsigned(arg, n, 16) && n <= 0xFF && arg.size() <= 2) {
    sim.SendStatus(static_cast<uint8_t>(n));
  } else if (verb == "traffic" && arg == "off") {
    sim.StopTraffic();
  } else if (verb == "traffic" && ParseRate(arg, rate) && (arg2.empty() || ParseUnsigned(arg2, n))) {
    sim.StartTraffic(rate, arg2.empty() ? 0 : n);
  } else if (verb == "refuse" && !arg.empty()) {
    sim.SetAnswer(arg, SimAnswer::Refuse);
  } else if (verb == "ignore" && !arg.empty()) {
    sim.SetAnswer(arg, SimAnswer::Ignore);
  } else if (verb == "accept" && !arg.empty()) {
    sim.SetAnswer(arg, SimAnswer::Normal);
  } else if (verb == "answers" && arg == "clear") {
    sim.ClearAnswers();
  } else if (verb == "silent" || verb == "talk") {
    sim.SetSilent(verb == "silent");
  } else if (verb == "ack" && ParseSwitch(arg, on)) {
    sim.SetAck(on);
  } else if (verb == "echo" && ParseSwitch(arg, on)) {
    sim.SetEcho(on);
  } else if (verb == "crlf" && ParseSwitch(arg, on)) {
    sim.SetCrLf(on);
  } else if (verb == "clock" && ParseUnsigned(arg, n) && n <= 0xFFFFFFFFu) {
    sim.SetClock(static_cast<uint32_t>(n));
  } else if (verb == "disconnect") {
    sim.Disconnect();
  } else if (verb == "reconnect") {
    if (sim.Reconnect())
      Say(sim.TtyPath());
    else
      Complain("reconnect: " + sim.Error());
  } else if (verb == "state") {
    Say(StateText(sim));
  } else if (verb == "lines") {
    for (const std::string& l : sim.Lines()) Say(l);
  } else if (BehaviourCommand(sim, verb, arg)) {
  } else {
    Complain("cannot do \"" + line + "\" (try help)");
  }
  return true;
}

// Serves standard input and the stop signals until "quit" or a signal.
void Serve(SimAdapter& sim, int sigFd) {
  std::string pending;
  bool input = true;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, input ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) return;
    if (!input || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[1024];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) {
      input = false;  // no more commands: serve on until a signal
      continue;
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!Command(sim, line)) return;
    }
  }
}

}  // namespace

// The flags that set a dialect option; false if `a` is none of them (or its
// value is missing or wrong). `i` advances past a value taken.
bool DialectFlag(SimOptions& opt, const std::string& a, int& i, int argc, char** argv) {
  bool hasValue = i + 1 < argc;
  uint64_t n = 0;
  bool number = hasValue && ParseUnsigned(argv[i + 1], n) && n <= 0xFFFFFFFFu;
  if (a == "--dialect" && hasValue && SimAdapter::SimDialect(argv[i + 1], nullptr)) {
    ++i;  // applied before all other flags
  } else if (a == "--mute") {
    opt.mute = true;
  } else if (a == "--no-timestamps-cmd") {
    opt.knowsTimestamps = false;
  } else if (a == "--listen-m1") {
    opt.listenM1 = true;
  } else if (a == "--status-on-poll") {
    opt.statusOnPoll = true;
  } else if (a == "--no-node-status") {
    opt.knowsNodeStatus = false;
  } else if (a == "--bus-load" && number && n <= 90) {
    opt.busLoadPercent = static_cast<unsigned>(n);
    ++i;
  } else if ((a == "--tx-queue" || a == "--bus-kbit" || a == "--tick") && number) {
    unsigned& field = a == "--tx-queue" ? opt.txQueue : a == "--bus-kbit" ? opt.busKbit : opt.tickMs;
    field = static_cast<unsigned>(n);
    ++i;
  } else if ((a == "--version" || a == "--serial") && hasValue) {
    (a == "--version" ? opt.version : opt.serial) = argv[++i];
  } else {
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  SimOptions opt;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--dialect") SimAdapter::SimDialect(argv[i + 1], &opt);
  int fd = -1;
  double rate = -1;
  uint64_t count = 0;
  bool silent = false, verbose = false;
  std::vector<std::pair<std::string, SimAnswer>> rules;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    uint64_t n = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::puts(kCommands);
      return 0;
    } else if (a == "--ack") {
      opt.ack = true;
    } else if (a == "--echo") {
      opt.echo = true;
    } else if (a == "--crlf") {
      opt.crlf = true;
    } else if (a == "--timestamps") {
      opt.stamps = SimStamps::Always;
    } else if (a == "--no-timestamps") {
      opt.stamps = SimStamps::Never;
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--link" && hasValue) {
      opt.link = argv[++i];
    } else if (a == "--fd" && hasValue && ParseUnsigned(argv[i + 1], n) && n < 65536) {
      fd = static_cast<int>(n);
      ++i;
    } else if (a == "--traffic" && hasValue && ParseRate(argv[i + 1], rate)) {
      ++i;
    } else if (a == "--count" && hasValue && ParseUnsigned(argv[i + 1], count)) {
      ++i;
    } else if ((a == "--refuse" || a == "--ignore") && hasValue) {
      rules.emplace_back(argv[++i], a == "--refuse" ? SimAnswer::Refuse : SimAnswer::Ignore);
    } else if (DialectFlag(opt, a, i, argc, argv)) {
    } else {
      std::fprintf(stderr, "zepslcan-sim: bad argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // The stop signals are taken through a descriptor; blocked before the
  // adapter's thread starts so that it inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int sigFd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (sigFd < 0) {
    Complain(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }

  SimAdapter sim = fd >= 0 ? SimAdapter(fd, opt) : SimAdapter(opt);
  for (const auto& r : rules) sim.SetAnswer(r.first, r.second);
  sim.SetSilent(silent);
  if (verbose) sim.SetLineHook([](const std::string& line) { Say("< " + line); });
  if (rate >= 0) sim.StartTraffic(rate, count);
  if (!sim.Start()) {
    Complain(sim.Error());
    return 1;
  }
  Say(fd >= 0 ? "fd " + std::to_string(fd) : sim.TtyPath());
  Serve(sim, sigFd);
  sim.Stop();
  close(sigFd);
  return 0;
}
