// zepcan gen: generated traffic at a fixed gap, with a progress line.
#include <cstdio>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/input_warnings.h"
#include "zepcan/gen_plan.h"
#include "zepcan/os.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

// The help handed to ParseCommand; it describes the cangen-style modes that ParseGenId,
// ParseGenLen and ParseGenData read.
const char kHelp[] =
    "usage: zepcan gen [options]\n"
    "Sends generated frames until -n frames are sent or Ctrl-C, with a progress\n"
    "line (frames, rate) on a terminal and a summary at the end. Frames the\n"
    "adapter refuses or never answers are reported, and the exit status is then 1.\n"
    "The modes are cangen's: r random, i incrementing, HEX fixed.\n"
    "options:\n"
    "  -g MS              gap between frames in milliseconds (default 200; 0: as\n"
    "                     fast as the adapter takes them; fractions allowed)\n"
    "  -n COUNT           send COUNT frames (default: until Ctrl-C)\n"
    "  -I ID|r|i|e|o      identifier: up to 3 hex digits standard, 8 extended\n"
    "                     (default 123); r random, i incrementing, e random even,\n"
    "                     o random odd\n"
    "  -e                 extended identifiers (also for a fixed -I of 3 digits)\n"
    "  -L LEN|r|i         data length 0 to 8 (default 8, or the length of -D HEX),\n"
    "                     r random, i incrementing 0..8\n"
    "  -D HEX|i|r         data: fixed bytes (1122; with -L cut or padded with 00),\n"
    "                     i a counter, least significant byte first (as cangen),\n"
    "                     r random; default: the frame number, most significant\n"
    "                     byte first\n"
    "  -R                 send remote frames\n";

// Given to DrainFrames as the stall time.
constexpr uint32_t kStallMs = 3000;
// How long DrainFrames may still send after Ctrl-C; without Ctrl-C the value passed is 0.
constexpr uint32_t kStopDrainMs = 2000;
// The progress line is rewritten at most this often.
constexpr uint64_t kProgressMs = 250;
// With no gap the frames are queued in batches of up to this many.
constexpr int32_t kBurst = 64;

// Sleeps toward dueMs by at most 100 ms at a time; callers loop until the due time, checking
// StopRequested between sleeps.
void SleepUntil(uint64_t dueMs)
{
    uint64_t now = NowMs();
    if (dueMs <= now)
        return;
    uint64_t ms = dueMs - now;
    if (ms > 100)
        ms = 100;  // stays responsive to Ctrl-C
    os::SleepUs(ms * 1000);
}

// The callbacks write into the caller's plan, gap and limit by reference; FinishGenPlan checks the
// plan after parsing.
void AddGenOptions(std::vector<OptionDef> &opts, GenPlan &plan, double &gapMs, uint64_t &limit)
{
    opts.push_back({nullptr, 'g', true, [&](const std::string &v, std::string &err) {
                         if (ParseMillis(v, gapMs))
                             return true;
                         err = "the gap is a number of milliseconds";
                         return false;
                     }});
    opts.push_back(CountOption(limit));
    opts.push_back({nullptr, 'I', true, [&](const std::string &v, std::string &err) {
                         return ParseGenId(v, plan, err);
                     }});
    opts.push_back({nullptr, 'e', false, [&](const std::string &, std::string &) { return plan.extended = true; }});
    opts.push_back({nullptr, 'L', true, [&](const std::string &v, std::string &err) {
                         return ParseGenLen(v, plan, err);
                     }});
    opts.push_back({nullptr, 'D', true, [&](const std::string &v, std::string &err) {
                         return ParseGenData(v, plan, err);
                     }});
    opts.push_back({nullptr, 'R', false, [&](const std::string &, std::string &) { return plan.remote = true; }});
}

}  // namespace

