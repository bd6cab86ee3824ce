// The subcommands of zepcan. Each takes the arguments after its name and
// returns the exit code.
#pragma once

#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a runtime error
constexpr int kExitUsage = 2;    // a usage error

using Args = std::vector<std::string>;

int RunList(const Args &args);
int RunDump(const Args &args);
int RunSend(const Args &args);
int RunGen(const Args &args);
int RunInfo(const Args &args);
int RunSim(const Args &args);
int RunDemo(const Args &args);
int RunReplay(const Args &args);
int RunServe(const Args &args);

// "zepcan CMD: text (see zepcan CMD --help)" on standard error; kExitUsage.
int UsageError(const char *command, const std::string &text);
// "zepcan CMD: text" on standard error; kExitFailure.
int RuntimeError(const char *command, const std::string &text);
// Prints a subcommand's help text on standard output; kExitOk.
int PrintHelp(const char *text);

struct OptionDef;
struct ParsedArgs;
struct AdapterChoice;
// Parses a subcommand's arguments. Returns kGoOn, or the exit code to end
// with at once: after --help, or on a usage error (also for positional
// arguments when the command takes none, and for an adapter choice, when
// given, whose options contradict each other).
constexpr int kGoOn = -1;
int ParseCommand(const char *command, const Args &args, const std::vector<OptionDef> &opts, const char *help,
                 bool takesPositional, ParsedArgs &parsed, const AdapterChoice *choice = nullptr);
