// zepcan replay: sends the frames of a candump log with their recorded
// timing, in the manner of canplayer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/line_reader.h"
#include "zepcan/log_line.h"
#include "zepcan/os.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan replay [options] [FILE] [NAME=LOGIF...]\n"
    "Sends the frames of a candump log (-L lines as candump and python-can write\n"
    "them: \"(1600000000.123456) can0 123#DEAD\") with the gaps between their\n"
    "time stamps. FILE (or -I FILE; - or none: standard input) is read whole\n"
    "first. Lines not starting with '(' are skipped, as are error frames and\n"
    "CAN FD frames (with a warning); a malformed line is reported with its\n"
    "number and skipped, and the exit status is then 1.\n"
    "Interface assignments NAME=LOGIF (canplayer's write-if=log-if): send the\n"
    "frames logged on LOGIF; NAME is the adapter's name (the tty without /dev/,\n"
    "e.g. ttyACM0=can0) or stdout (print those lines instead). Lines of other\n"
    "interfaces are skipped with a warning. Without assignments every frame is\n"
    "sent to the adapter.\n"
    "options:\n"
    "  -I FILE            the log to read (as FILE)\n"
    "  -l N|i             play the log N times (i: until Ctrl-C; default 1)\n"
    "  -g MS              a fixed gap of MS milliseconds between frames instead\n"
    "                     of the recorded timing\n"
    "  -t                 ignore the time stamps: send as fast as the adapter\n"
    "                     takes the frames\n"
    "  --skip SECONDS     shorten recorded gaps longer than SECONDS to nothing\n"
    "                     (canplayer's -s; -s here chooses a USB adapter)\n"
    "  -v                 print each frame sent, as a log line\n"
    "Ctrl-C stops it (queued frames still go out for up to 2 s) with exit\n"
    "status 130.\n";

constexpr uint32_t kStallMs = 3000;
constexpr uint32_t kStopDrainMs = 2000;
constexpr int kInputWaitMs = 100;
constexpr uint64_t kSleepStepUs = 100000;  // stays responsive to Ctrl-C

struct ReplaySettings {
    std::string file;
    uint64_t loops = 1;  // 0: until stopped
    bool gapGiven = false;
    double gapMs = 0;
    bool noTiming = false;
    bool skipGiven = false;
    double skipSeconds = 0;
    bool verbose = false;
    std::map<std::string, std::string> assign;  // log interface -> adapter name or "stdout"
};

struct Entry {
    uint64_t offsetUs;  // from the start of a pass
    std::string iface;
    CanMsg msg;
    bool toStdout;
};

struct LoadTally {
    unsigned long bad = 0;
};

void AddReplayOptions(std::vector<OptionDef> &opts, ReplaySettings &s)
{
    opts.push_back({nullptr, 'I', true, [&s](const std::string &v, std::string &) { return s.file = v, true; }});
    opts.push_back({nullptr, 'l', true, [&s](const std::string &v, std::string &err) {
                        if (v == "i")
                            return s.loops = 0, true;
                        if (ParseDecimal(v, UINT32_MAX, s.loops) && s.loops > 0)
                            return true;
                        err = "the number of passes is a positive number, or i for no end";
                        return false;
                    }});
    opts.push_back({nullptr, 'g', true, [&s](const std::string &v, std::string &err) {
                        if (ParseMillis(v, s.gapMs))
                            return s.gapGiven = true;
                        err = "the gap is a number of milliseconds";
                        return false;
                    }});
    opts.push_back({nullptr, 't', false, [&s](const std::string &, std::string &) { return s.noTiming = true; }});
    opts.push_back({"skip", 0, true, [&s](const std::string &v, std::string &err) {
                        double ms = 0;
                        if (ParseMillis(v, ms)) {
                            s.skipSeconds = ms;
                            return s.skipGiven = true;
                        }
                        err = "the longest gap is a number of seconds";
                        return false;
                    }});
    opts.push_back({nullptr, 'v', false, [&s](const std::string &, std::string &) { return s.verbose = true; }});
}

// The positional arguments: assignments and at most one file.
bool ReadPositional(const std::vector<std::string> &args, const std::string &adapterName, ReplaySettings &s,
                    std::string &err)
{
    for (const std::string &a : args) {
        size_t eq = a.find('=');
        if (eq == std::string::npos || a.find('/') != std::string::npos) {
            if (!s.file.empty()) {
                err = "give one log file";
                return false;
            }
            s.file = a;
            continue;
        }
        std::string target = a.substr(0, eq), logIf = a.substr(eq + 1);
        if (target != adapterName && target != "stdout") {
            err = "\"" + a + "\": the adapter is called " + adapterName + " (or use stdout=" + logIf + ")";
            return false;
        }
        s.assign[logIf] = target;
    }
    return true;
}

// Where a frame of this log interface goes: false when it is skipped.
bool Route(const ReplaySettings &s, const std::string &iface, bool &toStdout, std::set<std::string> &warned)
{
    toStdout = false;
    if (s.assign.empty())
        return true;
    auto it = s.assign.find(iface);
    if (it == s.assign.end()) {
        if (warned.insert(iface).second)
            Warn("frames of interface " + iface + " are skipped: no assignment names it");
        return false;
    }
    toStdout = it->second == "stdout";
    return true;
}