int RunGen(const Args &args)
{
    AdapterChoice choice;
    GenPlan plan;
    double gapMs = 200;
    uint64_t limit = 0;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice, AdapterOptionsFor::Sending);
    AddGenOptions(opts, plan, gapMs, limit);
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("gen", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;
    if (!FinishGenPlan(plan, err))
        return UsageError("gen", err);

    InstallStopHandlers();
    Adapter adapter;
    AdapterSetup setup;
    // Sending needs no receive stamps.
    setup.timeStampMode = kStampsNone;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("gen", err);

    Generator gen(plan);
    // The \r progress line is shown only on a terminal, so redirected stderr gets only the
    // summary.
    const bool progress = os::StderrIsTerminal();
    const uint64_t start = NowMs();
    uint64_t queued = 0;
    uint64_t nextProgress = start + kProgressMs;
    // Frames over the seconds since start; 0 when no time has passed, to avoid dividing by zero.
    auto rate = [&](uint64_t frames) {
        double s = static_cast<double>(NowMs() - start) / 1000.0;
        return s > 0 ? static_cast<double>(frames) / s : 0.0;
    };
    while (err.empty() && !StopRequested() && (limit == 0 || queued < limit)) {
        // One frame a pass with a gap, up to kBurst without; the limit cuts the last batch, e.g.
        // -n 10 with -g 0 gives a burst of 10.
        int32_t burst = gapMs > 0 ? 1 : kBurst;
        if (limit != 0 && limit - queued < static_cast<uint64_t>(burst))
            burst = static_cast<int32_t>(limit - queued);
        CanMsg frames[kBurst];
        // Frames are numbered from queued, so if fewer than burst were queued, the next pass makes
        // the unqueued numbers again.
        for (int32_t i = 0; i < burst; ++i)
            frames[i] = gen.Make(queued + static_cast<uint64_t>(i));
        queued += static_cast<uint64_t>(QueueFrames(adapter, frames, burst, err));
        // The status is checked only when queueing itself raised no error.
        if (err.empty() && !adapter.CheckStatus(err))
            break;
        uint64_t now = NowMs();
        if (progress && now >= nextProgress) {
            // Frames still waiting in the adapter's transmit queue are not counted as sent.
            uint64_t sent = queued - static_cast<uint64_t>(adapter.TxWaiting());
            std::fprintf(stderr, "\rgen: %s sent, %.1f frames/s ", Counted(sent, "frame", "frames").c_str(),
                         rate(sent));
            nextProgress = now + kProgressMs;
        }
        if (gapMs > 0) {
            // Due times count from the start, so a late wake-up does not
            // stretch every later gap.
            const uint64_t due = start + static_cast<uint64_t>(gapMs * static_cast<double>(queued));
            while (!StopRequested() && NowMs() < due)
                SleepUntil(due);
        }
    }
    // After Ctrl-C what is queued still goes out, for a short while at most;
    // what is left then is reported, not silently dropped.
    if (err.empty())
        DrainFrames(adapter, kStallMs, StopRequested() ? kStopDrainMs : 0, err);
    // Whatever could not be sent is discarded and counted, and that count reaches
    // FinishTransmitRun.
    uint64_t left = static_cast<uint64_t>(adapter.TxDiscard());
    adapter.Close();  // returns when the adapter has answered every frame written
    // Read after Close, so the tally includes answers that arrived while closing.
    const TxTally tally = adapter.TxCounts();
    const uint64_t sent = tally.sent;
    const double seconds = static_cast<double>(NowMs() - start) / 1000.0;
    const double perSecond = rate(sent);
    if (progress)
        std::fputc('\n', stderr);
    // The summary has no newline here; FinishTransmitRun gets queued, left, the tally and any
    // error.
    std::fprintf(stderr, "zepcan gen: %s sent in %.1f s (%.1f frames/s)", Counted(sent, "frame", "frames").c_str(),
                 seconds, perSecond);
    return FinishTransmitRun("gen", queued, left, tally, err);
}
