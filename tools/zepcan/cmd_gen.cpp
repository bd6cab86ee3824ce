// zepcan gen: generated traffic at a fixed gap, with a progress line.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

const char kHelp[] =
    "usage: zepcan gen [options]\n"
    "Sends generated frames until -n frames are sent or Ctrl-C, with a progress\n"
    "line (frames, rate) on a terminal and a summary at the end. Frames the\n"
    "adapter refuses or never answers are reported, and the exit status is then 1.\n"
    "options:\n"
    "  -g MS              gap between frames in milliseconds (default 200; 0: as\n"
    "                     fast as the adapter takes them; fractions allowed)\n"
    "  -n COUNT           send COUNT frames (default: until Ctrl-C)\n"
    "  -I ID|r            identifier: 3 hex digits standard, 8 extended; r random\n"
    "                     (default 123)\n"
    "  -e                 random identifiers are extended\n"
    "  -L LEN|r           data length 0 to 8, or r random (default 8)\n"
    "  -D i|r|HEX         data: i counting (the frame number, most significant\n"
    "                     byte first; default), r random, or fixed bytes (1122)\n"
    "  -R                 send remote frames\n";

constexpr uint32_t kStallMs = 3000;
constexpr uint32_t kStopDrainMs = 2000;
constexpr uint64_t kProgressMs = 250;
// With no gap the frames are queued in batches of up to this many.
constexpr int32_t kBurst = 64;

struct GenPlan {
    bool randomId = false;
    bool extended = false;
    uint32_t id = 0x123;
    bool randomLen = false;
    uint8_t len = 8;
    enum class Data { Counting, Random, Fixed } data = Data::Counting;
    uint8_t fixed[8] = {};
    uint8_t fixedLen = 0;
    bool remote = false;
};

class Generator {
public:
    explicit Generator(const GenPlan &plan) : plan_(plan), rng_(std::random_device{}()) {}

    CanMsg Make(uint64_t number)
    {
        CanMsg m{};
        if (plan_.randomId)
            m.Id = static_cast<uint32_t>(rng_()) & (plan_.extended ? 0x1FFFFFFFu : 0x7FFu);
        else
            m.Id = plan_.id;
        if (plan_.extended)
            m.Flags |= CAN_FLAG_EFF;
        uint8_t len = plan_.len;
        if (plan_.randomLen)
            len = static_cast<uint8_t>(rng_() % 9);
        else if (plan_.data == GenPlan::Data::Fixed)
            len = plan_.fixedLen;
        m.Flags |= len;
        if (plan_.remote) {
            m.Flags |= CAN_FLAG_RTR;
            return m;
        }
        for (uint8_t i = 0; i < len; ++i) {
            switch (plan_.data) {
            case GenPlan::Data::Counting:
                m.Data[i] = static_cast<uint8_t>(number >> (8 * (len - 1 - i)));
                break;
            case GenPlan::Data::Random:
                m.Data[i] = static_cast<uint8_t>(rng_());
                break;
            case GenPlan::Data::Fixed:
                m.Data[i] = plan_.fixed[i];
                break;
            }
        }
        return m;
    }

private:
    GenPlan plan_;
    std::mt19937 rng_;
};

bool ParseGenId(const std::string &v, GenPlan &plan, bool &explicitExtended, std::string &err)
{
    if (v == "r") {
        plan.randomId = true;
        return true;
    }
    CanMsg m;
    if (!ParseFrameText(v + "#", m, err))
        return false;
    plan.id = m.Id;
    explicitExtended = (m.Flags & CAN_FLAG_EFF) != 0;
    return true;
}

bool ParseGenData(const std::string &v, GenPlan &plan, std::string &err)
{
    if (v == "i") {
        plan.data = GenPlan::Data::Counting;
        return true;
    }
    if (v == "r") {
        plan.data = GenPlan::Data::Random;
        return true;
    }
    CanMsg m;
    if (!ParseFrameText("000#" + v, m, err) || (m.Flags & CAN_FLAG_LEN_MASK) == 0) {
        err = "data is i, r or 1 to 8 bytes in hex";
        return false;
    }
    plan.data = GenPlan::Data::Fixed;
    plan.fixedLen = static_cast<uint8_t>(m.Flags & CAN_FLAG_LEN_MASK);
    for (int i = 0; i < 8; ++i)
        plan.fixed[i] = m.Data[i];
    return true;
}

void SleepUntil(uint64_t dueMs)
{
    uint64_t now = NowMs();
    if (dueMs <= now)
        return;
    uint64_t ms = dueMs - now;
    if (ms > 100)
        ms = 100;  // stays responsive to Ctrl-C
    usleep(static_cast<useconds_t>(ms * 1000));
}

}  // namespace

