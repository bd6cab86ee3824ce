// The command engine against the simulated adapter: the lines of every mode
// command, refusals and silence at each step, the mailbox time-outs, the FIFO
// command bits, frames both ways, status lines, prompt sending and a link
// lost in the middle of traffic.
#include <functional>
#include <future>
#include <thread>

#include "config/pctime.h"
#include "core/event.h"
#include "slcan/comdrv.h"
#include "unit/slcan_rig.h"
#include "unit/temp_log.h"

namespace {

using LineList = std::vector<std::string>;

struct SetupCase {
    const char *name;
    uint32_t mode;
    uint16_t speed;
    uint32_t user;
    uint32_t tsMode;
    int32_t result;
    LineList lines;
    int32_t drv;
};

const SetupCase kSetupCases[] = {
    {"start", 1, 125, 0, 0, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"reset", 3, 125, 0, 0, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"start_alt", 5, 125, 0, 0, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"listen", 4, 125, 0, 0, 0, {"C", "S4", "Z0", "L"}, CAN_DRV_CAN_RUN},
    {"listen_ts2", 4, 125, 0, 2, 0, {"C", "S4", "Z1", "L"}, CAN_DRV_CAN_RUN},
    {"ts_pc", 1, 125, 0, 1, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"ts_raw", 1, 125, 0, 3, 0, {"C", "S4", "Z1", "O"}, CAN_DRV_CAN_RUN},
    {"ts_adapter_pc", 1, 125, 0, 4, 0, {"C", "S4", "Z1", "O"}, CAN_DRV_CAN_RUN},
    {"ts_255", 1, 125, 0, 255, 0, {"C", "S4", "Z1", "O"}, CAN_DRV_CAN_RUN},
    // The whole 32-bit value decides "Z1", the low byte the decoding.
    {"ts_0x100", 1, 125, 0, 0x100, 0, {"C", "S4", "Z1", "O"}, CAN_DRV_CAN_RUN},
    {"rate10", 1, 10, 0, 0, 0, {"C", "S0", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate20", 1, 20, 0, 0, 0, {"C", "S1", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate50", 1, 50, 0, 0, 0, {"C", "S2", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate100", 1, 100, 0, 0, 0, {"C", "S3", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate250", 1, 250, 0, 0, 0, {"C", "S5", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate500", 1, 500, 0, 0, 0, {"C", "S6", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate800", 1, 800, 0, 0, 0, {"C", "S7", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"rate1000", 1, 1000, 0, 0, 0, {"C", "S8", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"user", 1, 0, 0x031C, 0, 0, {"C", "s031C", "Z0", "O"}, CAN_DRV_CAN_RUN},
    // Sent as it is; the adapter refuses a value wider than its register pair.
    {"user_wide", 1, 0, 0x12345, 0, -1, {"C", "s12345"}, CAN_DRV_CAN_OPEN},
    {"user_zero", 4, 0, 0, 2, 0, {"C", "s0000", "Z1", "L"}, CAN_DRV_CAN_RUN},
    {"rate_not_in_table", 1, 33, 0, 0, -1, {"C"}, CAN_DRV_CAN_OPEN},
    {"stop", 2, 125, 0, 0, 0, {"C"}, CAN_DRV_CAN_OPEN},
    {"keep", 0, 125, 0, 0, 0, {}, CAN_DRV_CAN_OPEN},
};

void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }

class SetupLines : public SlcanRig, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupLines, SendsExactlyTheseLines) {
    const SetupCase &c = GetParam();
    SetUWord("CanSpeed1", c.speed);
    SetULong("CanSpeed1User", c.user);
    SetULong("TimeStampMode", c.tsMode);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Mode(c.mode), c.result);
    EXPECT_EQ(SentLines(c.lines.size()), c.lines);
    EXPECT_EQ(Status().DrvStatus, c.drv);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetupLines, ::testing::ValuesIn(kSetupCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FaultCase {
    const char *name;
    const char *prefix;
    SimAnswer answer;
    uint32_t mode;
    int32_t result;
    LineList lines;
    int32_t drv;
    int times = 1;  // lines the answer applies to, from the first that matches
};

const FaultCase kFaultCases[] = {
    // The channel may be closed already: a refused or unanswered "C" is no failure.
    {"bel_C", "C", SimAnswer::Refuse, 1, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"silent_C", "C", SimAnswer::Ignore, 1, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"bel_C_stop", "C", SimAnswer::Refuse, 2, 0, {"C"}, CAN_DRV_CAN_OPEN},
    {"bel_S", "S4", SimAnswer::Refuse, 1, -1, {"C", "S4"}, CAN_DRV_CAN_OPEN},
    {"silent_S", "S4", SimAnswer::Ignore, 1, -1, {"C", "S4"}, CAN_DRV_CAN_OPEN},
    // An adapter without time stamps: the start goes on, with PC time.
    {"bel_Z", "Z", SimAnswer::Refuse, 1, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"silent_Z", "Z", SimAnswer::Ignore, 1, 0, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_RUN},
    {"bel_O", "O", SimAnswer::Refuse, 1, -1, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_OPEN},
    {"silent_O", "O", SimAnswer::Ignore, 1, -1, {"C", "S4", "Z0", "O"}, CAN_DRV_CAN_OPEN},
    // "L" refused: listen-only is tried with "M1", which this adapter refuses too.
    {"bel_L", "L", SimAnswer::Refuse, 4, -1, {"C", "S4", "Z0", "L", "M1"}, CAN_DRV_CAN_OPEN},
    {"silent_L", "L", SimAnswer::Ignore, 4, -1, {"C", "S4", "Z0", "L"}, CAN_DRV_CAN_OPEN},
    // A silent adapter, and one that answers every line with BEL.
    {"silent_all", "", SimAnswer::Ignore, 1, -1, {"C", "S4"}, CAN_DRV_CAN_OPEN, 2},
    {"silent_all_listen", "", SimAnswer::Ignore, 4, -1, {"C", "S4"}, CAN_DRV_CAN_OPEN, 2},
    {"bel_all", "", SimAnswer::Refuse, 1, -1, {"C", "S4"}, CAN_DRV_CAN_OPEN, 2},
    {"bel_all_stop", "", SimAnswer::Refuse, 2, 0, {"C"}, CAN_DRV_CAN_OPEN},
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class StepFaults : public SlcanRig, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StepFaults, LaterLinesAreNotSentAndTheStateStays) {
    const FaultCase &c = GetParam();
    dev_->ReplyWaitMs = kPatientReplyMs;
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetAnswer(c.prefix, c.answer, c.times);
    EXPECT_EQ(Mode(c.mode), c.result);
    EXPECT_EQ(SentLines(c.lines.size()), c.lines);
    EXPECT_EQ(Status().DrvStatus, c.drv);
    // The adapter answers again: the next command goes through.
    sim_.ClearLines();
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(SentLines(4), (LineList{"C", "S4", "Z0", "O"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, StepFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The "C" of the failed start closed the adapter's channel: the state says so.
TEST_F(SlcanRig, AFailedStartOfARunningChannelLeavesItClosed) {
    OpenAndStart();
    sim_.ClearLines();
    sim_.SetAnswer("S4", SimAnswer::Refuse, 1);
    EXPECT_EQ(Mode(3), -1);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_EQ(sim_.Channel(), SimChannel::Closed);
}

// ---- mailbox ----

TEST_F(SlcanRig, CommandWithoutMainThreadReturnsZeroAndSendsNothing) {
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(SlcanExecuteCommand(nullptr, CMD_START, nullptr, 8), -1);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    SlcanClose(dev_);
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(sim_.Lines(), (LineList{"C", "V", "N"}));  // the open's own lines only
}

TEST_F(SlcanRig, NoTimeLimitWaitsForTheResult) {
    SetULong("ExecuteCommandTimeout", 0);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetSilent(true);  // every line waits its 100 ms and fails
    EXPECT_EQ(Mode(1), -1);
    sim_.SetSilent(false);
    EXPECT_EQ(Mode(1), 0);
}

TEST_F(SlcanRig, CommandNotFinishedInTimeGivesMinus27AndItsLateEndIsNotTheNextResult) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    // "C" and "S4" go unanswered: the command takes two reply waits.
    sim_.SetSilent(true);
    SetULong("ExecuteCommandTimeout", 20);
    EXPECT_EQ(Mode(1), ERR_MAIN_THREAD_BUSY);
    // The next command waits without limit: it must get its own result (0
    // for a command that only applies FIFO bits), not the late -1 of the
    // first, which is still waiting for its answers.
    SetULong("ExecuteCommandTimeout", 0);
    EXPECT_EQ(Mode(0), 0);
    sim_.SetSilent(false);
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
}

TEST_F(SlcanRig, MailboxTakenLongerThanTheTimeOutGivesMinus26) {
    SetULong("ExecuteCommandTimeout", 0);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetSilent(true);
    size_t opened = sim_.LineCount();  // the open's own lines, its "C" among them
    auto first = std::async(std::launch::async, [this] { return Mode(1); });
    ASSERT_TRUE(sim_.WaitForLine("C", 10000, opened));
    SetULong("ExecuteCommandTimeout", 1);
    // The first command holds the slot for at least another reply wait.
    EXPECT_EQ(Mode(0), ERR_SYSCALL);
    EXPECT_EQ(first.get(), -1);
}

TEST(SlcanMailbox, CompletionsPairWithTheirCommands) {
    SlcanMailbox box;
    MailboxOpen(&box);
    uint64_t s1 = 0;
    SlcanCmdRec rec{7, 3};
    ASSERT_EQ(MailboxPost(&box, CMD_START, &rec, sizeof rec, 0, &s1), 0);
    SlcanCmd cmd;
    ASSERT_TRUE(MailboxTake(&box, &cmd));
    EXPECT_EQ(cmd.Seq, s1);
    EXPECT_EQ(cmd.Code, CMD_START);
    EXPECT_EQ(cmd.Data.FifoCmd, 3);
    EXPECT_EQ(MailboxAwait(&box, s1, 1), ERR_MAIN_THREAD_BUSY);  // caller gives up
    uint64_t s2 = 0;
    ASSERT_EQ(MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 1, &s2), 0);
    MailboxComplete(&box, s1, -1);  // the late end of the first
    EXPECT_FALSE(MailboxAwait(&box, s2, 1) == -1);
    // A command withdrawn on time-out is never taken afterwards.
    EXPECT_FALSE(MailboxTake(&box, &cmd));
    // A shut mailbox lets a caller without time limit go at once.
    uint64_t s3 = 0;
    ASSERT_EQ(MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 0, &s3), 0);
    MailboxShut(&box);
    EXPECT_EQ(MailboxAwait(&box, s3, 0), ERR_MAIN_THREAD_BUSY);
}

// A device re-opened while commands are given from other threads: no
// command is left for a loop that may never come, and no caller waits for
// a completion that the loop it posted to, now ended, can no longer bring -
// also when the next loop has opened the mailbox before that caller woke.
TEST(SlcanMailbox, NoCommandWaitsForALoopThatHasEnded) {
    SlcanMailbox box;
    SlcanCmdRec rec{7, 0};
    uint64_t seq = 0;
    // No loop yet: nothing is posted, the slot stays free.
    EXPECT_EQ(MailboxPost(&box, CMD_START, &rec, sizeof rec, 0, &seq), MAILBOX_NO_LOOP);
    EXPECT_FALSE(box.SlotTaken);

    // A command posted to a loop that ends (a close) before it takes it; the
    // next loop (the open) starts before its caller looks again.
    MailboxOpen(&box);
    ASSERT_EQ(MailboxPost(&box, CMD_START, &rec, sizeof rec, 1000, &seq), 0);
    MailboxShut(&box);
    // Posted between the close and the open: refused, not parked for the
    // next loop while its caller holds the slot.
    uint64_t between = 0;
    EXPECT_EQ(MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 1000, &between), MAILBOX_NO_LOOP);
    MailboxOpen(&box);
    SlcanCmd cmd;
    EXPECT_FALSE(MailboxTake(&box, &cmd));  // the new loop finds nothing of the old one
    std::atomic<int32_t> result{1};
    std::thread caller([&] { result = MailboxAwait(&box, seq, 0); });
    // Without a limit: a caller still waiting would wait for good, so a
    // completion (which the new loop would never bring) lets it go.
    if (!WaitUntil([&] { return result.load() != 1; }, std::chrono::seconds(10)))
        MailboxComplete(&box, seq, 5);
    caller.join();
    EXPECT_EQ(result.load(), ERR_MAIN_THREAD_BUSY);

    // The new loop takes commands, from a slot the old caller left free.
    uint64_t next = 0;
    ASSERT_EQ(MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 1000, &next), 0);
    ASSERT_TRUE(MailboxTake(&box, &cmd));
    EXPECT_EQ(cmd.Seq, next);
    MailboxComplete(&box, next, 0);
    EXPECT_EQ(MailboxAwait(&box, next, 0), 0);

    // A caller waiting for the slot when the loop ends is let go too.
    ASSERT_EQ(MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 0, &seq), 0);
    std::atomic<int32_t> posted{1};
    std::thread second([&] {
        uint64_t s = 0;
        posted = MailboxPost(&box, CMD_KEEP, &rec, sizeof rec, 0, &s);
    });
    MailboxShut(&box);
    EXPECT_EQ(MailboxAwait(&box, seq, 0), ERR_MAIN_THREAD_BUSY);
    second.join();
    EXPECT_EQ(posted.load(), MAILBOX_NO_LOOP);
}

TEST_F(SlcanRig, ARecordOfTheWrongSizeEndsTheLoop) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    SlcanCmdRec rec{dev_->Index, 0};
    SetULong("ExecuteCommandTimeout", 0);  // must not wait for ever
    EXPECT_EQ(SlcanExecuteCommand(dev_, CMD_KEEP, &rec, 6), ERR_MAIN_THREAD_BUSY);
    EXPECT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_INIT; }));
    // Until the device is closed, commands find no one to run them.
    EXPECT_EQ(Mode(1), ERR_MAIN_THREAD_BUSY);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Mode(1), 0);
}