// The gap before a frame, from the recorded stamps and the options.
uint64_t GapUs(const ReplaySettings &s, uint64_t previousUs, uint64_t us, bool first)
{
    if (first || s.noTiming)
        return 0;
    if (s.gapGiven)
        return static_cast<uint64_t>(s.gapMs * 1000.0);
    uint64_t gap = us > previousUs ? us - previousUs : 0;
    if (s.skipGiven && static_cast<double>(gap) > s.skipSeconds * 1e6)
        gap = 0;
    return gap;
}

bool LoadLog(os::Input &input, const ReplaySettings &s, std::vector<Entry> &entries, LoadTally &tally,
             std::string &err)
{
    LineReader in(input);
    std::string line, why;
    std::set<std::string> warned;
    uint64_t offset = 0, previous = 0;
    bool skippedKindWarned = false;
    for (;;) {
        LineReader::Result r = in.Next(line, kInputWaitMs);
        if (r == LineReader::Result::End)
            return true;
        if (r == LineReader::Result::Error) {
            err = std::string("cannot read the log: ") + std::strerror(errno);
            return false;
        }
        if (StopRequested())
            return false;
        if (r == LineReader::Result::Waiting)
            continue;
        LogRecord rec;
        LogLineKind kind = ParseLogLine(line, rec, why);
        if (kind == LogLineKind::Bad) {
            ++tally.bad;
            Warn("line " + std::to_string(in.Number()) + ": " + why + ": " + line);
        } else if ((kind == LogLineKind::ErrorFrame || kind == LogLineKind::FdFrame) && !skippedKindWarned) {
            skippedKindWarned = true;
            Warn("line " + std::to_string(in.Number()) + ": error frames and CAN FD frames are skipped");
        }
        bool toStdout = false;
        if (kind != LogLineKind::Frame || !Route(s, rec.iface, toStdout, warned))
            continue;
        offset += GapUs(s, previous, rec.timeUs, entries.empty());
        previous = rec.timeUs;
        entries.push_back({offset, rec.iface, rec.msg, toStdout});
    }
}

void WaitUntilUs(uint64_t dueUs)
{
    for (;;) {
        uint64_t now = NowMs() * 1000u;
        if (now >= dueUs || StopRequested())
            return;
        os::SleepUs(std::min(dueUs - now, kSleepStepUs));
    }
}

// One pass through the log; the number of frames queued.
uint64_t PlayOnce(Adapter *adapter, const std::vector<Entry> &entries, const ReplaySettings &s, std::string &err)
{
    uint64_t queued = 0;
    const uint64_t startUs = NowMs() * 1000u;
    for (const Entry &e : entries) {
        WaitUntilUs(startUs + e.offsetUs);
        if (StopRequested() || !err.empty())
            break;
        if (s.verbose || e.toStdout)
            std::printf("%s\n", CandumpLogLine(e.iface, e.msg).c_str());
        if (e.toStdout)
            continue;
        if (QueueFrames(*adapter, &e.msg, 1, err) == 1)
            ++queued;
        if (err.empty())
            adapter->CheckStatus(err);
    }
    std::fflush(stdout);
    return queued;
}

int Replay(const AdapterChoice &choice, const ReplaySettings &s, const std::vector<Entry> &entries, bool needAdapter)
{
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    std::string err;
    if (needAdapter && !adapter.Open(choice, setup, err))
        return RuntimeError("replay", err);
    const uint64_t start = NowMs();
    uint64_t queued = 0, passes = 0;
    while (err.empty() && !StopRequested() && (s.loops == 0 || passes < s.loops)) {
        queued += PlayOnce(needAdapter ? &adapter : nullptr, entries, s, err);
        ++passes;
    }
    uint64_t left = 0;
    if (needAdapter) {
        if (err.empty())
            DrainFrames(adapter, kStallMs, StopRequested() ? kStopDrainMs : 0, err);
        left = static_cast<uint64_t>(adapter.TxDiscard());
        adapter.Close();
    }
    const TxTally tally = adapter.TxCounts();
    std::fprintf(stderr, "zepcan replay: %llu frames sent in %.1f s (%llu passes)",
                 static_cast<unsigned long long>(tally.sent), static_cast<double>(NowMs() - start) / 1000.0,
                 static_cast<unsigned long long>(passes));
    return FinishTransmitRun("replay", queued, left, tally, err);
}

}  // namespace

int RunReplay(const Args &args)
{
    AdapterChoice choice;
    ReplaySettings s;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    AddReplayOptions(opts, s);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("replay", args, opts, kHelp, true, parsed, &choice); code != kGoOn)
        return code;
    if (choice.listen)
        return UsageError("replay", "--listen: a listen-only adapter sends nothing");
    if (s.gapGiven && s.noTiming)
        return UsageError("replay", "-g and -t exclude each other");
    if (!ReadPositional(parsed.positional, AdapterName(choice), s, err))
        return UsageError("replay", err);
    bool needAdapter = s.assign.empty();
    for (const auto &a : s.assign)
        needAdapter = needAdapter || a.second != "stdout";

    InstallStopHandlers();
    std::vector<Entry> entries;
    LoadTally tally;
    bool loaded = false;
    {
        os::Input input;
        if (!input.Open(s.file, err))
            return RuntimeError("replay", err);
        loaded = LoadLog(input, s, entries, tally, err);
    }
    if (!loaded)
        return err.empty() ? StopExitCode(kExitOk) : RuntimeError("replay", err);
    int code = entries.empty() ? kExitOk : Replay(choice, s, entries, needAdapter);
    if (entries.empty())
        Warn("the log holds no frame to send");
    if (code == kExitOk && tally.bad > 0)
        return RuntimeError("replay", std::to_string(tally.bad) + " malformed lines skipped");
    return code;
}
