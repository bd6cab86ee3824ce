// Faults of the adapter and its link, injected with the simulated adapter and
// observed only through the public header: the link lost in the middle of a
// frame stream and in the middle of a bus start, storms of BEL, noise around
// valid frames, and a receive FIFO that overflows. Each test states the
// result codes, the published status, the frames kept, and that the device
// opens again and works afterwards.
#include "api/api_fixture.h"

#include <algorithm>
#include <atomic>

namespace {

// The traffic generator's frame n: identifier n mod 0x800, 8 bytes holding n.
bool IsTrafficFrame(const CanMsg &m, uint64_t n)
{
    uint64_t seq = 0;
    for (int b = 0; b < 8; ++b)
        seq = (seq << 8) | m.Data[b];
    return m.Id == n % 0x800 && (m.Flags & 0xFF) == 8 && seq == n;
}

bool SameFrame(const CanMsg &a, const CanMsg &b)
{
    if (a.Id != b.Id || (a.Flags & 0xFF) != (b.Flags & 0xFF))
        return false;
    if (a.Flags & CAN_FLAG_RTR)
        return true;
    return std::memcmp(a.Data, b.Data, a.Flags & CAN_FLAG_LEN_MASK) == 0;
}

class FaultTest : public ApiTest {
protected:
    // The legacy driver on one simulated adapter, with status callbacks on.
    SimAdapter &Init(const std::string &extra = "", SimOptions options = {})
    {
        SimAdapter &sim = InitLegacy(extra, options);
        CanSetStatusEventCallback(RecordStatus);
        EXPECT_EQ(CanSetEvents(CAN_EVENT_STATUS), 0);
        return sim;
    }

    // Frames waiting in a receive FIFO, all of them.
    static std::vector<CanMsg> ReadAll(uint32_t index = 0)
    {
        std::vector<CanMsg> out;
        CanMsg buf[64];
        for (int32_t n; (n = CanReceive(index, buf, 64)) > 0;)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    // Reads until count frames have come (or the bound has passed).
    static std::vector<CanMsg> ReadFrames(size_t count, uint32_t index = 0)
    {
        std::vector<CanMsg> out;
        WaitUntil([&] {
            std::vector<CanMsg> more = ReadAll(index);
            out.insert(out.end(), more.begin(), more.end());
            return out.size() >= count;
        });
        return out;
    }

    // True once a status callback has reported this device status.
    static bool StatusReported(int32_t drv, uint8_t can, uint8_t fifo)
    {
        return WaitUntil([&] {
            for (const auto &call : Recorded().StatusSnapshot())
                if (call.Index == 0 && call.Value.DrvStatus == drv && call.Value.CanStatus == can &&
                    call.Value.FifoStatus == fifo)
                    return true;
            return false;
        });
    }

    static bool StatusIs(int32_t drv, uint8_t can, uint8_t fifo, uint32_t index = 0)
    {
        return WaitUntil([&] {
            CanDeviceStatus st = StatusOf(index);
            return st.DrvStatus == drv && st.CanStatus == can && st.FifoStatus == fifo;
        });
    }

    // After a fault: the device closes, opens again on the adapter's
    // (possibly new) tty, starts its bus and moves frames both ways.
    void ReopenAndCheck(SimAdapter &sim, uint32_t index = 0)
    {
        EXPECT_EQ(CanDeviceClose(index), 0);
        EXPECT_EQ(StatusOf(index).DrvStatus, CAN_DRV_INIT);
        sim.StopTraffic();
        sim.ClearAnswers();
        sim.SetLineHook(nullptr);
        sim.SetStatusFlags(0);  // the bus is well again: the driver's polls see it
        if (!sim.Connected()) {
            ASSERT_TRUE(sim.Reconnect());
        }
        ASSERT_EQ(CanDeviceOpen(index, ("DeviceName=" + sim.TtyPath()).c_str()), 0);
        ASSERT_EQ(CanSetMode(index, OP_CAN_START, CAN_CMD_RXD_FIFOS_CLEAR), 0) << CommandFailure(index);
        EXPECT_EQ(sim.Channel(), SimChannel::Open);
        EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK, index));
        sim.Inject(FrameLine(0x5A5, {0xC0, 0xFF, 0xEE}));
        std::vector<CanMsg> got = ReadFrames(1, index);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(SameFrame(got[0], StdFrame(0x5A5, {0xC0, 0xFF, 0xEE})));
        CanMsg out = StdFrame(0x2A2, {0x42});
        EXPECT_EQ(CanTransmit(index, &out, 1), 1);
        EXPECT_TRUE(sim.WaitForLine("t2A2142", 10000));
    }
};