// ---- FIFO command bits ----

struct FifoCase {
    uint16_t bits;
    int32_t rxCount, rxOverrun, txCount, txOverrun;
};

void PrintTo(const FifoCase &c, std::ostream *os) { *os << "bits " << c.bits; }

class FifoBits : public SlcanRig, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoBits, ActOnTheDevicesOwnFifos) {
    const FifoCase &c = GetParam();
    ASSERT_EQ(SlcanOpen(dev_), 0);
    CanMsg m = Frame(0x100, 1, {1});
    for (uint32_t i = 0; i <= kRigFifoSize; ++i) {
        FifoPut(rx_, &m, 1);
        FifoPut(tx_, &m, 1);
    }
    ASSERT_EQ(rx_->Overrun.load(), 1);
    ASSERT_EQ(tx_->Overrun.load(), 1);
    EXPECT_EQ(Mode(0, c.bits), 0);
    EXPECT_EQ(FifoCount(rx_), c.rxCount);
    EXPECT_EQ(rx_->Overrun.load(), c.rxOverrun);
    EXPECT_EQ(FifoCount(tx_), c.txCount);
    EXPECT_EQ(tx_->Overrun.load(), c.txOverrun);
    EXPECT_TRUE(ModeLines().empty());
}

constexpr int32_t kFull = static_cast<int32_t>(kRigFifoSize);

