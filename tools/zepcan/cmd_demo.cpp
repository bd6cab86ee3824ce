// zepcan demo: a simulated adapter in this process, opened through the
// library over the serial transport like a real one; a stream of frames in,
// a batch of frames out, both checked, in a few seconds.
#include <cstdio>

#include "sim/sim.h"
#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/input_warnings.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan demo [--log FILE]\n"
    "Starts a simulated SLCAN adapter on a pseudo-terminal, opens it through the\n"
    "library over the serial transport, starts the bus at 500 kbit/s, receives a\n"
    "stream of frames from it and sends frames to it, prints a few frames and a\n"
    "summary, and stops. Exit code 0 when every frame arrived in order.\n"
    "  --log FILE         write the driver's trace log to FILE\n";

// The stream takes about 0.4 s at 500 frames per second. The deadlines and the stall limit only
// bound a run whose frames stop coming.
constexpr uint64_t kStreamFrames = 200;
constexpr double kStreamRate = 500;  // frames per second
constexpr int kShown = 5;
constexpr int32_t kSendFrames = 20;
constexpr uint64_t kStreamDeadlineMs = 10000;
constexpr int kSendDeadlineMs = 10000;
constexpr uint32_t kStallMs = 3000;

// Generated frame n carries n in its data, most significant byte first, and
// n mod 0x800 as its identifier.
bool StreamNumber(const CanMsg &m, uint64_t &n)
{
    // Stream frames are standard data frames with exactly eight data bytes. Anything else is not
    // counted as in order.
    if ((m.Flags & (CAN_FLAG_EFF | CAN_FLAG_RTR)) || (m.Flags & CAN_FLAG_LEN_MASK) != 8)
        return false;
    n = 0;
    for (int i = 0; i < 8; ++i)
        n = n << 8 | m.Data[i];
    return m.Id == n % 0x800;
}

bool IsFrameLine(const std::string &line)
{
    return !line.empty() && (line[0] == 't' || line[0] == 'T' || line[0] == 'r' || line[0] == 'R');
}

}  // namespace

