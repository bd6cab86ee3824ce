// zepcan dump: received frames of one or more adapters, one a line, until
// -n frames or Ctrl-C.

#include <algorithm>
#include <cstdio>
#include <memory>

#include "zepcan/adapter.h"
#include "zepcan/candump_filter.h"
#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/dump_output.h"
#include "zepcan/os.h"
#include "zepcan/input_warnings.h"
#include "zepcan/stop.h"
#include "zepcan/time_display.h"

namespace {

// The help text handed to ParseCommand with the options; it documents the filter syntax and output
// forms that the option callbacks and MakePorts accept.
const char kHelp[] =
    "usage: zepcan dump [options] [[NAME=]TTY[,FILTER...]...]\n"
    "Prints the frames received from one or more adapters, one a line:\n"
    "  default  candump style:      \"  NAME  123   [2]  11 22\"\n"
    "  -L       candump log format: \"(1702651234.123456) NAME 123#1122\"\n"
    "           (12345678#... extended, 123#R remote); python-can reads it\n"
    "Adapters: each -d, -s or --location (and each TTY argument, as -d) opens\n"
    "one, up to 16, all with the same bus options. Each may carry a name and\n"
    "candump's filters: -d can0=/dev/ttyACM0,123:7FF  -s A1B2C3,400~700,#0.\n"
    "NAME is shown in the lines (default: the tty without /dev/, the serial\n"
    "number, or usb-LOCATION).\n"
    "FILTER (hex; frames pass if any data filter matches, all with j):\n"
    "  ID:MASK            received id & MASK == ID & MASK; 8 digits of ID set the\n"
    "                     extended flag (bit 31; bit 30 is the remote flag), so\n"
    "                     123:7FF takes both kinds, 123:C00007FF only standard\n"
    "                     data frames\n"
    "  ID~MASK            the inverse: id & MASK != ID & MASK\n"
    "  #ERRMASK           which error frames (bus-state changes) to show:\n"
    "                     4 controller problems, 40 bus-off, 0 none\n"
    "  j                  join: a frame passes only if every filter matches\n"
    "options:\n"
    "  -L                 candump log format on standard output\n"
    "  -l                 log into candump-YYYY-MM-DD_HHMMSS.log (log format;\n"
    "                     nothing on standard output)\n"
    "  -f FILE            log into FILE (log format; nothing on standard output)\n"
    "  -n COUNT           stop after COUNT frames\n"
    "  -t a|d|z|A         time column: absolute, delta, zero-based, absolute with\n"
    "                     date (-t adapter|pc|none: --clock, with -t a)\n"
    "  --clock adapter|pc|none  source of the time stamps (default pc; adapter:\n"
    "                     the adapter's own, 0 to 60 s)\n"
    "  -e                 error frames in candump's form with their meaning\n"
    "  -x                 extra column: the direction (RX)\n"
    "  --filter ID:MASK   for every adapter: a filter as above (ID:MASK or ID~MASK,\n"
    "                     the same rule: 123:7FF takes both kinds); repeatable\n"
    "                     (was -f before -f FILE)\n"
    "Changes of the bus state (error-warning, error-passive, bus-off and back)\n"
    "appear among the frames: \"  NAME  bus state BUS_OFF\" (with -e as candump's\n"
    "error frame), with -L as the error frame a SocketCAN interface logs\n"
    "(\"NAME 20000040#0000000000000000\"); #0 in an adapter's filters hides them.\n"
    "Ctrl-C ends it with a summary (frames, rate, overruns) on standard error\n"
    "and exit status 130. A closed pipe ends it normally; any other failed\n"
    "write ends it with status 1.\n";

// The most frames taken in one pass of DumpLoop, and the size of Collect's receive buffer, so a
// want above this would overrun it; DumpLoop never asks for more.
constexpr int32_t kBatch = 256;
// When no adapter holds a frame, Collect idles this long once before it looks again, which also
// bounds how late a Ctrl-C is noticed.
constexpr uint32_t kWaitMs = 100;
// MakePorts checks against this, but its error text spells out 16, so the two must change
// together.
constexpr size_t kMaxAdapters = 16;

// Filled by the callbacks of AddDumpOptions while ParseCommand runs, then read by MakePorts,
// DumpLoop and the line builders.
struct DumpSettings {
    bool logFormat = false;
    // Set by both -f and -l; with -l the file stays empty and RunDump builds the name from the
    // current time.
    bool toFile = false;
    std::string file;
    bool autoFile = false;  // -l
    TimeDisplay time = TimeDisplay::None;
    bool errorDetail = false;  // -e
    bool extra = false;        // -x
    // Zero means no limit; otherwise DumpLoop stops once this many frames have passed the filters.
    uint64_t limit = 0;
    std::vector<RawFilter> common;  // --filter
};

// One per adapter, kept behind unique_ptr in a vector whose index is what Received.port holds.
struct DumpPort {
    AdapterChoice choice;
    std::string name;   // in log lines
    std::string label;  // in screen lines: the name padded to the widest
    FilterSet filters;
    // Only ports[0]'s setup gets the shared accept list, but every port's gets the same time stamp
    // mode in OpenPorts.
    AdapterSetup setup;
    Adapter adapter;
};

// Keeps the port index with each frame, so that after Collect sorts by time a frame still finds
// its own filters and name.
struct Received {
    size_t port;
    CanMsg msg;
};

// On an unknown word mode is left as it was and false is returned.
bool ParseClock(const std::string &v, uint32_t &mode)
{
    if (v == "adapter")
        mode = kStampsAdapter;
    else if (v == "pc")
        mode = kStampsPc;
    else if (v == "none")
        mode = kStampsNone;
    else
        return false;
    return true;
}

// -t takes candump's letters; the words it took before still choose the
// clock, and show the absolute time as they did.
bool ParseTimeOption(const std::string &v, DumpSettings &s, uint32_t &clock, std::string &err)
{
    // Letters win; only when they fail are the clock words tried, so "-t pc" sets the PC clock and
    // an absolute column, and "-t none" the no-stamp clock with no column.
    if (ParseTimeDisplay(v, s.time))
        return true;
    if (ParseClock(v, clock)) {
        s.time = clock == kStampsNone ? TimeDisplay::None : TimeDisplay::Absolute;
        return true;
    }
    err = "-t takes a, d, z or A (the time column); the clock is chosen with --clock adapter, pc or none";
    return false;
}

void AddDumpOptions(std::vector<OptionDef> &opts, DumpSettings &s, uint32_t &clock)
{
    // The lambda returns the value it assigns, so the flag options never fail.
    opts.push_back({nullptr, 'L', false, [&s](const std::string &, std::string &) { return s.logFormat = true; }});
    opts.push_back(CountOption(s.limit));
    opts.push_back({nullptr, 't', true, [&s, &clock](const std::string &v, std::string &err) {
                        return ParseTimeOption(v, s, clock, err);
                    }});
    opts.push_back({"clock", 0, true, [&clock](const std::string &v, std::string &err) {
                        if (ParseClock(v, clock))
                            return true;
                        err = "the time stamp source is adapter, pc or none";
                        return false;
                    }});
    // The same filter as after an adapter: one rule for both places.
    opts.push_back({"filter", 0, true, [&s](const std::string &v, std::string &err) {
                        RawFilter f;
                        if (!ParseRawFilter(v, f, err))
                            return false;
                        s.common.push_back(f);
                        return true;
                    }});
    // A value that parses as an ID filter, e.g. "-f 123:7FF", is refused with a hint to --filter
    // rather than taken as a file name.
    opts.push_back({nullptr, 'f', true, [&s](const std::string &v, std::string &err) {
                        IdFilter looksLikeOne;
                        std::string ignored;
                        if (ParseIdFilter(v, looksLikeOne, ignored)) {
                            err = "-f names the log file now (as in candump); a filter ID:MASK is --filter " + v;
                            return false;
                        }
                        s.file = v;
                        s.toFile = true;
                        // The file and toFile are set before the empty check, but the false return
                        // fails the whole parse anyway.
                        if (!v.empty())
                            return true;
                        err = "needs a file name";
                        return false;
                    }});
    opts.push_back({nullptr, 'l', false, [&s](const std::string &, std::string &) {
                        // Sets toFile too, so every toFile test in the output code also covers -l.
                        return s.toFile = s.autoFile = true;
                    }});
    opts.push_back({nullptr, 'e', false, [&s](const std::string &, std::string &) { return s.errorDetail = true; }});
    opts.push_back({nullptr, 'x', false, [&s](const std::string &, std::string &) { return s.extra = true; }});
}

// The adapters named by the options and the TTY arguments, with their
// names and filters; one port for the first USB adapter when none is named.
bool MakePorts(const AdapterChoice &choice, const std::vector<std::string> &ttys, const DumpSettings &s,
               std::vector<std::unique_ptr<DumpPort>> &ports, std::string &err)
{
    // Option-named adapters first, then the TTY arguments in order; that order fixes each port's
    // index and which one is ports[0].
    std::vector<AdapterChoice::Port> named = choice.ports;
    for (const std::string &t : ttys) {
        // A positional without '/', such as "ttyACM0", is refused; "/dev/ttyACM0" is accepted.
        if (t.find('/') == std::string::npos) {
            err = "unexpected argument \"" + t + "\" (an adapter's tty is a path such as /dev/ttyACM0)";
            return false;
        }
        named.push_back({AdapterChoice::Link::Tty, t});
    }
    // Counted after the TTYs are added, so 10 options and 7 TTYs (17) fail.
    if (named.size() > kMaxAdapters) {
        err = "at most 16 adapters";
        return false;
    }
    // With nothing named, one first-USB entry; its empty text is never parsed, so its name comes
    // from AdapterName.
    if (named.empty())
        named.push_back({AdapterChoice::Link::FirstUsb, ""});
    for (const AdapterChoice::Port &p : named) {
        auto port = std::make_unique<DumpPort>();
        InterfaceArg arg;
        if (p.link != AdapterChoice::Link::FirstUsb && !ParseInterfaceArg(p.text, arg, err))
            return false;
        // The driver choice's error gets the port's own text in front, so the user sees which
        // adapter failed.
        if (!ChoiceForPort(choice, p.link, arg.target, port->choice, err)) {
            err = "\"" + p.text + "\": " + err;
            return false;
        }
        port->name = arg.name.empty() ? AdapterName(port->choice) : arg.name;
        port->filters = arg.filters;
        // The --filter entries go after the adapter's own, under the same any-or-all (j) rule.
        port->filters.filters.insert(port->filters.filters.end(), s.common.begin(), s.common.end());
        // -e shows every error class unless the adapter gave #ERRMASK; an explicit #0 still hides
        // them.
        if (s.errorDetail && !port->filters.errorMaskGiven)
            port->filters.errorMask = kAllErrorClasses;
        ports.push_back(std::move(port));
    }
    // Every label is the name padded with spaces to the longest name, e.g. "can0" beside
    // "serialAB" becomes "can0    ", so screen columns line up.
    size_t width = 0;
    for (const auto &p : ports)
        width = std::max(width, p->name.size());
    for (auto &p : ports) {
        p->label = p->name;
        p->label.resize(width, ' ');
    }
    return true;
}

// A change of the controller's state goes into the output among the frames,
// so that a log shows when the bus went error-passive or bus-off.
std::string BusStateText(DumpPort &port, const DumpSettings &s)
{
    int state = port.adapter.TakeBusStateChange();
    // A negative state means nothing to report; a filtered-out change gives an empty string, which
    // DumpLoop appends with no effect.
    if (state < 0 || !port.filters.PassesError(BusStateErrorClass(static_cast<uint8_t>(state))))
        return "";
    const uint8_t st = static_cast<uint8_t>(state);
    // Log lines carry the wall clock at the moment of reporting, since a state change has no frame
    // time; seconds are cut to 32 bits.
    if (s.logFormat || s.toFile) {
        int64_t sec = 0;
        uint32_t usec = 0;
        os::WallClock(sec, usec);
        return BusStateLogLine(port.name, st, static_cast<uint32_t>(sec), usec) + "\n";
    }
    return (s.errorDetail ? BusStateErrorLine(port.label, st) : BusStateLine(port.label, st)) + "\n";
}

// Log format ignores the time column and -x; screen lines get the time column and, with -x, the
// direction after the label.
std::string FrameLine(const DumpPort &port, const CanMsg &msg, const DumpSettings &s, TimeColumn &time)
{
    if (s.logFormat || s.toFile)
        return CandumpLogLine(port.name, msg) + "\n";
    // The time column advances only here, so in log mode it is never consulted.
    return time.Next(msg) + CandumpLine(s.extra ? port.label + "  RX - -" : port.label, msg) + "\n";
}

// Takes what the adapters hold, up to want frames; waits a little when none
// has any. With several adapters on the PC's clock the frames are put in
// the order they arrived.
int32_t Collect(std::vector<std::unique_ptr<DumpPort>> &ports, int32_t want, bool sortByTime,
                std::vector<Received> &out, std::string &failure)
{
    out.clear();
    // Static and shared by every call; the count passed to Receive never exceeds kBatch minus what
    // is already gathered, so it fits.
    static CanMsg batch[kBatch];
    // At most two passes: one at once and, if it found nothing, one after a single idle; the
    // second ends the loop even when empty, returning 0.
    for (bool waited = false;; waited = true) {
        // Adapters are asked in index order for the room that is left, so an early adapter can
        // fill want and the rest wait for the next call.
        for (size_t k = 0; k < ports.size() && static_cast<int32_t>(out.size()) < want; ++k) {
            int32_t n = ports[k]->adapter.Receive(batch, want - static_cast<int32_t>(out.size()), 0);
            // On a driver error the frames already gathered are not delivered: DumpLoop stops as
            // soon as a negative count comes back.
            if (n < 0) {
                failure = "cannot read the receive FIFO: " + DriverErrorText(n);
                return n;
            }
            for (int32_t i = 0; i < n; ++i)
                out.push_back({k, batch[i]});
        }
        if (!out.empty() || waited)
            break;
        // Only the first adapter is idled, whichever adapter later receives.
        ports[0]->adapter.Idle(kWaitMs);
    }
    // Sorted only for several ports on the PC clock, where the stamps are comparable; stable_sort
    // keeps equal stamps in their collected order.
    if (sortByTime && ports.size() > 1)
        std::stable_sort(out.begin(), out.end(), [](const Received &a, const Received &b) {
            return a.msg.TimeSec != b.msg.TimeSec ? a.msg.TimeSec < b.msg.TimeSec : a.msg.TimeUSec < b.msg.TimeUSec;
        });
    return static_cast<int32_t>(out.size());
}

// shown counts frames that passed the filters, not bus-state lines; a non-empty failure ends
// DumpLoop and makes RunDump report an error.
struct DumpResult {
    uint64_t shown = 0;
    std::string failure;
};

DumpResult DumpLoop(std::vector<std::unique_ptr<DumpPort>> &ports, const DumpSettings &s, DumpOutput &output)
{
    DumpResult r;
    TimeColumn time(s.time);
    std::vector<Received> got;
    // Read from ports[0] alone because OpenPorts gives every port the same mode.
    const bool sortByTime = ports[0]->setup.timeStampMode == kStampsPc;
    while (!StopRequested() && (s.limit == 0 || r.shown < s.limit)) {
        int32_t want = kBatch;
        // want counts received frames while shown counts passed ones: with -n 1000 and 900 shown,
        // want is 100, and frames dropped by filters leave the loop to ask again.
        if (s.limit != 0 && s.limit - r.shown < static_cast<uint64_t>(want))
            want = static_cast<int32_t>(s.limit - r.shown);
        if (Collect(ports, want, sortByTime, got, r.failure) < 0)
            break;
        std::string text;
        for (const Received &g : got) {
            const DumpPort &port = *ports[g.port];
            if (!port.filters.Passes(g.msg))
                continue;
            text += FrameLine(port, g.msg, s, time);
            ++r.shown;
        }
        // The first adapter whose status check fails stops the checks, leaving r.failure set for
        // the test below.
        for (auto &port : ports) {
            if (!port->adapter.CheckStatus(r.failure))
                break;
            text += BusStateText(*port, s);
        }
        // Text of this pass is written even when a failure was just recorded, because the write is
        // tried first; then the loop ends.
        if ((!text.empty() && !output.Write(text)) || !r.failure.empty())
            break;
    }
    return r;
}

// The driver's filter objects see the frames of every adapter, so they get
// the union of what the adapters' filters may pass, and only when each
// adapter's filters can be narrowed so; the exact filters apply here.
std::vector<IdFilter> SharedPrefilter(const std::vector<std::unique_ptr<DumpPort>> &ports)
{
    // Any adapter whose filters cannot be narrowed makes the whole result empty.
    std::vector<IdFilter> all, one;
    for (const auto &p : ports) {
        if (!DriverPrefilter(p->filters, one))
            return {};
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

bool OpenPorts(std::vector<std::unique_ptr<DumpPort>> &ports, uint32_t clock, std::string &err)
{
    // Set before any Open, on ports[0]'s setup only, since the driver applies it to every
    // adapter's frames.
    ports[0]->setup.accept = SharedPrefilter(ports);
    for (auto &p : ports) {
        // Every port gets the same mode, which DumpLoop's sort decision relies on.
        p->setup.timeStampMode = clock;
        if (!p->adapter.Open(p->choice, p->setup, err))
            return false;
    }
    return true;
}

}  // namespace

int RunDump(const Args &args)
{
    AdapterChoice choice;
    // Lets the adapter options be given more than once, one port each.
    choice.manyAdapters = true;
    DumpSettings s;
    uint32_t clock = kStampsPc;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    AddDumpOptions(opts, s, clock);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("dump", args, opts, kHelp, true, parsed, &choice); code != kGoOn)
        return code;
    // autoFile with a file name means both -l and -f FILE were given.
    if (s.autoFile && !s.file.empty())
        return UsageError("dump", "-l and -f FILE exclude each other");
    std::vector<std::unique_ptr<DumpPort>> ports;
    if (!MakePorts(choice, parsed.positional, s, ports, err))
        return UsageError("dump", err);

    // Installed before the output is opened, so a Ctrl-C while OpenFile waits for a FIFO reader
    // ends the wait through StopRequested.
    InstallStopHandlers();
    DumpOutput output;
    if (s.toFile) {
        std::string path = s.autoFile ? CandumpLogFileName(time(nullptr)) : s.file;
        if (!output.OpenFile(path, s.autoFile, err, StopRequested, [&path] {
                std::fprintf(stderr, "zepcan dump: waiting for a process to read the FIFO %s\n", path.c_str());
            }))
            return err.empty() ? StopExitCode(kExitOk) : RuntimeError("dump", err);
        std::fprintf(stderr, "zepcan dump: logging to %s\n", path.c_str());
    }
    if (!OpenPorts(ports, clock, err))
        return RuntimeError("dump", err);

    // The rate covers only the receive loop, not opening the output or the adapters.
    const uint64_t start = NowMs();
    DumpResult r = DumpLoop(ports, s, output);
    double seconds = static_cast<double>(NowMs() - start) / 1000.0;
    uint64_t overruns = 0;
    // Overruns are read before Close, adding all adapters into one total.
    for (auto &p : ports) {
        overruns += p->adapter.Overruns();
        p->adapter.Close();
    }
    output.Finish();
    std::fprintf(stderr, "zepcan dump: %s in %.1f s (%.1f frames/s), %s\n", Counted(r.shown, "frame", "frames").c_str(),
                 seconds, seconds > 0 ? static_cast<double>(r.shown) / seconds : 0.0,
                 Counted(overruns, "overrun", "overruns").c_str());
    // A read or status failure wins; a failed write whose reader closed the pipe ends normally.
    if (!r.failure.empty())
        return RuntimeError("dump", r.failure);
    if (output.Failed() && !output.ReaderGone())
        return RuntimeError("dump", output.FailureText());
    // StopExitCode turns a Ctrl-C into status 130, as the help says.
    return StopExitCode(kExitOk);
}