INSTANTIATE_TEST_SUITE_P(Bits, FifoBits,
                         ::testing::Values(FifoCase{0x0000, kFull, 1, kFull, 1},
                                           FifoCase{0x000A, 0, 0, 0, 0},
                                           FifoCase{0x0005, kFull, 0, kFull, 0},
                                           FifoCase{0x0003, 0, 0, kFull, 1},
                                           FifoCase{0x0001, kFull, 0, kFull, 1},
                                           FifoCase{0x0004, kFull, 1, kFull, 0},
                                           FifoCase{0x000C, kFull, 1, 0, 0}));

// ---- frames both ways ----

TEST_F(SlcanRig, FramesAreWrittenByteExact) {
    sim_.SetAck(true);  // each answer brings the next frame
    OpenAndStart();
    sim_.ClearLines();
    Queue(Frame(0x123, 2, {0x11, 0xAB}));
    Queue(Frame(0xABCDE, 4 | CAN_FLAG_EFF | CAN_FLAG_RTR));
    Queue(Frame(0x123, 0));
    Queue(Frame(0x123, 1, {0x0A}));
    Queue(Frame(0x18FF0001, 8 | CAN_FLAG_EFF, {1, 2, 3, 4, 5, 6, 7, 8}));
    Queue(Frame(0x7FF, 3 | CAN_FLAG_RTR));
    Queue(Frame(0xFFFF, 12, {1, 2, 3, 4, 5, 6, 7, 8}));  // cut to 11 bits and 8 bytes
    SlcanNotifyTransmit(dev_);
    EXPECT_EQ(SentLines(7), (LineList{"t123211AB", "R000ABCDE4", "t1230", "t12310A",
                               "T18FF0001801020304050607" "08", "r7FF3", "t7FF80102030405060708"}));
}