// ---- the link lost ----

TEST_F(FaultTest, LinkLostMidStreamKeepsEveryFrameReadAndTheDeviceOpensAgain)
{
    SimAdapter &sim = Init();
    OpenAndStart(0, sim);
    sim.StartTraffic(2000);
    std::vector<CanMsg> got = ReadFrames(50);
    ASSERT_GE(got.size(), 50u);
    sim.Disconnect();

    // The device notices by itself: its loop ends and it publishes INIT.
    EXPECT_TRUE(StatusIs(CAN_DRV_INIT, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT));
    EXPECT_TRUE(StatusReported(CAN_DRV_INIT, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT));
    // Whatever came before the hang-up is there, unbroken and unaltered; a
    // line cut off by it is dropped, not delivered in part.
    std::vector<CanMsg> rest = ReadAll();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_LE(got.size(), sim.FramesSent());
    for (size_t n = 0; n < got.size(); ++n)
        ASSERT_TRUE(IsTrafficFrame(got[n], n)) << "frame " << n << " of " << got.size();

    // No loop is left to take a command: the caller learns it at once
    // instead of waiting out ExecuteCommandTimeout.
    EXPECT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), ERR_MAIN_THREAD_BUSY);
    // Frames queued meanwhile wait in the transmit FIFO for the next start.
    CanMsg queued = StdFrame(0x055, {0xAA});
    EXPECT_EQ(CanTransmit(0, &queued, 1), 1);

    EXPECT_EQ(CanDeviceClose(0), 0);
    sim.StopTraffic();
    ASSERT_TRUE(sim.Reconnect());
    ASSERT_EQ(CanDeviceOpen(0, ("DeviceName=" + sim.TtyPath()).c_str()), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), 0);
    EXPECT_TRUE(sim.WaitForLine("t0551AA", 10000));
    ReopenAndCheck(sim);
}

// Two adapters stream; one is pulled out. Its status event fires and it
// reports INIT, the other streams on untouched, and the lost one opens again.
TEST_F(FaultTest, OneAdapterLostLeavesTheOtherStreaming)
{
    ASSERT_EQ(CanExInitDriver("CanCallThread=0"), 0);
    SimAdapter &lost = StartSim();
    SimAdapter &kept = StartSim();
    uint32_t a = CAN_INDEX_INVALID, b = CAN_INDEX_INVALID;
    ASSERT_EQ(CanExCreateDevice(&a, (SimOptionsFor(lost) + ";CanRxDFifoSize=4096").c_str()), 0);
    ASSERT_EQ(CanExCreateDevice(&b, (SimOptionsFor(kept) + ";CanRxDFifoSize=4096").c_str()), 0);
    // Event objects are the application's for the life of the process.
    static CanEventObj *statusEvent = CanExCreateEvent();
    ASSERT_NE(statusEvent, nullptr);
    ASSERT_EQ(CanExSetObjEvent(a, CAN_SOURCE_STATUS, statusEvent, 0x4), 0);
    OpenAndStart(a, lost);
    OpenAndStart(b, kept);
    ASSERT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK, a));
    while (CanExWaitForEvent(statusEvent, 10) != 0) {
    }
    constexpr uint64_t kKept = 400;
    lost.StartTraffic(1000);
    kept.StartTraffic(1000, kKept);
    std::vector<CanMsg> gotA = ReadFrames(20, a);
    lost.Disconnect();

    EXPECT_EQ(CanExWaitForEvent(statusEvent, 10000), 0x4u);
    EXPECT_TRUE(StatusIs(CAN_DRV_INIT, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT, a));
    std::vector<CanMsg> rest = ReadAll(a);
    gotA.insert(gotA.end(), rest.begin(), rest.end());
    for (size_t n = 0; n < gotA.size(); ++n)
        ASSERT_TRUE(IsTrafficFrame(gotA[n], n)) << "lost adapter, frame " << n;

    std::vector<CanMsg> gotB = ReadFrames(kKept, b);
    ASSERT_EQ(gotB.size(), kKept);
    for (uint64_t n = 0; n < kKept; ++n)
        ASSERT_TRUE(IsTrafficFrame(gotB[n], n)) << "kept adapter, frame " << n;
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK, b));
    ReopenAndCheck(lost, a);
}

