// zepcan replay: sends the frames of a candump log with their recorded
// timing, in the manner of canplayer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>

#include "zepcan/adapter.h"
#include "zepcan/input_warnings.h"
#include "zepcan/commands.h"
#include "zepcan/line_reader.h"
#include "zepcan/log_line.h"
#include "zepcan/os.h"
#include "zepcan/replay_timing.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan replay [options] [FILE] [NAME=LOGIF...]\n"
    "Sends the frames of a candump log (-L lines as candump and python-can write\n"
    "them: \"(1600000000.123456) can0 123#DEAD\") with the gaps between their\n"
    "time stamps. FILE (or -I FILE; - or none: standard input) is played as it\n"
    "is read, so a live candump -L can be piped in; with -l the frames are kept\n"
    "for the further passes. Each frame goes when as much time has passed as its\n"
    "stamp lies after the first one (a stamp that steps back: at once). Lines\n"
    "not starting with '(' are skipped, as are error frames and CAN FD frames\n"
    "(with a warning); a malformed line (also one over 4096 characters) is\n"
    "reported with its number and skipped, and the exit status is then 1.\n"
    "Interface assignments NAME=LOGIF (canplayer's write-if=log-if): send the\n"
    "frames logged on LOGIF; NAME is the adapter's name (the tty without /dev/,\n"
    "e.g. ttyACM0=can0 or pts/3=can0) or stdout (print those lines instead).\n"
    "Lines of other interfaces are skipped with a warning. Without assignments\n"
    "every frame is sent to the adapter.\n"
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

// Given to DrainFrames as the time without progress after which queued frames are taken as
// refused.
constexpr uint32_t kStallMs = 3000;
// Passed to DrainFrames only when a stop was requested (0 otherwise), which is where the help's
// "queued frames still go out for up to 2 s" comes from.
constexpr uint32_t kStopDrainMs = 2000;
// Each LineReader::Next call waits this long for a line; on Waiting the adapter's status is
// checked, so a slow live pipe still notices a failing adapter.
constexpr int kInputWaitMs = 100;
// A due time 2.5 s ahead is therefore waited for in 25 sleeps, each followed by a look at
// StopRequested.
constexpr uint64_t kSleepStepUs = 100000;  // stays responsive to Ctrl-C

// Filled by the option lambdas of AddReplayOptions and then by ReadPositional; read-only from
// there on.
struct ReplaySettings {
    std::string file;
    uint64_t loops = 1;  // 0: until stopped
    ReplayTimingOptions timing;
    bool verbose = false;
    // Filled by ReadPositional with the adapter's name as AdapterName gives it, so different
    // spellings of one tty collapse to one value; an empty map sends every frame to the adapter.
    std::map<std::string, std::string> assign;  // log interface -> adapter name or "stdout"
};

// One routed frame of the log, ready to play; stampUs is the log's time in microseconds and
// toStdout comes from Route.
struct Entry {
    std::string iface;
    CanMsg msg;
    uint64_t stampUs;
    bool toStdout;
};

// The lambdas hold s by reference, so s must outlive the parsing; each returns true to accept the
// value or sets err and returns false.
void AddReplayOptions(std::vector<OptionDef> &opts, ReplaySettings &s)
{
    opts.push_back({nullptr, 'I', true, [&s](const std::string &v, std::string &) { return s.file = v, true; }});
    // "i" stores 0, the endless mark; any other value must be 1 to UINT32_MAX, so "-l 0" is
    // refused by the s.loops > 0 test.
    opts.push_back({nullptr, 'l', true, [&s](const std::string &v, std::string &err) {
                        if (v == "i")
                            return s.loops = 0, true;
                        if (ParseDecimal(v, UINT32_MAX, s.loops) && s.loops > 0)
                            return true;
                        err = "the number of passes is a positive number, or i for no end";
                        return false;
                    }});
    // gapGiven doubles as the lambda's success value; the clash with -t is checked in RunReplay
    // after all options are read.
    opts.push_back({nullptr, 'g', true, [&s](const std::string &v, std::string &err) {
                        if (ParseMillis(v, s.timing.gapMs))
                            return s.timing.gapGiven = true;
                        err = "the gap is a number of milliseconds";
                        return false;
                    }});
    opts.push_back(
        {nullptr, 't', false, [&s](const std::string &, std::string &) { return s.timing.noTiming = true; }});
    // Read with ParseMillis, which accepts a plain number, although the value is taken as seconds.
    opts.push_back({"skip", 0, true, [&s](const std::string &v, std::string &err) {
                        double seconds = 0;
                        if (ParseMillis(v, seconds)) {
                            s.timing.skipSeconds = seconds;
                            return s.timing.skipGiven = true;
                        }
                        err = "the longest gap is a number of seconds";
                        return false;
                    }});
    opts.push_back({nullptr, 'v', false, [&s](const std::string &, std::string &) { return s.verbose = true; }});
}