TEST_F(SlcanRig, NothingIsSentWhileTheChannelIsClosed) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    Queue(Frame(0x123, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_EQ(Mode(0), 0);  // one full loop turn later
    EXPECT_EQ(FifoCount(tx_), 1);
    EXPECT_TRUE(ModeLines().empty());
    EXPECT_EQ(Mode(1), 0);
    EXPECT_TRUE(sim_.WaitForLine("t1230", 10000));
}

struct StampCase {
    const char *name;
    uint32_t tsMode;
    std::vector<int32_t> stamps;  // -1: line without a time stamp
    // expected (sec, usec) per frame; sec -1: PC time
    std::vector<std::pair<int64_t, uint32_t>> times;
};

const StampCase kStampCases[] = {
    {"off", 0, {0x1234, -1}, {{0, 0}, {0, 0}}},
    {"pc", 1, {0x1234, -1}, {{-1, 0}, {-1, 0}}},
    {"adapter", 2, {59999, -1, 1000}, {{59, 999000}, {0, 0}, {61, 0}}},
    {"adapter_wrap", 2, {59990, 10, 20}, {{59, 990000}, {60, 10000}, {60, 20000}}},
    {"raw", 3, {0x1234, -1, 0xFFFF}, {{0, 4660}, {0, 0}, {0, 65535}}},
    {"adapter_pc", 4, {-1, 59999}, {{-1, 0}, {59, 999000}}},
    {"mode5", 5, {1500}, {{1, 500000}}},
};

void PrintTo(const StampCase &c, std::ostream *os) { *os << c.name; }

class Stamps : public SlcanRig, public ::testing::WithParamInterface<StampCase> {};

TEST_P(Stamps, ReceivedFramesCarryTheModesTime) {
    const StampCase &c = GetParam();
    SetULong("TimeStampMode", c.tsMode);
    sim_.SetStamps(SimStamps::Never);
    OpenAndStart();
    for (int32_t s : c.stamps) {
        if (s < 0)
            sim_.Inject("t1232AABB");
        else
            sim_.InjectStamped("t1232AABB", static_cast<uint16_t>(s));
    }
    std::vector<CanMsg> got = Receive(c.stamps.size());
    ASSERT_EQ(got.size(), c.stamps.size());
    PcTime now = PcTimeNow();
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Id, 0x123u);
        EXPECT_EQ(got[i].Flags & ~CAN_FLAG_SOURCE_MASK, 2u);
        EXPECT_EQ(got[i].Data[0], 0xAA);
        EXPECT_EQ(got[i].Data[1], 0xBB);
        if (c.times[i].first < 0) {
            EXPECT_LE(got[i].TimeSec, now.Sec);
            EXPECT_GE(got[i].TimeSec + 3600, now.Sec);
            EXPECT_LT(got[i].TimeUSec, 1000000u);
        } else {
            EXPECT_EQ(got[i].TimeSec, static_cast<uint32_t>(c.times[i].first));
            EXPECT_EQ(got[i].TimeUSec, c.times[i].second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Stamps, ::testing::ValuesIn(kStampCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SlcanRig, AStartResetsTheAdapterClock) {
    SetULong("TimeStampMode", 2);
    sim_.SetStamps(SimStamps::Never);
    OpenAndStart();
    sim_.InjectStamped("t1230", 50000);
    sim_.InjectStamped("t1230", 100);  // wrapped: 60100 ms
    std::vector<CanMsg> got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].TimeSec, 60u);
    ASSERT_EQ(Mode(1), 0);
    sim_.InjectStamped("t1230", 100);
    got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].TimeSec, 0u);
    EXPECT_EQ(got[0].TimeUSec, 100000u);
}

