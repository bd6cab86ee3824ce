// zepcan sim: the simulated adapter on a pseudo-terminal, for trying zepcan
// (or any SLCAN application) without hardware.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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
    "  -v, --verbose      print every line the adapter receives, as \"< LINE\"\n";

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
        {"no-ack", 0, false,
         [&](const std::string &, std::string &) {
             opt.ack = false;
             return true;
         }},
        {"timestamps", 0, false,
         [&](const std::string &, std::string &) {
             opt.stamps = SimStamps::Always;
             return true;
         }},
        {"verbose", 'v', false, [&](const std::string &, std::string &) { return verbose = true; }},
    };
    ParsedArgs parsed;
    if (int code = ParseCommand("sim", args, opts, kHelp, false, parsed); code != kGoOn)
        return code;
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
    return kExitOk;
}