// Whether NAME of an assignment names the adapter: its name as lines show it
// (ttyACM0, pts3) or its tty with or without /dev/ (pts/3).
bool NamesAdapter(const std::string &name, const AdapterChoice &choice)
{
    // For a tty link, "pts/3" matches the tty "/dev/pts/3" through the "/dev/" prefix, and
    // "/dev/pts/3" matches it as it stands; other links match only the adapter's name.
    const std::string adapterName = AdapterName(choice);
    if (name == adapterName)
        return true;
    if (choice.link != AdapterChoice::Link::Tty)
        return false;
    return name == choice.tty || "/dev/" + name == choice.tty;
}

// The positional arguments: assignments (NAME=LOGIF, as canplayer's
// INTERFACE=INTERFACE) and at most one file. An argument with '=' is an
// assignment unless a file of that name exists.
bool ReadPositional(const std::vector<std::string> &args, const AdapterChoice &choice, ReplaySettings &s,
                    std::string &err)
{
    // "ttyACM0=can0" gives target "ttyACM0" and logIf "can0", so assign["can0"] = adapter name; a
    // second assignment of the same log interface overwrites the first. A file given with -I
    // already counts, so a positional file then is refused.
    const std::string adapterName = AdapterName(choice);
    for (const std::string &a : args) {
        size_t eq = a.find('=');
        if (eq == std::string::npos || os::PathExists(a)) {
            if (!s.file.empty()) {
                err = "give one log file";
                return false;
            }
            s.file = a;
            continue;
        }
        std::string target = a.substr(0, eq), logIf = a.substr(eq + 1);
        if (target == "stdout") {
            s.assign[logIf] = target;
            continue;
        }
        if (!NamesAdapter(target, choice)) {
            err = "\"" + a + "\": the adapter is called " + adapterName + " (or use stdout=" + logIf + ")";
            return false;
        }
        // The adapter's canonical name is stored, not the spelling typed, so RunReplay can tell
        // adapter targets from "stdout" by value alone.
        s.assign[logIf] = adapterName;
    }
    return true;
}

// Where a frame of this log interface goes: false when it is skipped.
bool Route(const ReplaySettings &s, const std::string &iface, bool &toStdout, std::set<std::string> &warned,
           InputWarnings &warnings, unsigned long lineNumber)
{
    // With no assignments every frame goes to the adapter. An unassigned interface is warned about
    // once; after 64 distinct names, further ones are skipped silently.
    toStdout = false;
    if (s.assign.empty())
        return true;
    auto it = s.assign.find(iface);
    if (it == s.assign.end()) {
        constexpr size_t kNamesKept = 64;  // garbage input must not grow the set without bound
        if (warned.size() < kNamesKept && warned.insert(iface).second)
            warnings.Line(lineNumber, "frames of interface " + ShownInput(iface) +
                                          " are skipped: no assignment names it");
        return false;
    }
    toStdout = it->second == "stdout";
    return true;
}

// Due times are on the NowMs clock scaled to microseconds, so waiting is only as fine as a
// millisecond; on a stop it returns early and the caller checks StopRequested.
void WaitUntilUs(uint64_t dueUs)
{
    for (;;) {
        uint64_t now = NowMs() * 1000u;
        if (now >= dueUs || StopRequested())
            return;
        os::SleepUs(std::min(dueUs - now, kSleepStepUs));
    }
}

