// zepslcan-sim: the simulated SLCAN adapter as a program. Prints the tty path
// on the first line of its output, then serves it until SIGINT/SIGTERM or
// "quit"; commands on standard input inject frames and faults. "zepcan sim"
// is the same program inside zepcan.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/sim_console.h"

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

const char kUsageLine[] =
    "usage: zepslcan-sim [options]\n"
    "Serves a simulated SLCAN adapter on a new pseudo-terminal and prints its path.\n"
    "It serves until SIGINT, SIGTERM or quit; the end of standard input ends only\n"
    "the commands.\n";

}  // namespace

int main(int argc, char** argv) {
  SimIgnoreTerminalStops();
  SimProgramSettings s;
  std::string err;
  if (!SimParseArgs(std::vector<std::string>(argv + 1, argv + argc), s, err)) {
    std::fprintf(stderr, "zepslcan-sim: %s (see zepslcan-sim --help)\n", err.c_str());
    return 2;
  }
  if (s.help) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kSimOptionsHelp, stdout);
    std::puts(kSimCommandsHelp);
    return 0;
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

  SimAdapter sim = s.fd >= 0 ? SimAdapter(s.fd, s.options) : SimAdapter(s.options);
  SimApplySettings(sim, s, Say);
  if (!sim.Start()) {
    Complain(sim.Error());
    return 1;
  }
  Say(s.fd >= 0 ? "fd " + std::to_string(s.fd) : sim.TtyPath());
  SimConsole console(sim, Say, Complain);
  console.Serve(sigFd, {}, false);
  sim.Stop();
  close(sigFd);
  return 0;
}