TEST_F(SlcanRig, ExtendedAndRemoteFramesAreDecoded) {
    SetULong("TimeStampMode", 2);
    OpenAndStart();
    sim_.SendLine("T0012345620102EA5F");
    sim_.SendLine("R000ABCDE4");
    sim_.SendLine("t12310a");    // lower-case data digits
    sim_.SendLine("t1239");      // no valid length: dropped
    sim_.SendLine("t1232112");   // a data digit short: dropped
    sim_.SendLine("x123");       // another kind of line: ignored
    sim_.SendLine("t7FF0");
    std::vector<CanMsg> got = Receive(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Id, 0x123456u);
    EXPECT_EQ(got[0].Flags & ~CAN_FLAG_SOURCE_MASK, 2u | CAN_FLAG_EFF);
    EXPECT_EQ(got[0].Data[0], 1);
    EXPECT_EQ(got[0].Data[1], 2);
    EXPECT_EQ(got[0].TimeSec, 59u);
    EXPECT_EQ(got[0].TimeUSec, 999000u);
    EXPECT_EQ(got[1].Id, 0xABCDEu);
    EXPECT_EQ(got[1].Flags & ~CAN_FLAG_SOURCE_MASK, 4u | CAN_FLAG_EFF | CAN_FLAG_RTR);
    EXPECT_EQ(got[2].Data[0], 0x0A);
    EXPECT_EQ(got[3].Id, 0x7FFu);
    EXPECT_EQ(FifoCount(rx_), 0);
}

// ---- status ----