// Plays the frames of one pass as they come; the number queued.
class Pass {
public:
    // Each pass has its own clock and start, so a repeated pass begins timing afresh from its
    // first frame.
    Pass(Adapter *adapter, const ReplaySettings &s) : adapter_(adapter), s_(s), clock_(s.timing) {}

    // Sends (or prints) one frame at its time.
    void Play(const Entry &e, std::string &err)
    {
        // DueUs gives the frame's offset from the pass start under the timing options; the start
        // is fixed when the first frame is played, not when the pass is built.
        uint64_t due = clock_.DueUs(e.stampUs);
        if (!started_) {
            started_ = true;
            startUs_ = NowMs() * 1000u;
        }
        WaitUntilUs(startUs_ + due);
        if (StopRequested() || !err.empty())
            return;
        // With -v, frames sent to the adapter are printed too; frames routed to stdout are printed
        // in any case and go no further.
        if (s_.verbose || e.toStdout) {
            std::printf("%s\n", CandumpLogLine(e.iface, e.msg).c_str());
            std::fflush(stdout);
        }
        if (e.toStdout)
            return;
        // queued_ counts only frames QueueFrames took; an err set here ends the caller's loop
        // before the next frame.
        if (QueueFrames(*adapter_, &e.msg, 1, err) == 1)
            ++queued_;
        if (err.empty())
            adapter_->CheckStatus(err);
    }

    // While input is awaited.
    void Idle(std::string &err)
    {
        // adapter_ is null when every assignment goes to stdout, and then there is nothing to
        // check.
        if (adapter_ != nullptr)
            adapter_->CheckStatus(err);
    }

    uint64_t Queued() const { return queued_; }

private:
    Adapter *adapter_;
    const ReplaySettings &s_;
    ReplayClock clock_;
    bool started_ = false;
    uint64_t startUs_ = 0;
    uint64_t queued_ = 0;
};

// bad counts malformed and overlong lines; frames counts routed frames of the first pass only.
struct ReadTally {
    unsigned long bad = 0;
    uint64_t frames = 0;
};

// The first pass: reads the log line by line and plays each frame as it
// comes; keeps the frames in `kept` when there are further passes.
bool PlayInput(os::Input &input, Pass &pass, const ReplaySettings &s, std::vector<Entry> *kept, InputWarnings &warnings,
               ReadTally &tally, std::string &err)
{
    // Frames are played as they are read, so a live candump on the pipe is replayed as it arrives;
    // the loop ends on end of input, a read error, err or a stop.
    LineReader in(input);
    std::string line, why;
    std::set<std::string> warned;
    bool skippedKindWarned = false;
    while (err.empty() && !StopRequested()) {
        LineReader::Result r = in.Next(line, kInputWaitMs);
        if (r == LineReader::Result::End)
            return true;
        if (r == LineReader::Result::Error) {
            err = std::string("cannot read the log: ") + std::strerror(errno);
            return false;
        }
        if (r == LineReader::Result::Waiting) {
            pass.Idle(err);
            continue;
        }
        if (r == LineReader::Result::TooLong) {
            ++tally.bad;
            warnings.Line(in.Number(), "longer than " + std::to_string(LineReader::kMaxLine) +
                                           " characters, skipped: " + ShownInput(line));
            continue;
        }
        LogRecord rec;
        // Error and FD frames are warned about once per run and, like Bad and ignored lines, fall
        // through to the continue below without counting as bad.
        LogLineKind kind = ParseLogLine(line, rec, why);
        if (kind == LogLineKind::Bad) {
            ++tally.bad;
            warnings.Line(in.Number(), why + ": " + ShownInput(line));
        } else if ((kind == LogLineKind::ErrorFrame || kind == LogLineKind::FdFrame) && !skippedKindWarned) {
            skippedKindWarned = true;
            Warn("line " + std::to_string(in.Number()) + ": error frames and CAN FD frames are skipped");
        }
        bool toStdout = false;
        if (kind != LogLineKind::Frame || !Route(s, rec.iface, toStdout, warned, warnings, in.Number()))
            continue;
        Entry e{rec.iface, rec.msg, rec.timeUs, toStdout};
        ++tally.frames;
        pass.Play(e, err);
        // Kept only after being played, and only when more passes follow (kept is null for -l 1).
        if (kept != nullptr)
            kept->push_back(std::move(e));
    }
    return err.empty();
}

