// zepcan sim: the simulated adapter on a pseudo-terminal, for trying zepcan
// (or any SLCAN application) without hardware.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "zepcan/commands.h"
#include "zepcan/frame_text.h"
#include "zepcan/options.h"
#include "zepcan/stop.h"

namespace {

const char kHelp[] =
    "usage: zepcan sim [options]\n"
    "Runs a simulated SLCAN adapter and prints the path of its tty on the first\n"
    "line; open it with -d PATH. It serves until Ctrl-C or the end of standard\n"
    "input (when that is a terminal or a pipe). Each line typed on standard\n"
    "input as ID#DATA (123#1122, 12345678#AABB, 123#R) is sent by the adapter\n"
    "as a received frame.\n"
    "options:\n"
    "  --link PATH        also make a symbolic link PATH to the tty\n"
    "  --traffic RATE     send generated frames while the bus is open, RATE per\n"
    "                     second (0: as fast as the link takes them)\n"
    "  --count N          stop the generated traffic after N frames\n"
    "  --echo             send every frame it is given back as a received frame\n"
    "  --no-ack           do not answer frames with z/Z (real adapters do)\n"
    "  --timestamps       always add adapter time stamps to the frames it sends\n"
    "  -v, --verbose      print every line the adapter receives, as \"< LINE\"\n"
    "how it behaves (the dialect first, whatever the order; the flags change it):\n"
    "  --dialect NAME     ideal, mute, no-timestamps, listen-m1, polled, usb,\n"
    "                     usb-slow (see the README); none: ideal, but with z/Z\n"
    "  --mute             answer no command and no frame (no CR, BEL, z/Z), yet\n"
    "                     execute them; F, V and N are still answered\n"
    "  --no-timestamps-cmd  Z is unknown: refused and not executed\n"
    "  --listen-m1        listen-only is M1 (M0 normal) before O; L is unknown\n"
    "  --status-on-poll   bus state changes only as the answer to F\n"
    "  --tx-queue N       frames wait in a queue of N draining at the bus rate;\n"
    "                     a full queue refuses frames\n"
    "  --bus-kbit N       the bus rate of that drain (default: from S0..S8)\n"
    "  --tick MS          the adapter's bytes leave only every MS ms (USB latency)\n"
    "  --version TEXT     the answer to V (\"\": refused)\n"
    "  --serial TEXT      the answer to N (\"\": refused)\n";

using OptionChange = std::function<void(SimOptions &)>;

OptionDef SwitchOption(const char *name, std::vector<OptionChange> &changes, OptionChange change)
{
    return {name, 0, false, [&changes, change](const std::string &, std::string &) {
                changes.push_back(change);
                return true;
            }};
}

OptionDef NumberOption(const char *name, std::vector<OptionChange> &changes, unsigned SimOptions::*field)
{
    return {name, 0, true, [&changes, field](const std::string &v, std::string &err) {
                uint64_t n = 0;
                if (!ParseDecimal(v, UINT32_MAX, n)) {
                    err = "needs a number";
                    return false;
                }
                changes.push_back([field, n](SimOptions &o) { o.*field = static_cast<unsigned>(n); });
                return true;
            }};
}

OptionDef TextOption(const char *name, std::vector<OptionChange> &changes, std::string SimOptions::*field)
{
    return {name, 0, true, [&changes, field](const std::string &v, std::string &) {
                changes.push_back([field, v](SimOptions &o) { o.*field = v; });
                return true;
            }};
}

// The options that choose how the simulated adapter behaves. They are
// collected and applied after the dialect, so that a flag always wins.
std::vector<OptionDef> BehaviourOptions(std::string &dialect, std::vector<OptionChange> &changes)
{
    return {
        {"dialect", 0, true,
         [&dialect](const std::string &v, std::string &err) {
             dialect = v;
             if (SimAdapter::SimDialect(v, nullptr))
                 return true;
             err = "no such dialect";
             return false;
         }},
        SwitchOption("no-ack", changes, [](SimOptions &o) { o.ack = false; }),
        SwitchOption("mute", changes, [](SimOptions &o) { o.mute = true; }),
        SwitchOption("no-timestamps-cmd", changes, [](SimOptions &o) { o.knowsTimestamps = false; }),
        SwitchOption("listen-m1", changes, [](SimOptions &o) { o.listenM1 = true; }),
        SwitchOption("status-on-poll", changes, [](SimOptions &o) { o.statusOnPoll = true; }),
        NumberOption("tx-queue", changes, &SimOptions::txQueue),
        NumberOption("bus-kbit", changes, &SimOptions::busKbit),
        NumberOption("tick", changes, &SimOptions::tickMs),
        TextOption("version", changes, &SimOptions::version),
        TextOption("serial", changes, &SimOptions::serial),
    };
}

// Standard input ends the simulation only when someone can end it: a file
// such as /dev/null would end it at once.
bool InputCanEnd()
{
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    return isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// One line of standard input; false when it asks to end.
bool Command(SimAdapter &sim, std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos)
        return true;
    line = line.substr(lead);
    if (line == "quit" || line == "exit")
        return false;
    CanMsg msg;
    std::string err;
    if (ParseFrameText(line, msg, err))
        sim.Inject(SlcanLine(msg));
    else
        std::fprintf(stderr, "zepcan sim: \"%s\": %s\n", line.c_str(), err.c_str());
    return true;
}

}  // namespace