TEST_F(SlcanRig, StatusLinesArePublished) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_CAN_OPEN; }));
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_UNBEKANNT);
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_STATUS_UNBEKANNT);
    EXPECT_EQ(SlcanTakeStatusChanged(dev_), 1);
    EXPECT_EQ(SlcanTakeStatusChanged(dev_), 0);
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    SlcanSetStatusEvent(dev_, ev, 0x4);

    ASSERT_EQ(Mode(1), 0);
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_OK);
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_OK);
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);

    sim_.SendStatus(0x24);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_PASSIV; }));
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_OK);
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);
    EXPECT_EQ(SlcanTakeStatusChanged(dev_), 1);

    sim_.SendStatus(0x0C);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_WARNING; }));
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_HW_OVERRUN);

    // The overrun stays until the next mode command.
    sim_.SendStatus(0x00);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_OK; }));
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_HW_OVERRUN);

    // Lines of another length are ignored.
    sim_.SendLine("F2");
    sim_.SendLine("F244");
    sim_.Inject("t1230");
    ASSERT_EQ(Receive(1).size(), 1u);
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_OK);

    EXPECT_EQ(Mode(0), 0);
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_OK);

    // After a stop the bus values read unknown again.
    EXPECT_EQ(Mode(2), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_TRUE(WaitUntil([&] {
        CanDeviceStatus s = Status();
        return s.CanStatus == CAN_STATUS_UNBEKANNT && s.FifoStatus == CAN_FIFO_STATUS_UNBEKANNT;
    }));

    SlcanSetStatusEvent(dev_, nullptr, 0);
    EventDestroy(&ev);
}

// Frames a full receive FIFO drops reach the application as the software
// overrun, published like the adapter's own, until the next mode command.
TEST_F(SlcanRig, AFullReceiveFifoIsPublishedAsSoftwareOverrun) {
    TempLogFile log;
    ASSERT_TRUE(log.Open());
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    OpenAndStart();
    SlcanSetStatusEvent(dev_, ev, 0x4);

    // Exactly full: nothing lost. The status line after the frames shows
    // when the device has taken them all.
    for (uint32_t i = 0; i < kRigFifoSize; ++i)
        sim_.Inject("t1230");
    sim_.SendStatus(0x04);
    ASSERT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_WARNING; }));
    EXPECT_EQ(FifoCount(rx_), kFull);
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_OK);
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);
    SlcanTakeStatusChanged(dev_);

    sim_.Inject("t1230");
    EXPECT_TRUE(WaitUntil([&] { return Status().FifoStatus == CAN_FIFO_SW_OVERRUN; }));
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);
    EXPECT_EQ(SlcanTakeStatusChanged(dev_), 1);

    sim_.SendStatus(0x08);
    EXPECT_TRUE(WaitUntil([&] { return Status().FifoStatus == CAN_FIFO_HW_SW_OVERRUN; }));
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);

    // A mode command clears it, even with the FIFO still full; the next
    // loss raises it again. (The adapter's own overrun is over first, or its
    // answers to the driver's "F" polls would raise that again.)
    sim_.SendStatus(0x00);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_OK; }));
    EXPECT_EQ(Mode(0), 0);
    EXPECT_EQ(Status().FifoStatus, CAN_FIFO_OK);
    EXPECT_EQ(FifoCount(rx_), kFull);
    sim_.Inject("t1230");
    EXPECT_TRUE(WaitUntil([&] { return Status().FifoStatus == CAN_FIFO_SW_OVERRUN; }));

    std::string text;
    EXPECT_TRUE(WaitUntil([&] {
        text = log.Read();
        return text.find("Can=OK, Fifo=SW_OVERRUN\n") != std::string::npos;
    }));
    size_t sw = text.find("Drv=CAN_RUN, Can=WARNING, Fifo=SW_OVERRUN\n");
    size_t both = text.find("Drv=CAN_RUN, Can=OK, Fifo=HW_SW_OVERRUN\n", sw);
    size_t ok = text.find("Drv=CAN_RUN, Can=OK, Fifo=OK\n", both);
    size_t again = text.find("Drv=CAN_RUN, Can=OK, Fifo=SW_OVERRUN\n", ok);
    EXPECT_NE(sw, std::string::npos) << text;
    EXPECT_NE(both, std::string::npos) << text;
    EXPECT_NE(ok, std::string::npos) << text;
    EXPECT_NE(again, std::string::npos) << text;

    SlcanSetStatusEvent(dev_, nullptr, 0);
    EventDestroy(&ev);
}

