// zepcan dump: received frames, one a line, until -n frames or Ctrl-C.
#include <time.h>

#include <cstdio>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/filter_plan.h"
#include "zepcan/stop.h"

namespace {

const char kHelp[] =
    "usage: zepcan dump [options]\n"
    "Prints the frames received from the adapter, one a line:\n"
    "  default  candump style:      \"  NAME  123   [2]  11 22\"\n"
    "  -L       candump log format: \"(1702651234.123456) NAME 123#1122\"\n"
    "           (12345678#... extended, 123#R remote); python-can reads it\n"
    "options:\n"
    "  -L                 candump log format\n"
    "  -n COUNT           stop after COUNT frames\n"
    "  -t adapter|pc|none source of the time stamps (default pc); with -t the\n"
    "                     default format shows them too\n"
    "  -f ID:MASK         receive only frames with (id & MASK) == (ID & MASK);\n"
    "                     ID of up to 3 hex digits: standard frames, of 8:\n"
    "                     extended; repeatable (a frame passes if any matches)\n"
    "Changes of the bus state (error-warning, error-passive, bus-off and back)\n"
    "appear among the frames: \"  NAME  bus state BUS_OFF\", or with -L as the\n"
    "error frame a SocketCAN interface logs (\"NAME 20000040#0000000000000000\").\n"
    "Ctrl-C ends it with a summary (frames, rate, overruns) on standard error.\n";

constexpr int32_t kBatch = 256;
constexpr uint32_t kWaitMs = 100;

bool ParseStamps(const std::string &v, uint32_t &mode)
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

// A change of the controller's state goes into the output among the frames,
// so that a log shows when the bus went error-passive or bus-off. False when
// the output is gone.
bool ShowBusState(Adapter &adapter, const std::string &name, bool logFormat)
{
    int state = adapter.TakeBusStateChange();
    if (state < 0)
        return true;
    std::string line;
    if (logFormat) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        line = BusStateLogLine(name, static_cast<uint8_t>(state), static_cast<uint32_t>(now.tv_sec),
                               static_cast<uint32_t>(now.tv_nsec / 1000));
    } else {
        line = BusStateLine(name, static_cast<uint8_t>(state));
    }
    line += '\n';
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

}  // namespace

int RunDump(const Args &args)
{
    AdapterChoice choice;
    AdapterSetup setup;
    bool logFormat = false;
    bool stampsGiven = false;
    uint64_t limit = 0;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    opts.push_back({nullptr, 'L', false, [&](const std::string &, std::string &) { return logFormat = true; }});
    opts.push_back(CountOption(limit));
    opts.push_back({nullptr, 't', true, [&](const std::string &v, std::string &err) {
                         if (ParseStamps(v, setup.timeStampMode))
                             return stampsGiven = true;
                         err = "the time stamp source is adapter, pc or none";
                         return false;
                     }});
    opts.push_back({nullptr, 'f', true, [&](const std::string &v, std::string &err) {
                         IdFilter f;
                         if (!ParseIdFilter(v, f, err))
                             return false;
                         setup.accept.push_back(f);
                         return true;
                     }});
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("dump", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;

    InstallStopHandlers();
    Adapter adapter;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("dump", err);

    const std::string name = AdapterName(choice);
    const bool showStamps = !logFormat && stampsGiven && setup.timeStampMode != kStampsNone;
    const uint64_t start = NowMs();
    uint64_t shown = 0;
    std::string failure;
    CanMsg batch[kBatch];
    std::string text;
    while (!StopRequested() && (limit == 0 || shown < limit)) {
        int32_t want = kBatch;
        if (limit != 0 && limit - shown < static_cast<uint64_t>(want))
            want = static_cast<int32_t>(limit - shown);
        int32_t n = adapter.Receive(batch, want, kWaitMs);
        if (n < 0) {
            failure = "cannot read the receive FIFO: " + DriverErrorText(n);
            break;
        }
        text.clear();
        for (int32_t i = 0; i < n; ++i) {
            // The driver's filters take what no -f accepts; this is the same
            // test, for when there were too many of them to give the driver.
            if (!AcceptedBy(setup.accept, batch[i]))
                continue;
            if (logFormat) {
                text += CandumpLogLine(name, batch[i]);
            } else {
                if (showStamps)
                    text += StampText(batch[i]) + " ";
                text += CandumpLine(name, batch[i]);
            }
            text += '\n';
            ++shown;
        }
        if (!text.empty() && (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
                              std::fflush(stdout) != 0)) {
            break;  // the reader of a pipe has gone, say: an end like Ctrl-C
        }
        if (!adapter.CheckStatus(failure))
            break;
        if (!ShowBusState(adapter, name, logFormat))
            break;
    }
    double seconds = static_cast<double>(NowMs() - start) / 1000.0;
    uint64_t overruns = adapter.Overruns();
    adapter.Close();
    std::fprintf(stderr, "zepcan dump: %llu frames in %.1f s (%.1f frames/s), %llu overruns\n",
                 static_cast<unsigned long long>(shown), seconds, seconds > 0 ? static_cast<double>(shown) / seconds : 0.0,
                 static_cast<unsigned long long>(overruns));
    if (!failure.empty())
        return RuntimeError("dump", failure);
    return kExitOk;
}
