// Command-line parsing for zepcan: a small option table per subcommand, the
// number formats, and the options that choose and set up the adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One option of a subcommand. `apply` gets the value (empty for a flag) and
// returns false with err set when the value is unusable.
struct OptionDef {
    const char *longName;  // "btr" for --btr, or nullptr
    char shortName;        // 'b' for -b, or 0
    bool takesValue;
    std::function<bool(const std::string &value, std::string &err)> apply;
    bool unlisted = false;  // taken, but not shown in the help (it only explains itself)
};

struct ParsedArgs {
    std::vector<std::string> positional;
    bool help = false;
};

// Reads "--name value", "--name=value", "-x value", "-xvalue", flags, "-h",
// "--help" and "--" (the rest is positional). False with err on a usage error.
bool ParseArgs(const std::vector<std::string> &args, const std::vector<OptionDef> &opts, ParsedArgs &out,
               std::string &err);

// Decimal, all of text, at most max.
bool ParseDecimal(const std::string &text, uint64_t max, uint64_t &value);
// Hexadecimal with or without "0x", all of text, at most max.
bool ParseHexNumber(const std::string &text, uint64_t max, uint64_t &value);
// A non-negative decimal number of milliseconds, fractions allowed ("0.5").
bool ParseMillis(const std::string &text, double &ms);

// A bit-timing command the driver sends as it is: 1 to 32 printable ASCII
// characters, no blanks.
bool BitTimingTextValid(const std::string &text);

// The bit rates (kbit/s) the adapters know by number.
bool IsKnownBitRate(uint64_t kbit);

// Which adapter to open and how to set it up.
struct AdapterChoice {
    enum class Link { FirstUsb, Tty, UsbSerial, UsbLocation };
    Link link = Link::FirstUsb;
    int linkChoices = 0;    // how many of -d, -s, --location were given
    std::string tty;        // -d
    std::string serial;     // -s
    uint32_t location = 0;  // --location
    uint32_t linkBaud = 0;  // --link-baud; 0 keeps the driver's default
    uint16_t kbit = 0;      // -b; 0 keeps the driver's default
    bool btrGiven = false;  // --btr
    uint32_t btr = 0;
    std::string btrText;    // --btr-text: the adapter's own bit-timing command
    bool listen = false;    // --listen
    std::string logFile;    // --log
    std::string usbIds;     // --usb-ids: more USB adapter ids, "VVVV:PPPP,..."
    // Every -d, -s and --location in the order given, as typed. A command
    // that opens several adapters sets manyAdapters before parsing; the
    // values are then checked by the command (they may carry a name and
    // filters) and not stored in tty, serial and location.
    struct Port {
        Link link;
        std::string text;
    };
    std::vector<Port> ports;
    bool manyAdapters = false;
};

// -n COUNT: a positive number of frames.
OptionDef CountOption(uint64_t &count);
// --log FILE: the driver's trace log.
OptionDef LogFileOption(std::string &file);
// --usb-ids LIST: USB ids the driver takes for adapters beside its own table.
OptionDef UsbIdsOption(std::string &ids);
// The driver options for the --usb-ids value ("" when none was given).
std::string UsbIdsDriverOption(const std::string &ids);

// Adds -d, -s, --location, --usb-ids, --link-baud, -b, --btr, --listen and --log.
// For a command that sends, --listen is a usage error and not in its help.
enum class AdapterOptionsFor { Receiving, Sending };
void AddAdapterOptions(std::vector<OptionDef> &opts, AdapterChoice &choice,
                       AdapterOptionsFor use = AdapterOptionsFor::Receiving);
// The combination rules: one adapter choice (unless manyAdapters), -b or
// --btr, a usable log path.
bool CheckAdapterChoice(const AdapterChoice &choice, std::string &err);

// The name shown for the adapter in frame lines.
std::string AdapterName(const AdapterChoice &choice);
// The adapter in words, for messages ("/dev/ttyACM0", "the first USB adapter").
std::string AdapterWords(const AdapterChoice &choice);

// The driver options that turn on its trace log into `path` (all levels).
// A bare file name is made relative to the working directory, where the
// driver would otherwise put it next to the program.
std::string LogOptions(const std::string &path);

// This choice with one adapter of its ports: link, tty, serial or location
// set from the text (a tty path, serial number or hexadecimal location id).
// False with err when the text is not usable for its link.
bool ChoiceForPort(const AdapterChoice &all, AdapterChoice::Link link, const std::string &text, AdapterChoice &one,
                   std::string &err);

// Help text of the adapter options, for the subcommands' usage texts; the
// --listen line only where --listen is listed.
std::string AdapterHelp(bool withListen);