// The link goes while a bus start waits for the adapter's answer to one of
// its lines: the command ends with its result instead of hanging, the device
// publishes that it is closed, and it can be opened again.
struct MidCommandCase {
    const char *name;
    const char *line;  // the adapter hangs up on receiving this line; null: before the command
    uint8_t mode;
    int32_t result;
};

const MidCommandCase kMidCommand[] = {
    {"start_at_C", "C", OP_CAN_START, -1},
    {"start_at_bit_rate", "S4", OP_CAN_START, -1},
    {"start_at_time_stamp", "Z0", OP_CAN_START, -1},
    {"start_at_O", "O", OP_CAN_START, -1},
    {"listen_at_L", "L", OP_CAN_START_LOM, -1},
    // A stop does not depend on the answer to its "C".
    {"stop_at_C", "C", OP_CAN_STOP, 0},
    // Gone while the channel was closed, when the device does not read: the
    // next command finds out.
    {"start_after_hang_up", nullptr, OP_CAN_START, -1},
    {"stop_after_hang_up", nullptr, OP_CAN_STOP, 0},
};

void PrintTo(const MidCommandCase &c, std::ostream *os) { *os << c.name; }

class LinkLostMidCommand : public FaultTest, public ::testing::WithParamInterface<MidCommandCase> {};

TEST_P(LinkLostMidCommand, TheCommandEndsAndTheDeviceReportsItsClose)
{
    const MidCommandCase &c = GetParam();
    SimAdapter &sim = Init();
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    if (c.mode == OP_CAN_STOP) {
        ASSERT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), 0);
    }
    if (c.line == nullptr) {
        ASSERT_EQ(CanSetMode(0, OP_CAN_STOP, CAN_CMD_NONE), 0);
        sim.Disconnect();
    } else {
        std::string trigger = c.line;
        sim.SetLineHook([&sim, trigger](const std::string &line) {
            if (line == trigger)
                sim.Disconnect();
        });
    }
    EXPECT_EQ(CanSetMode(0, c.mode, CAN_CMD_NONE), c.result);
    EXPECT_FALSE(sim.Connected());
    EXPECT_TRUE(StatusIs(CAN_DRV_INIT, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT));
    EXPECT_TRUE(StatusReported(CAN_DRV_INIT, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT));
    EXPECT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), ERR_MAIN_THREAD_BUSY);
    ReopenAndCheck(sim);
}