int RunGen(const Args &args)
{
    AdapterChoice choice;
    GenPlan plan;
    double gapMs = 200;
    uint64_t limit = 0;
    bool idExtended = false, lenGiven = false;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    opts.push_back({nullptr, 'g', true, [&](const std::string &v, std::string &err) {
                         if (ParseMillis(v, gapMs))
                             return true;
                         err = "the gap is a number of milliseconds";
                         return false;
                     }});
    opts.push_back(CountOption(limit));
    opts.push_back({nullptr, 'I', true, [&](const std::string &v, std::string &err) {
                         return ParseGenId(v, plan, idExtended, err);
                     }});
    opts.push_back({nullptr, 'e', false, [&](const std::string &, std::string &) { return plan.extended = true; }});
    opts.push_back({nullptr, 'L', true, [&](const std::string &v, std::string &err) {
                         uint64_t n = 0;
                         lenGiven = true;
                         if (v == "r")
                             return plan.randomLen = true;
                         if (ParseDecimal(v, 8, n)) {
                             plan.len = static_cast<uint8_t>(n);
                             return true;
                         }
                         err = "the length is 0 to 8, or r";
                         return false;
                     }});
    opts.push_back({nullptr, 'D', true, [&](const std::string &v, std::string &err) {
                         return ParseGenData(v, plan, err);
                     }});
    opts.push_back({nullptr, 'R', false, [&](const std::string &, std::string &) { return plan.remote = true; }});
    ParsedArgs parsed;
    std::string err;
    if (int code = ParseCommand("gen", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;
    if (choice.listen)
        return UsageError("gen", "--listen: a listen-only adapter sends nothing");
    if (!plan.randomId) {
        if (plan.extended && !idExtended)
            return UsageError("gen", "-e is for random identifiers; give an extended one with 8 digits");
        plan.extended = idExtended;
    }
    if (lenGiven && plan.data == GenPlan::Data::Fixed)
        return UsageError("gen", "-L and fixed data -D HEX exclude each other");

    InstallStopHandlers();
    Adapter adapter;
    AdapterSetup setup;
    setup.timeStampMode = kStampsNone;
    if (!adapter.Open(choice, setup, err))
        return RuntimeError("gen", err);

    Generator gen(plan);
    const bool progress = isatty(STDERR_FILENO) != 0;
    const uint64_t start = NowMs();
    uint64_t queued = 0;
    uint64_t nextProgress = start + kProgressMs;
    auto rate = [&](uint64_t frames) {
        double s = static_cast<double>(NowMs() - start) / 1000.0;
        return s > 0 ? static_cast<double>(frames) / s : 0.0;
    };
    while (err.empty() && !StopRequested() && (limit == 0 || queued < limit)) {
        int32_t burst = gapMs > 0 ? 1 : kBurst;
        if (limit != 0 && limit - queued < static_cast<uint64_t>(burst))
            burst = static_cast<int32_t>(limit - queued);
        CanMsg frames[kBurst];
        for (int32_t i = 0; i < burst; ++i)
            frames[i] = gen.Make(queued + static_cast<uint64_t>(i));
        queued += static_cast<uint64_t>(QueueFrames(adapter, frames, burst, err));
        if (err.empty() && !adapter.CheckStatus(err))
            break;
        uint64_t now = NowMs();
        if (progress && now >= nextProgress) {
            uint64_t sent = queued - static_cast<uint64_t>(adapter.TxWaiting());
            std::fprintf(stderr, "\rgen: %llu frames sent, %.1f frames/s ", static_cast<unsigned long long>(sent),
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
    uint64_t left = static_cast<uint64_t>(adapter.TxDiscard());
    adapter.Close();  // returns when the adapter has answered every frame written
    const TxTally tally = adapter.TxCounts();
    const uint64_t sent = tally.sent;
    const double seconds = static_cast<double>(NowMs() - start) / 1000.0;
    const double perSecond = rate(sent);
    if (progress)
        std::fputc('\n', stderr);
    std::fprintf(stderr, "zepcan gen: %llu frames sent in %.1f s (%.1f frames/s)", static_cast<unsigned long long>(sent),
                 seconds, perSecond);
    if (left > 0)
        std::fprintf(stderr, ", %llu queued frames dropped at the stop", static_cast<unsigned long long>(left));
    std::fputc('\n', stderr);
    if (!err.empty())
        return RuntimeError("gen", err);
    std::string lost = TxLossText(tally, static_cast<uint32_t>(queued - left));
    if (!lost.empty())
        return RuntimeError("gen", lost);
    return kExitOk;
}