TEST_F(SlcanRig, CrLfLineEndsAreUnderstood) {
    sim_.SetCrLf(true);
    OpenAndStart();
    sim_.Inject("t1230");
    sim_.Inject("t4561AA");
    sim_.SendStatus(0x20);
    std::vector<CanMsg> got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Id, 0x123u);
    EXPECT_EQ(got[1].Id, 0x456u);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_PASSIV; }));
    EXPECT_EQ(Mode(2), 0);
}

// ---- prompt sending ----

// With a loop wait far beyond any test, only the wake-ups can move frames.
TEST_F(SlcanRig, QueuedFramesWakeTheMainThread) {
    dev_->LoopWaitMs = 3600 * 1000;
    SetULong("StatusPollInterval", 0);  // no poll turns either
    OpenAndStart();
    sim_.ClearLines();
    Queue(Frame(0x001, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_TRUE(sim_.WaitForLine("t0010", 10000));
    Queue(Frame(0x002, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_TRUE(sim_.WaitForLine("t0020", 10000));
}

TEST_F(SlcanRig, EachAnswerOfTheAdapterBringsTheNextFrame) {
    dev_->LoopWaitMs = 3600 * 1000;
    SetULong("StatusPollInterval", 0);  // no poll turns either
    sim_.SetAck(true);
    OpenAndStart();
    sim_.ClearLines();
    for (uint32_t i = 0; i < 10; ++i)
        Queue(Frame(i, 0));
    SlcanNotifyTransmit(dev_);
    LineList expect;
    for (uint32_t i = 0; i < 10; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "t%03X0", i);
        expect.push_back(line);
    }
    EXPECT_EQ(SentLines(10), expect);
    EXPECT_EQ(FifoCount(tx_), 0);
}

// An adapter that never answers frame lines still gets a queued backlog
// without the loop's time-out between frames (here: never).
TEST_F(SlcanRig, AnAdapterThatNeverAnswersFramesGetsTheWholeBacklog) {
    dev_->LoopWaitMs = 3600 * 1000;
    SetULong("StatusPollInterval", 0);  // no poll turns either
    OpenAndStart();
    sim_.ClearLines();
    for (uint32_t i = 0; i < 10; ++i)
        Queue(Frame(i, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_EQ(SentLines(10).size(), 10u);
    EXPECT_EQ(FifoCount(tx_), 0);
}

// A burst longer than one read: the rest is read at once, not when the
// loop's wait runs out (here: never, so only the loop's own turns can read it).
TEST_F(SlcanRig, ABurstLongerThanOneReadIsReadToItsEnd) {
    dev_->LoopWaitMs = 3600 * 1000;
    SetULong("StatusPollInterval", 0);  // no poll turns either
    OpenAndStart();
    std::string burst = std::string(3 * SLCAN_LINE_MAX, 'x') + "\r";
    for (uint32_t i = 0; i < 10; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "t%03X0\r", i);
        burst += line;
    }
    sim_.SendBytes(burst);
    std::vector<CanMsg> got = Receive(10);
    ASSERT_EQ(got.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(got[i].Id, i);
}

// An adapter that never pauses its stream cannot hold a command in the
// reading of what came before it.
TEST_F(SlcanRig, ACommandEndsUnderAStreamThatNeverPauses) {
    dev_->ReplyWaitMs = kPatientReplyMs;
    OpenAndStart();
    sim_.StartTraffic(0);
    ASSERT_TRUE(sim_.WaitForFramesSent(500, 10000));
    EXPECT_EQ(Mode(3), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_EQ(sim_.Channel(), SimChannel::Open);
    sim_.StopTraffic();
}

// ---- no busy loop ----

// Bytes the closed channel leaves unread, or a line that hung up, must not
// keep waking the main thread. A spinning loop turns many thousand times a
// second; a quiet one a few times.
TEST_F(SlcanRig, UnreadBytesAndAHangUpDoNotMakeTheLoopSpin) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_CAN_OPEN; }));
    for (int i = 0; i < 5; ++i)
        sim_.Inject("t1230");
    ASSERT_TRUE(sim_.WaitForFramesSent(5, 10000));
    uint64_t before = dev_->LoopTurns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(dev_->LoopTurns.load() - before, 100u);
    sim_.Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    before = dev_->LoopTurns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(dev_->LoopTurns.load() - before, 100u);
}

// ---- link lost ----

TEST_F(SlcanRig, LinkLostMidStreamEndsTheLoopAndTheDeviceOpensAgain) {
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    OpenAndStart();
    SlcanSetStatusEvent(dev_, ev, 0x4);
    sim_.StartTraffic(500);
    ASSERT_EQ(Receive(3).size(), 3u);
    for (uint32_t i = 0; i < 4; ++i)
        Queue(Frame(i, 0));
    SlcanNotifyTransmit(dev_);
    sim_.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_INIT; }));
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);
    EXPECT_EQ(ComDrvIsOpen(dev_->Link), 0);
    // No loop is left to run a command: the caller learns so at once.
    SetULong("ExecuteCommandTimeout", 0);
    EXPECT_EQ(Mode(1), ERR_MAIN_THREAD_BUSY);

    ASSERT_TRUE(sim_.Reconnect());
    SetText("DeviceName", sim_.TtyPath().c_str());
    FifoClear(rx_);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Mode(1), 0);
    sim_.Inject("t1230");
    EXPECT_GE(Receive(1).size(), 1u);
    Queue(Frame(0x321, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_TRUE(sim_.WaitForLine("t3210", 10000));
    SlcanSetStatusEvent(dev_, nullptr, 0);
    EventDestroy(&ev);
}

// Opens and starts the device and returns once the start's turn of the loop
// is over. That turn goes on after its command returned: its transmit step
// could write a frame queued meanwhile whole, or its receive step find a
// hang-up before any frame left. The status it publishes last (the first
// change since the open) shows it over.
void StartAndLetTheTurnEnd(SlcanDevice *dev, const std::function<int32_t()> &start) {
    ASSERT_EQ(SlcanOpen(dev), 0);
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    SlcanSetStatusEvent(dev, ev, 0x4);
    int32_t started = start();
    uint32_t published = EventWait(ev, 10000);
    SlcanSetStatusEvent(dev, nullptr, 0);
    EventDestroy(&ev);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(published, 0x4u);
}

// A frame that left the transmit FIFO but whose line could not be written
// (the line hung up) is gone; it must leave a trace in the FIFO's drop
// count, so that every queued frame is written, still queued or counted.
TEST_F(SlcanRig, FrameWhoseWriteFailsIsCountedAsDroppedAndUnanswered) {
    // Frames queued without a wake-up wait for a turn of the loop that only
    // the hang-up brings: it takes one (the first frame's answer decides how
    // many go at once), and its write fails. A turn that bytes read late by
    // the start bring may come first and write the frame whole, or find the
    // hang-up in its receive step before any frame left: then nothing shows
    // the drop, and the hang-up is tried again.
    dev_->LoopWaitMs = 60000;
    SetULong("StatusPollInterval", 0);  // no poll turns either
    constexpr int32_t kQueued = 8;
    constexpr int kTries = 10;
    uint32_t dropped = 0;
    int tries = 0;
    while (dropped == 0 && tries < kTries) {
        if (++tries > 1) {
            ASSERT_TRUE(sim_.Reconnect());
            SetText("DeviceName", sim_.TtyPath().c_str());
        }
        FifoClear(tx_);
        uint32_t droppedBefore = 0, clearedBefore = 0, cleared = 0;
        ASSERT_EQ(FifoLossCounts(dev_->Index | INDEX_TX, &droppedBefore, &clearedBefore), 0);
        uint64_t writtenBefore = dev_->FramesWritten.load();
        uint64_t countedBefore = dev_->Tx.Sent.load() + dev_->Tx.Refused.load() + dev_->Tx.Unanswered.load();
        StartAndLetTheTurnEnd(dev_, [this] { return Mode(1); });
        for (int32_t i = 0; i < kQueued; ++i)
            Queue(Frame(uint32_t(i), 0));
        sim_.Disconnect();
        ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_INIT; }));
        ASSERT_EQ(FifoLossCounts(dev_->Index | INDEX_TX, &dropped, &cleared), 0);
        dropped -= droppedBefore;
        EXPECT_EQ(cleared, clearedBefore);
        uint64_t written = dev_->FramesWritten.load() - writtenBefore;
        EXPECT_LE(dropped + written, 1u);
        EXPECT_EQ(dropped + written + uint64_t(FifoCount(tx_)), uint64_t(kQueued));
        // A frame written whole, and one whose write failed, are counted
        // with those the adapter never answered, where the application reads
        // them.
        uint64_t counted = dev_->Tx.Sent.load() + dev_->Tx.Refused.load() + dev_->Tx.Unanswered.load();
        EXPECT_EQ(counted - countedBefore, written + dropped);
        EXPECT_EQ(VarGetAsULong("TxUnanswered", VAR_MASK_APP, dev_->Vars), uint32_t(dev_->Tx.Unanswered.load()));
    }
    EXPECT_EQ(dropped, 1u) << tries << " tries";
}

}  // namespace
