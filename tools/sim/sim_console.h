// The simulated adapter as a program: the options and the commands on
// standard input that zepslcan-sim and "zepcan sim" share, so that both
// forms take the same options, the same defaults and the same frame syntax.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"

struct SimProgramSettings {
  SimOptions options;  // the programs acknowledge frames by default, as real adapters do
  int fd = -1;         // --fd: serve this descriptor instead of a new pty
  double rate = -1;    // --traffic
  uint64_t count = 0;  // --count
  bool silent = false;
  bool verbose = false;
  bool help = false;
  std::vector<std::pair<std::string, SimAnswer>> rules;  // --refuse, --ignore
  SimProgramSettings() { options.ack = true; }
};

// The options' help (each line as "--help" prints it) and the commands'.
extern const char kSimOptionsHelp[];
extern const char kSimCommandsHelp[];

// Reads the options ("--name value" or "--name=value"; a dialect applies
// first, whatever its place). False with err set on a usage error.
bool SimParseArgs(const std::vector<std::string>& args, SimProgramSettings& settings, std::string& err);
// The valid dialects in one line, for a usage error.
std::string SimDialectList();

// The SLCAN frame line for a frame written as the SocketCAN utilities write
// it (123#1122, 12345678#AABB, 123#R, 123#R2); "" with err set when it is
// not one.
std::string SimFrameLineOf(const std::string& text, std::string& err);

// text as it may be printed: control characters and bytes above 0x7E
// escaped, cut after 80 characters.
std::string SimShown(const std::string& text);

class SimConsole {
 public:
  using Out = std::function<void(const std::string&)>;
  SimConsole(SimAdapter& sim, Out say, Out complain) : sim_(sim), say_(std::move(say)), complain_(std::move(complain)) {}

  // Executes one command line, or injects a frame given as a line of its
  // own (t1232AABB or 123#AABB). False for quit or exit.
  bool Execute(const std::string& line);

  // Takes commands from standard input until quit, until stop() (looked at
  // every 100 ms and whenever stopFd, if not -1, becomes readable), or,
  // with endAtInputEnd, until the input ends when it is a terminal or a
  // pipe. A terminal is read only while this process is in its foreground:
  // a simulator started in the background of a shell serves on instead of
  // being stopped for reading the terminal.
  void Serve(int stopFd, const std::function<bool()>& stop, bool endAtInputEnd);

 private:
  bool Behaviour(const std::string& verb, const std::string& arg);
  std::string StateText();

  SimAdapter& sim_;
  Out say_;
  Out complain_;
};

// A program in the background of its terminal is not stopped for touching
// it: a read that races with the move fails (EIO) instead, and output (the
// tty path first) stays allowed even with "stty tostop". Call first.
void SimIgnoreTerminalStops();

// Applies what the settings hold besides the SimOptions to a created
// adapter (answer rules, silence, verbose output through say, traffic).
void SimApplySettings(SimAdapter& sim, const SimProgramSettings& settings, const SimConsole::Out& say);