INSTANTIATE_TEST_SUITE_P(Steps, LinkLostMidCommand, ::testing::ValuesIn(kMidCommand),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- BEL storms ----

// BELs between whole lines cost no frame, and BELs that arrived before a
// command are no answer to it.
TEST_F(FaultTest, BelStormsBetweenLinesLoseNoFrameAndFailNoLaterCommand)
{
    SimAdapter &sim = Init();
    OpenAndStart(0, sim);
    std::vector<CanMsg> sent;
    for (uint32_t i = 0; i < 40; ++i) {
        CanMsg m = StdFrame(0x100 + i, {uint8_t(i), uint8_t(~i)});
        sent.push_back(m);
        sim.SendBytes(FrameLine(m.Id, {m.Data[0], m.Data[1]}) + "\r" + std::string(i * 37 % 300, '\a'));
    }
    std::vector<CanMsg> got = ReadFrames(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(SameFrame(got[i], sent[i])) << i;
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_RUN);

    // A storm larger than one read before each of the next commands.
    // "Before" means within the host's reach: the kernel hands written bytes
    // to the tty on a worker of its own, so a storm merely written may still
    // arrive after the command and pass for its refusal, as it would from a
    // real adapter. So each command waits until the driver has read the
    // storm (the frame behind it came) or, with the channel closed and
    // nobody reading, until the whole storm waits in the tty's input queue.
    uint32_t marker = 0x500;
    for (uint8_t mode : {OP_CAN_START, OP_CAN_STOP, OP_CAN_START_LOM}) {
        if (StatusOf(0).DrvStatus == CAN_DRV_CAN_RUN) {
            sim.SendBytes(std::string(4000, '\a') + FrameLine(marker, {}) + "\r");
            std::vector<CanMsg> after = ReadFrames(1);
            ASSERT_EQ(after.size(), 1u);
            EXPECT_TRUE(SameFrame(after[0], StdFrame(marker++, {})));
        } else {
            sim.SendBytes(std::string(4000, '\a'));
            ASSERT_TRUE(WaitUntil([&] { return sim.HostInputQueued() >= 4000; }));
        }
        EXPECT_EQ(CanSetMode(0, mode, CAN_CMD_NONE), 0) << int(mode) << " " << CommandFailure(0);
    }
    EXPECT_EQ(sim.Channel(), SimChannel::ListenOnly);
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_RUN);
    ReopenAndCheck(sim);
}

// An adapter that answers BEL to every line: a start fails at its bit-rate
// line, a stop still succeeds, and on a running channel the refused frame
// lines all go out in order while received frames still come in. Each
// refused frame is counted, none as sent, and the status shows the refusal.
TEST_F(FaultTest, AnAdapterRefusingEveryLine)
{
    SimAdapter &sim = Init();
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    ASSERT_TRUE(StatusIs(CAN_DRV_CAN_OPEN, CAN_STATUS_UNBEKANNT, CAN_FIFO_STATUS_UNBEKANNT));
    sim.SetAnswer("", SimAnswer::Refuse);
    EXPECT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), -1);
    EXPECT_EQ(ModeLines(sim), (std::vector<std::string>{"C", "S4"}));
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_EQ(CanSetMode(0, OP_CAN_STOP, CAN_CMD_NONE), 0);
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_OPEN);

    // Each refused frame goes again (its queue may just be full) until the
    // answer time-out; then it counts as refused, and the next one follows.
    ASSERT_EQ(CanExSetAsULong(0, "TxAnswerTimeout", 20), 0);
    sim.ClearAnswers();
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), 0);
    sim.SetAnswer("t", SimAnswer::Refuse);
    sim.ClearLines();
    std::vector<std::string> expect;
    for (uint32_t i = 0; i < 10; ++i) {
        CanMsg m = StdFrame(0x300 + i, {uint8_t(i)});
        ASSERT_EQ(CanTransmit(0, &m, 1), 1);
        expect.push_back(FrameLine(m.Id, {uint8_t(i)}));
        sim.Inject("T" + std::string("0000070") + char('0' + i) + "1" + "5A");
    }
    auto firstSeen = [&] {
        std::vector<std::string> out;
        for (const std::string &l : ModeLines(sim))
            if (std::find(out.begin(), out.end(), l) == out.end())
                out.push_back(l);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return firstSeen().size() >= expect.size(); }));
    EXPECT_EQ(firstSeen(), expect);
    std::vector<CanMsg> got = ReadFrames(10);
    ASSERT_EQ(got.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].Id, 0x700u + i);
        EXPECT_EQ(got[i].Flags & 0xFF, CAN_FLAG_EFF | 1u);
        EXPECT_EQ(got[i].Data[0], 0x5A);
    }
    uint32_t refused = 0, sent = 0;
    ASSERT_TRUE(WaitUntil([&] { return CanExGetAsULong(0, "TxRefused", &refused) == 0 && refused == 10; }));
    EXPECT_EQ(CanExGetAsULong(0, "TxSent", &sent), 0);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_ERROR, CAN_FIFO_OK));
    ReopenAndCheck(sim);
}