// Order: open the adapter if needed, play the input once, repeat the kept frames, drain and close,
// then report; the tally and exit code come from the adapter's counts.
int Replay(const AdapterChoice &choice, const ReplaySettings &s, os::Input &input, bool needAdapter)
{
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    std::string err;
    if (needAdapter && !adapter.Open(choice, setup, err))
        return RuntimeError("replay", err);
    Adapter *target = needAdapter ? &adapter : nullptr;
    InputWarnings warnings(Warn);
    ReadTally read;
    std::vector<Entry> kept;
    const uint64_t start = NowMs();
    uint64_t queued = 0, passes = 1;
    {
        Pass first(target, s);
        PlayInput(input, first, s, s.loops == 1 ? nullptr : &kept, warnings, read, err);
        queued += first.Queued();
    }
    // With no kept frames nothing repeats, so "-l i" over an empty log does not spin; loops 0
    // repeats until a stop.
    while (err.empty() && !StopRequested() && !kept.empty() && (s.loops == 0 || passes < s.loops)) {
        Pass again(target, s);
        for (const Entry &e : kept) {
            if (StopRequested() || !err.empty())
                break;
            again.Play(e, err);
        }
        queued += again.Queued();
        ++passes;
    }
    warnings.Finish();
    uint64_t left = 0;
    if (needAdapter) {
        // Draining happens only without an error; TxDiscard then counts what stayed queued,
        // reported by FinishTransmitRun as left.
        if (err.empty())
            DrainFrames(adapter, kStallMs, StopRequested() ? kStopDrainMs : 0, err);
        left = static_cast<uint64_t>(adapter.TxDiscard());
        adapter.Close();
    }
    if (read.frames == 0 && err.empty() && !StopRequested())
        Warn("the log holds no frame to send");
    // Read after Close, and also when the adapter was never opened (all frames to stdout).
    const TxTally tally = adapter.TxCounts();
    std::fprintf(stderr, "zepcan replay: %s sent in %.1f s (%s)", Counted(tally.sent, "frame", "frames").c_str(),
                 static_cast<double>(NowMs() - start) / 1000.0, Counted(passes, "pass", "passes").c_str());
    int code = FinishTransmitRun("replay", queued, left, tally, err);
    // A run that is otherwise successful still fails when lines were malformed, matching the
    // help's exit status 1.
    if (code == kExitOk && read.bad > 0)
        return RuntimeError("replay", Counted(read.bad, "malformed line", "malformed lines") + " skipped");
    return code;
}

}  // namespace

int RunReplay(const Args &args)
{
    AdapterChoice choice;
    ReplaySettings s;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice, AdapterOptionsFor::Sending);
    AddReplayOptions(opts, s);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("replay", args, opts, kHelp, true, parsed, &choice); code != kGoOn)
        return code;
    if (s.timing.gapGiven && s.timing.noTiming)
        return UsageError("replay", "-g and -t exclude each other");
    if (!ReadPositional(parsed.positional, choice, s, err))
        return UsageError("replay", err);
    // True without assignments or when any assignment names the adapter; with only "stdout=can0"
    // the adapter is never opened.
    bool needAdapter = s.assign.empty();
    for (const auto &a : s.assign)
        needAdapter = needAdapter || a.second != "stdout";

    // Installed before the input is opened, so Ctrl-C during a blocking open of a pipe is already
    // caught.
    InstallStopHandlers();
    os::Input input;
    if (!input.Open(s.file, err))
        return RuntimeError("replay", err);
    int code = Replay(choice, s, input, needAdapter);
    return code;
}