int RunDemo(const Args &args)
{
    AdapterChoice choice;
    std::vector<OptionDef> opts = {LogFileOption(choice.logFile)};
    ParsedArgs parsed;
    std::string err;
    // Any code other than kGoOn (help shown, or bad options) ends the command with that code.
    if (int code = ParseCommand("demo", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;

    InstallStopHandlers();
    const uint64_t begin = NowMs();
    // Like a real adapter it answers every frame it is given with "z".
    SimOptions simOptions;
    simOptions.ack = true;
    SimAdapter sim(simOptions);
    if (!sim.Start())
        return RuntimeError("demo", "cannot start the simulated adapter: " + sim.Error());
    choice.link = AdapterChoice::Link::Tty;
    choice.tty = sim.TtyPath();
    choice.kbit = 500;
    const std::string name = AdapterName(choice);
    std::printf("zepcan demo: a simulated SLCAN adapter serves %s\n", choice.tty.c_str());
    std::printf("opening it through libzepslcan (serial transport, 500 kbit/s)\n");
    std::fflush(stdout);

    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsPc;
    // The simulator runs in this process, so it is stopped on every early return.
    if (!adapter.Open(choice, setup, err)) {
        sim.Stop();
        return RuntimeError("demo", err);
    }
    SimState st = sim.State();
    std::printf("bus started: the adapter was set to %s and opened (channel %s)\n", st.bitRate.c_str(),
                SimChannelName(st.channel));

    // A stream in.
    std::printf("receiving %llu frames from the adapter:\n", static_cast<unsigned long long>(kStreamFrames));
    std::fflush(stdout);
    sim.StartTraffic(kStreamRate, kStreamFrames);
    uint64_t received = 0, inOrder = 0, expected = 0;
    const uint64_t streamStart = NowMs();
    CanMsg batch[64];
    // The loop ends on a link error from CheckStatus, on a stop request, once every frame arrived,
    // or at the deadline.
    while (err.empty() && !StopRequested() && received < kStreamFrames &&
           NowMs() - streamStart < kStreamDeadlineMs) {
        // This waits at most 100 ms when the FIFO is empty, so the stop request and the deadline
        // are checked at least that often.
        int32_t n = adapter.Receive(batch, 64, 100);
        for (int32_t i = 0; i < n; ++i) {
            uint64_t number = 0;
            if (StreamNumber(batch[i], number) && number == expected)
                ++inOrder;
            // Expected follows the last frame seen, so one gap costs one frame. For example, 0, 1,
            // 3, 4 gives three in order: 3 misses, then 4 matches.
            expected = number + 1;
            // Only the first kShown frames are printed; the rest are counted for the summary.
            if (received++ < kShown)
                std::printf("%s %s\n", StampText(batch[i]).c_str(), CandumpLine(name, batch[i]).c_str());
        }
        // After a good read the link status is checked; a lost link sets err and ends the loop.
        if (n < 0)
            err = "cannot read the receive FIFO";
        else
            adapter.CheckStatus(err);
    }
    double streamSeconds = static_cast<double>(NowMs() - streamStart) / 1000.0;
    if (received > kShown)
        std::printf("  ... %llu more\n", static_cast<unsigned long long>(received - kShown));

    // A batch out.
    std::vector<CanMsg> out;
    std::vector<std::string> lines;
    for (int32_t i = 0; i < kSendFrames; ++i) {
        CanMsg m{};
        m.Id = 0x200 + static_cast<uint32_t>(i);
        m.Flags = 4;
        m.Data[0] = 0xC0;
        m.Data[1] = 0xFF;
        m.Data[2] = 0xEE;
        // Each frame carries its index in byte 3 and its own identifier 0x200 + i, so every
        // expected SLCAN line differs.
        m.Data[3] = static_cast<uint8_t>(i);
        out.push_back(m);
        lines.push_back(SlcanLine(m));
    }
    int32_t reached = 0;
    if (err.empty() && !StopRequested()) {
        std::printf("sending %d frames to the adapter (%s ... %s)\n", kSendFrames, FrameText(out.front()).c_str(),
                    FrameText(out.back()).c_str());
        std::fflush(stdout);
        // Lines the simulator logged before this send are skipped, so only this batch is compared.
        size_t before = sim.LineCount();
        int32_t queued = QueueFrames(adapter, out.data(), kSendFrames, err);
        // Waiting for the last frame's line only makes sense when all frames were queued and the
        // transmit FIFO drained.
        if (err.empty() && queued == kSendFrames && DrainFrames(adapter, kStallMs, kSendDeadlineMs, err))
            sim.WaitForLine(lines.back(), kSendDeadlineMs, before);
        std::vector<std::string> got;
        std::vector<std::string> all = sim.Lines();
        // Only frame lines are compared. Other command lines the adapter got are left out.
        for (size_t i = before; i < all.size(); ++i)
            if (IsFrameLine(all[i]))
                got.push_back(all[i]);
        // This counts the longest prefix received in order; the first missing or differing line
        // stops it.
        while (reached < kSendFrames && static_cast<size_t>(reached) < got.size() && got[reached] == lines[reached])
            ++reached;
    }
    uint64_t overruns = adapter.Overruns();
    // The adapter is closed before the simulator stops, so its stop and close still reach a
    // serving pseudo-terminal.
    adapter.Close();
    sim.Stop();

    double seconds = static_cast<double>(NowMs() - begin) / 1000.0;
    std::printf("summary: received %llu of %llu frames (%llu in order) in %.2f s; sent %d of %d frames, "
                "the adapter got them in order; %s; %.1f s in all\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(kStreamFrames),
                static_cast<unsigned long long>(inOrder), streamSeconds, reached, kSendFrames,
                Counted(overruns, "overrun", "overruns").c_str(), seconds);
    std::fflush(stdout);
    // A link error goes before an interrupt, and both go before the frame checks.
    if (!err.empty())
        return RuntimeError("demo", err);
    if (StopRequested()) {
        std::fprintf(stderr, "zepcan demo: interrupted\n");
        return StopExitCode(kExitOk);
    }
    // Success needs every stream frame, all of them in order, every sent frame in order and no
    // overrun.
    if (inOrder != kStreamFrames || received != kStreamFrames || reached != kSendFrames || overruns != 0)
        return RuntimeError("demo", "frames were lost or out of order");
    return kExitOk;
}