// ---- noise ----

// Garbage the adapter's line may carry: bytes that never end a line, never
// refuse a command and never begin a frame or status line, so that no part
// of it - not even the tail of an over-long line - can pass for one.
class Noise {
public:
    std::string Bytes(size_t n)
    {
        static const char kAlphabet[] = {'\0', '\0', 'x', '!', '#', 'G', 'z', '0', '7', 'A', '\n',
                                         ' ', '\x7F', '\x80', '\xFF', '\x1B', '~', 'q'};
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += kAlphabet[Next() % sizeof kAlphabet];
        return out;
    }
    uint32_t Next()
    {
        state_ = state_ * 1103515245u + 12345u;
        return state_ >> 8;
    }

private:
    uint32_t state_ = 12345;
};

// A frame line for m as an adapter may write it, in either case of hex digit.
std::string AdapterLine(const CanMsg &m, bool lower)
{
    char buf[40];
    bool eff = (m.Flags & CAN_FLAG_EFF) != 0;
    bool rtr = (m.Flags & CAN_FLAG_RTR) != 0;
    uint32_t len = m.Flags & CAN_FLAG_LEN_MASK;
    char kind = rtr ? (eff ? 'R' : 'r') : (eff ? 'T' : 't');
    int n = eff ? std::snprintf(buf, sizeof buf, lower ? "%c%08x%u" : "%c%08X%u", kind, m.Id, len)
                : std::snprintf(buf, sizeof buf, lower ? "%c%03x%u" : "%c%03X%u", kind, m.Id, len);
    std::string line(buf, size_t(n));
    for (uint32_t i = 0; i < len && !rtr; ++i) {
        std::snprintf(buf, sizeof buf, lower ? "%02x" : "%02X", m.Data[i]);
        line += buf;
    }
    return line;
}

// Noise lines, NUL runs, over-long lines, empty lines, CR LF and lone LF
// line ends and garbage glued to the front of frame lines, all mixed into a
// stream of frames of every kind: each well-formed frame arrives once, in
// order and unaltered; nothing else arrives, and the status stays as it was.
TEST_F(FaultTest, NoiseAroundFramesIsDroppedAndNoFrameIsLostOrAltered)
{
    SimAdapter &sim = Init();
    OpenAndStart(0, sim);
    Noise noise;
    std::vector<CanMsg> expect;
    std::string stream;
    for (uint32_t i = 0; i < 300; ++i) {
        CanMsg m{};
        uint32_t kind = noise.Next();
        bool eff = kind & 1, rtr = (kind & 6) == 6;
        m.Id = noise.Next() & (eff ? 0x1FFFFFFFu : 0x7FFu);
        m.Flags = (noise.Next() % 9) | (eff ? CAN_FLAG_EFF : 0) | (rtr ? CAN_FLAG_RTR : 0);
        for (uint32_t b = 0; b < 8 && !rtr; ++b)
            m.Data[b] = b < (m.Flags & CAN_FLAG_LEN_MASK) ? uint8_t(noise.Next()) : 0;
        std::string line = AdapterLine(m, (kind & 8) != 0);
        switch (noise.Next() % 8) {
        case 0:  // a noise line before it
            stream += noise.Bytes(1 + noise.Next() % 60) + "\r";
            break;
        case 1:  // NUL bytes on a line of their own
            stream += std::string(1 + noise.Next() % 20, '\0') + "\r";
            break;
        case 2:  // an over-long line: more than 1024 characters before its CR
            stream += noise.Bytes(1025 + noise.Next() % 2000) + "\r";
            break;
        case 3:  // empty lines
            stream += "\r\r";
            break;
        case 4: {  // garbage glued to the front of a frame line: that line is dropped
            CanMsg lost = StdFrame(0x7EE, {0xEE});
            stream += noise.Bytes(1 + noise.Next() % 5) + "G" + AdapterLine(lost, false) + "\r";
            break;
        }
        default:
            break;
        }
        // CR LF or a stray LF after the CR: the next line must still be seen.
        const char *ends[] = {"\r", "\r\n", "\r\n\n"};
        stream += line + ends[noise.Next() % 3];
        expect.push_back(m);
    }
    // Sent in pieces that cut through lines anywhere.
    for (size_t pos = 0; pos < stream.size();) {
        size_t n = 1 + noise.Next() % 700;
        sim.SendBytes(stream.substr(pos, n));
        pos += n;
    }
    std::vector<CanMsg> got = ReadFrames(expect.size());
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(SameFrame(got[i], expect[i])) << "frame " << i << ": " << AdapterLine(expect[i], false)
                                                  << " came as " << AdapterLine(got[i], false);
        EXPECT_EQ(got[i].Flags & ~0xFFu, 0u) << "source slot 0, no stray bits";
    }
    // A last frame shows that everything before it has been read.
    sim.Inject(FrameLine(0x001, {}));
    ASSERT_EQ(ReadFrames(1).size(), 1u);
    EXPECT_EQ(ReadAll().size(), 0u);
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK));
    ReopenAndCheck(sim);
}

