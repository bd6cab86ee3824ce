// zepcan sim: the simulated adapter on a pseudo-terminal, for trying zepcan
// (or any SLCAN application) without hardware. The same program as
// zepslcan-sim: the same options, defaults and commands.
#include <cstdio>
#include <mutex>
#include <string>

#include "sim/sim.h"
#include "sim/sim_console.h"
#include "zepcan/commands.h"
#include "zepcan/stop.h"

namespace {

const char kUsageLine[] =
    "usage: zepcan sim [options]\n"
    "Runs a simulated SLCAN adapter and prints the path of its tty on the first\n"
    "line; open it with -d PATH. It serves until Ctrl-C, quit, or the end of\n"
    "standard input when that is a terminal or a pipe. Each frame typed on\n"
    "standard input (123#1122 or t12321122) is sent by the adapter as a received\n"
    "frame. zepslcan-sim is the same program on its own.\n"
    "options:\n";

std::mutex g_out;  // the adapter's thread prints received lines too

void Say(const std::string &text)
{
    std::lock_guard<std::mutex> lk(g_out);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Complain(const std::string &text)
{
    std::lock_guard<std::mutex> lk(g_out);
    std::fprintf(stderr, "zepcan sim: %s\n", text.c_str());
}

}  // namespace

int RunSim(const Args &args)
{
    SimProgramSettings s;
    s.options.record = false;  // runs for long; the lines are shown with -v
    std::string err;
    if (!SimParseArgs(args, s, err))
        return UsageError("sim", err);
    if (s.help) {
        std::fputs(kUsageLine, stdout);
        std::fputs(kSimOptionsHelp, stdout);
        std::puts(kSimCommandsHelp);
        return kExitOk;
    }

    SimIgnoreTerminalStops();
    InstallStopHandlers();
    SimAdapter sim = s.fd >= 0 ? SimAdapter(s.fd, s.options) : SimAdapter(s.options);
    SimApplySettings(sim, s, Say);
    if (!sim.Start())
        return RuntimeError("sim", sim.Error());
    Say(s.fd >= 0 ? "fd " + std::to_string(s.fd) : sim.TtyPath());
    SimConsole console(sim, Say, Complain);
    console.Serve(-1, StopRequested, true);
    sim.Stop();
    return StopExitCode(kExitOk);
}
