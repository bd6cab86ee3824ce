// zepcan: command-line access to SLCAN CAN adapters through libzepslcan, in
// the manner of the SocketCAN utilities.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zepcan/commands.h"
#include "zepcan/options.h"
#include "zepcan/os.h"

namespace {

// Printed to stderr when the command is missing or unknown, and to stdout for help.
const char kUsage[] =
    "usage: zepcan COMMAND [options]\n"
    "commands:\n"
    "  list    the attached USB adapters (--watch: as they come and go)\n"
    "  dump    print received frames (candump style; -L: candump log format)\n"
    "  send    send frames given as ID#DATA (or read from standard input)\n"
    "  replay  send the frames of a candump log with their timing\n"
    "  gen     generate traffic\n"
    "  info    driver information and version\n"
    "  sim     run a simulated adapter on a pseudo-terminal\n"
    "  demo    a simulated adapter driven through the library, end to end\n"
    "  serve   share adapters over TCP (socketcand protocol)\n"
    "Run 'zepcan COMMAND --help' for a command's options.\n"
    "Exit codes: 0 success, 1 runtime error, 2 usage error; 130 after Ctrl-C\n"
    "(128 + the signal's number after another stop signal, 143 for SIGTERM).\n";

// run receives the arguments that follow the command name and returns the process exit code.
struct Command {
    const char *name;
    int (*run)(const Args &);
};

const Command kCommands[] = {
    {"list", RunList}, {"dump", RunDump}, {"send", RunSend}, {"gen", RunGen},
    {"info", RunInfo}, {"sim", RunSim},   {"demo", RunDemo}, {"replay", RunReplay},
    {"serve", RunServe},
};

}  // namespace

// Returns kExitUsage, so callers can write "return UsageError(...)".
int UsageError(const char *command, const std::string &text)
{
    std::fprintf(stderr, "zepcan %s: %s (see zepcan %s --help)\n", command, text.c_str(), command);
    return kExitUsage;
}

int RuntimeError(const char *command, const std::string &text)
{
    // stdout is flushed first, so output already printed appears before the error when both
    // streams go to the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "zepcan %s: %s\n", command, text.c_str());
    return kExitFailure;
}

int PrintHelp(const char *text)
{
    std::fputs(text, stdout);
    return kExitOk;
}

namespace {

// can-utils options that have another spelling here: the hint for the
// "unknown option" a user of those tools would otherwise get.
struct CanUtilsHint {
    const char *command;
    const char *option;
    const char *hint;
};
const CanUtilsHint kCanUtilsHints[] = {
    {"dump", "-H", "candump's -H (hardware time stamps) is --clock adapter here"},
    {"gen", "-f", "cangen's -f makes CAN FD frames; SLCAN adapters send classic CAN only"},
    {"gen", "-b", "cangen's -b makes CAN FD frames; SLCAN adapters send classic CAN only"},
    {"gen", "-E", "cangen's -E makes CAN FD frames; SLCAN adapters send classic CAN only"},
};

// The hint is added only when both the command and the exact "unknown option X" text match an
// entry.
std::string WithCanUtilsHint(const char *command, const std::string &err)
{
    for (const CanUtilsHint &h : kCanUtilsHints)
        if (std::strcmp(command, h.command) == 0 && err == std::string("unknown option ") + h.option)
            return err + ": " + h.hint;
    return err;
}

}  // namespace

// Returns kGoOn when the command should go ahead. Otherwise it returns the exit code to use, after
// printing help or a usage error. Parsing errors, unexpected arguments and adapter-choice checks
// are tested in that order.
int ParseCommand(const char *command, const Args &args, const std::vector<OptionDef> &opts, const char *help,
                 bool takesPositional, ParsedArgs &parsed, const AdapterChoice *choice)
{
    std::string err;
    if (!ParseArgs(args, opts, parsed, err))
        return UsageError(command, WithCanUtilsHint(command, err));
    if (parsed.help) {
        PrintHelp(help);
        // Every command that takes -d takes the whole set of adapter options.
        bool adapter = false, listen = false;
        for (const OptionDef &o : opts) {
            adapter = adapter || o.shortName == 'd';
            listen = listen || (o.longName && std::strcmp(o.longName, "listen") == 0 && !o.unlisted);
        }
        // Commands with -d also print the adapter help. That help covers listening only when a
        // visible --listen option is defined.
        return adapter ? PrintHelp(AdapterHelp(listen).c_str()) : kExitOk;
    }
    // Commands that take no positional argument reject the first one given, naming it in the
    // message.
    if (!takesPositional && !parsed.positional.empty())
        return UsageError(command, "unexpected argument \"" + parsed.positional[0] + "\"");
    if (choice != nullptr && !CheckAdapterChoice(*choice, err))
        return UsageError(command, err);
    return kGoOn;
}

namespace {

}  // namespace

int main(int argc, char **argv)
{
    os::PrepareProcess();
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        // "zepcan help dump" runs the command with --help so that its own help is printed. An
        // unknown name falls back to the general usage text.
        if (name == "help" && argc > 2) {
            for (const Command &c : kCommands)
                if (std::strcmp(argv[2], c.name) == 0)
                    return c.run({"--help"});
        }
        return PrintHelp(kUsage);
    }
    if (name == "--version") {
        std::printf("zepcan %s\n", ZEPCAN_VERSION);
        return kExitOk;
    }
    // Skips the program name and the command name, so each command sees only its own arguments.
    Args args(argv + 2, argv + argc);
    for (const Command &c : kCommands)
        if (name == c.name)
            return c.run(args);
    std::fprintf(stderr, "zepcan: unknown command \"%s\"\n%s", name.c_str(), kUsage);
    return kExitUsage;
}