// The adapter's own traffic with noise lines, NUL runs and over-long lines
// arriving between its frames, and switching between CR and CR LF line ends
// on the way: every generated frame arrives, in sequence.
TEST_F(FaultTest, NoiseBetweenGeneratedTrafficLosesNoFrame)
{
    SimAdapter &sim = Init();
    OpenAndStart(0, sim);
    constexpr uint64_t kFrames = 600;
    sim.StartTraffic(3000, kFrames);
    Noise noise;
    std::vector<CanMsg> got;
    for (int round = 0; got.size() < kFrames && round < 400; ++round) {
        switch (round % 4) {
        case 0: sim.SendBytes(noise.Bytes(1 + noise.Next() % 40) + "\r"); break;
        case 1: sim.SendBytes(std::string(1 + noise.Next() % 16, '\0') + "\r"); break;
        case 2: sim.SendBytes(noise.Bytes(1100 + noise.Next() % 900) + "\r"); break;
        default: sim.SetCrLf(round % 8 == 3); break;
        }
        std::vector<CanMsg> more = ReadAll();
        got.insert(got.end(), more.begin(), more.end());
        WaitUntil([&] { return CanReceiveGetCount(0) > 0 || sim.FramesSent() >= kFrames; },
                  std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(sim.WaitForFramesSent(kFrames, 30000));
    std::vector<CanMsg> rest = ReadFrames(kFrames - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), kFrames);
    for (uint64_t n = 0; n < kFrames; ++n)
        ASSERT_TRUE(IsTrafficFrame(got[n], n)) << "frame " << n;
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK));
    sim.SetCrLf(false);
    ReopenAndCheck(sim);
}

// ---- receive FIFO overflow ----