int RunSim(const Args &args)
{
    SimOptions opt;
    opt.ack = true;
    opt.record = false;
    double rate = -1;
    uint64_t count = 0;
    bool verbose = false;
    std::vector<OptionDef> opts = {
        {"link", 0, true,
         [&](const std::string &v, std::string &err) {
             opt.link = v;
             if (!v.empty())
                 return true;
             err = "needs a path";
             return false;
         }},
        {"traffic", 0, true,
         [&](const std::string &v, std::string &err) {
             if (ParseMillis(v, rate))
                 return true;
             err = "the rate is a number of frames per second";
             return false;
         }},
        {"count", 0, true,
         [&](const std::string &v, std::string &err) {
             if (ParseDecimal(v, UINT64_MAX / 2, count))
                 return true;
             err = "N is a number";
             return false;
         }},
        {"echo", 0, false, [&](const std::string &, std::string &) { return opt.echo = true; }},
        {"timestamps", 0, false,
         [&](const std::string &, std::string &) {
             opt.stamps = SimStamps::Always;
             return true;
         }},
        {"verbose", 'v', false, [&](const std::string &, std::string &) { return verbose = true; }},
    };
    std::string dialect;
    std::vector<OptionChange> changes;
    for (OptionDef &def : BehaviourOptions(dialect, changes))
        opts.push_back(std::move(def));
    ParsedArgs parsed;
    if (int code = ParseCommand("sim", args, opts, kHelp, false, parsed); code != kGoOn)
        return code;
    if (!dialect.empty())
        SimAdapter::SimDialect(dialect, &opt);
    for (const OptionChange &change : changes)
        change(opt);
    if (count > 0 && rate < 0)
        return UsageError("sim", "--count goes with --traffic");

    InstallStopHandlers();
    SimAdapter sim(opt);
    if (verbose)
        sim.SetLineHook([](const std::string &line) {
            std::printf("< %s\n", line.c_str());
            std::fflush(stdout);
        });
    if (rate >= 0)
        sim.StartTraffic(rate, count);
    if (!sim.Start())
        return RuntimeError("sim", sim.Error());
    std::printf("%s\n", sim.TtyPath().c_str());
    std::fflush(stdout);

    bool input = InputCanEnd();
    std::string pending;
    while (!StopRequested()) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&pfd, input ? 1 : 0, 100);
        if (ready <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[1024];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0)
            break;  // end of input
        pending.append(buf, static_cast<size_t>(got));
        size_t eol;
        bool quit = false;
        while (!quit && (eol = pending.find('\n')) != std::string::npos) {
            quit = !Command(sim, pending.substr(0, eol));
            pending.erase(0, eol + 1);
        }
        if (quit)
            break;
    }
    sim.Stop();
    return StopExitCode(kExitOk);
}
