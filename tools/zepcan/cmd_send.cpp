// zepcan send: sends the frames given on the command line, in order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/input_warnings.h"
#include "zepcan/line_reader.h"
#include "zepcan/log_line.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan send [options] FRAME... | -\n"
    "Sends the frames in order and returns when the adapter has taken them all.\n"
    "Frames the adapter refuses (bus off, listen-only, full queue) or never\n"
    "answers are reported, and the exit status is then 1.\n"
    "FRAME is ID#DATA as in the SocketCAN utilities:\n"
    "  123#1122            standard frame (3 hex digits), data 11 22\n"
    "  12345678#AABB       extended frame (8 hex digits)\n"
    "  123#                no data;  123#11.22.33  dots between bytes are allowed\n"
    "  123#R   123#R2      remote frame, length 0 or as given\n"
    "FRAME - reads the frames from standard input, one a line, and sends each\n"
    "as it comes until the input ends: ID#DATA as above, or candump log lines\n"
    "(\"(1600000000.123456) can0 123#DEAD\", whose time stamps are not waited\n"
    "for: zepcan replay does that). Blank lines are skipped; error frames of a\n"
    "log are skipped with a warning; a malformed line is reported with its\n"
    "number and skipped, and the exit status is then 1.\n";

// Without any progress for this long the adapter is taken to refuse frames.
constexpr uint32_t kStallMs = 3000;
// The wait for one line of standard input; on Waiting the adapter's status is checked so a failing
// adapter is noticed while the input is idle.
constexpr int kInputWaitMs = 100;

// queued is what QueueFrames took; bad counts malformed and overlong lines, reported only after
// the transfer succeeded.
struct StdinTally {
    uint32_t queued = 0;
    unsigned long bad = 0;
    unsigned long skipped = 0;
};

// Queues each frame of standard input as its line comes, until the input
// ends, a stop signal or a failure (err).
StdinTally SendFromInput(Adapter &adapter, std::string &err)
{
    StdinTally t;
    InputWarnings warnings(Warn);
    os::Input input;
    if (!input.Open("-", err))
        return t;
    LineReader in(input);
    std::string line, why;
    while (err.empty() && !StopRequested()) {
        LineReader::Result r = in.Next(line, kInputWaitMs);
        if (r == LineReader::Result::End)
            break;
        if (r == LineReader::Result::Error) {
            err = std::string("cannot read standard input: ") + std::strerror(errno);
            break;
        }
        if (r == LineReader::Result::Waiting) {
            adapter.CheckStatus(err);
            continue;
        }
        if (r == LineReader::Result::TooLong) {
            // Dropped whole: no part of it is taken for a frame.
            ++t.bad;
            warnings.Line(in.Number(), "longer than " + std::to_string(LineReader::kMaxLine) +
                                           " characters, not sent: " + ShownInput(line));
            continue;
        }
        CanMsg msg;
        // ParseSendLine takes both ID#DATA and candump log lines; blank lines come back as
        // Ignored.
        switch (ParseSendLine(line, msg, why)) {
        case LogLineKind::Frame:
            // The return value is added rather than 1, so a frame QueueFrames refuses is not
            // counted as queued.
            t.queued += static_cast<uint32_t>(QueueFrames(adapter, &msg, 1, err));
            break;
        case LogLineKind::Ignored:
            break;
        case LogLineKind::ErrorFrame:
        case LogLineKind::FdFrame:
            ++t.skipped;
            warnings.Line(in.Number(), "an error frame or CAN FD frame is not sent");
            break;
        case LogLineKind::Bad:
            ++t.bad;
            warnings.Line(in.Number(), "bad frame \"" + ShownInput(line) + "\": " + why);
            break;
        }
    }
    warnings.Finish();
    return t;
}

// Stop handlers go in before the adapter opens, so Ctrl-C ends the input loop and the frames
// already queued are still drained.
int RunSendInput(const AdapterChoice &choice)
{
    InstallStopHandlers();
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    std::string err;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("send", err);
    StdinTally t = SendFromInput(adapter, err);
    // Without a drain (error or stop), the frames still waiting in the adapter are counted as
    // unsent.
    bool drained = err.empty() && DrainFrames(adapter, kStallMs, 0, err);
    int32_t unsent = drained ? 0 : adapter.TxWaiting();
    adapter.Close();
    if (!err.empty())
        return RuntimeError("send", err);
    if (unsent > 0)
        return RuntimeError("send", "stopped: " + Counted(static_cast<uint64_t>(unsent), "queued frame", "queued frames") +
                                        " not sent");
    // Compares the adapter's transmit counts with the frames queued to name any that were refused
    // or never answered.
    std::string lost = TxLossText(adapter.TxCounts(), t.queued);
    if (!lost.empty())
        return RuntimeError("send", lost);
    if (t.bad > 0)
        return RuntimeError("send", Counted(t.bad, "malformed line", "malformed lines") + " not sent");
    return StopExitCode(kExitOk);
}

}  // namespace

// All frames are parsed before the adapter is opened, so one bad frame gives a usage error without
// touching the adapter.
int RunSend(const Args &args)
{
    AdapterChoice choice;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice, AdapterOptionsFor::Sending);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("send", args, opts, kHelp, true, parsed, &choice); code != kGoOn)
        return code;
    if (parsed.positional.empty())
        return UsageError("send", "give at least one frame as ID#DATA, or - to read them from standard input");
    // Only a lone "-" reads standard input; a "-" among frames is parsed as a frame and refused.
    if (parsed.positional.size() == 1 && parsed.positional[0] == "-")
        return RunSendInput(choice);
    std::vector<CanMsg> frames;
    for (const std::string &text : parsed.positional) {
        CanMsg msg;
        if (!ParseFrameText(text, msg, err))
            return UsageError("send", "bad frame \"" + ShownInput(text) + "\": " + err);
        frames.push_back(msg);
    }

    InstallStopHandlers();
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("send", err);
    int32_t count = static_cast<int32_t>(frames.size());
    int32_t queued = QueueFrames(adapter, frames.data(), count, err);
    bool drained = err.empty() && DrainFrames(adapter, kStallMs, 0, err);
    // With 5 frames and 3 queued: drained gives 2 unsent; not drained with 1 still waiting gives 5
    // - 3 + 1 = 3.
    int32_t unsent = drained ? count - queued : count - queued + adapter.TxWaiting();
    adapter.Close();  // returns when the adapter has answered every frame written
    if (!err.empty())
        return RuntimeError("send", err);
    if (unsent > 0)
        return RuntimeError("send", "stopped: " + std::to_string(unsent) + " of " +
                                        Counted(static_cast<uint64_t>(count), "frame", "frames") + " not sent");
    // Checked only after a clean drain, so a loss report never mixes with the stopped case above.
    std::string lost = TxLossText(adapter.TxCounts(), static_cast<uint32_t>(count));
    if (!lost.empty())
        return RuntimeError("send", lost);
    return kExitOk;
}