// A receive FIFO of 8 frames gets 12: it keeps the oldest 8, the loss is
// published as the software overrun (status and status callback) until a
// mode command resets it, and reading resumes with the frames that follow.
TEST_F(FaultTest, ReceiveFifoOverflowKeepsTheOldestAndReportsTheOverrun)
{
    SimAdapter &sim = Init("CanRxDFifoSize=8");
    OpenAndStart(0, sim);
    for (uint32_t i = 0; i < 12; ++i)
        sim.Inject(FrameLine(0x100 + i, {uint8_t(i), 0x5A}));
    // The status line after the frames shows when all of them were taken.
    sim.SendStatus(0x04);
    ASSERT_TRUE(WaitUntil([] { return StatusOf(0).CanStatus == CAN_STATUS_WARNING; }));
    EXPECT_EQ(CanReceiveGetCount(0), 8);
    EXPECT_EQ(StatusOf(0).FifoStatus, CAN_FIFO_SW_OVERRUN);
    EXPECT_TRUE(StatusReported(CAN_DRV_CAN_RUN, CAN_STATUS_WARNING, CAN_FIFO_SW_OVERRUN));

    std::vector<CanMsg> got = ReadAll();
    ASSERT_EQ(got.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_TRUE(SameFrame(got[i], StdFrame(0x100 + i, {uint8_t(i), 0x5A}))) << i;

    // Reading resumes; the overrun stays on record.
    for (uint32_t i = 0; i < 3; ++i)
        sim.Inject(FrameLine(0x200 + i, {uint8_t(i)}));
    got = ReadFrames(3);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(SameFrame(got[i], StdFrame(0x200 + i, {uint8_t(i)}))) << i;
    EXPECT_EQ(StatusOf(0).FifoStatus, CAN_FIFO_SW_OVERRUN);

    // The adapter's warning is over (its answers to the driver's "F" polls
    // say so from now on); a mode command resets the overrun, and that is
    // published too.
    sim.SendStatus(0x00);
    ASSERT_TRUE(WaitUntil([] { return StatusOf(0).CanStatus == CAN_STATUS_OK; }));
    ASSERT_EQ(CanSetMode(0, OP_CAN_NO_CHANGE, CAN_CMD_RXD_OVR_CLEAR), 0);
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK));
    EXPECT_TRUE(StatusReported(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK));

    // Filled to the last slot is no loss.
    for (uint32_t i = 0; i < 8; ++i)
        sim.Inject(FrameLine(0x300 + i, {}));
    sim.SendStatus(0x20);
    ASSERT_TRUE(WaitUntil([] { return StatusOf(0).CanStatus == CAN_STATUS_PASSIV; }));
    EXPECT_EQ(StatusOf(0).FifoStatus, CAN_FIFO_OK);
    EXPECT_EQ(ReadAll().size(), 8u);
    ReopenAndCheck(sim);
}

// A status line that the adapter sends while a mode command waits for its
// answer is read with that answer; it is news, and the command's fresh start
// of the bus and FIFO state must not wipe it before it is published.
TEST_F(FaultTest, StatusLineReadWithACommandsAnswerIsKept)
{
    SimAdapter &sim = Init();
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    // "O" is answered by the status line and the acknowledgement together.
    sim.SetLineHook([&sim](const std::string &line) {
        if (line == "O")
            sim.SendBytes("F08\r\r");
    });
    sim.SetAnswer("O", SimAnswer::Ignore, 1);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), 0);
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_HW_OVERRUN));
    EXPECT_TRUE(StatusReported(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_HW_OVERRUN));
    // The next mode command starts afresh.
    ASSERT_EQ(CanSetMode(0, OP_CAN_NO_CHANGE, CAN_CMD_RXD_OVR_CLEAR), 0);
    EXPECT_TRUE(StatusIs(CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK));
}

// The same loss in an application's FIFO that collects a device's frames.
TEST_F(FaultTest, ApplicationFifoOverflowIsReportedByTheDevice)
{
    constexpr uint32_t kAppFifo = 0x00F00000;
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanExInitDriver("CanCallThread=0"), 0);
    uint32_t dev = CAN_INDEX_INVALID;
    ASSERT_EQ(CanExCreateDevice(&dev, (SimOptionsFor(sim) + ";CanRxDFifoSize=64").c_str()), 0);
    ASSERT_EQ(CanExCreateFifo(kAppFifo, 4, nullptr, 0, 1u << ((dev >> 20) & 0xF)), 0);
    OpenAndStart(dev, sim);
    for (uint32_t i = 0; i < 6; ++i)
        sim.Inject(FrameLine(0x400 + i, {uint8_t(i)}));
    sim.SendStatus(0x04);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(dev).CanStatus == CAN_STATUS_WARNING; }));
    EXPECT_EQ(StatusOf(dev).FifoStatus, CAN_FIFO_SW_OVERRUN);
    CanMsg got[8] = {};
    ASSERT_EQ(CanReceive(kAppFifo, got, 8), 4);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(SameFrame(got[i], StdFrame(0x400 + i, {uint8_t(i)}))) << i;
    // The device's own, larger FIFO lost nothing.
    ASSERT_EQ(CanReceive(dev, got, 8), 6);
    EXPECT_TRUE(SameFrame(got[5], StdFrame(0x405, {5})));
}

}  // namespace
