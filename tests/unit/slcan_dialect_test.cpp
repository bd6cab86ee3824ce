// How the driver copes with adapters that differ from the ideal one: one that
// answers nothing, one without time stamps, one that opens listen-only with
// "M1", one that reports its bus state only on "F"; the open's questions
// ("V", "N"), the read-only variables that show what was learned, the
// verbatim bit-timing command and the bit rate that pacing is told.
#include "config/options.h"
#include "core/event.h"
#include "slcan/dialect.h"
#include "unit/slcan_rig.h"
#include "unit/temp_log.h"

namespace {

using LineList = std::vector<std::string>;

class Dialect : public SlcanRig {
protected:
    uint32_t Number(const char *name) { return VarGetAsULong(name, VAR_MASK_DRIVER, dev_->Vars); }
    std::string Text(const char *name) {
        const char *t = VarGetAsString(name, VAR_MASK_DRIVER, dev_->Vars);
        return t != nullptr ? t : "";
    }
    size_t Count(const std::string &line) const {
        size_t n = 0;
        for (const std::string &l : sim_.Lines())
            n += l == line;
        return n;
    }
    // Lets the adapter answer these lines with a bare CR instead of its own
    // answer (it does not know them).
    void AcceptWithoutExecuting(const LineList &lines) {
        for (const std::string &l : lines)
            sim_.SetAnswer(l, SimAnswer::Ignore);
        sim_.SetLineHook([this, lines](const std::string &got) {
            for (const std::string &l : lines)
                if (got == l)
                    sim_.SendLine("");
        });
    }
};

// ---- the open's questions ----

TEST_F(Dialect, TheOpenAsksVersionAndSerialAndKeepsTheAnswers) {
    dev_->ReplyWaitMs = kPatientReplyMs;
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(sim_.Lines(), (LineList{"C", "V", "N"}));
    EXPECT_EQ(Text("AdapterVersion"), "1011");
    EXPECT_EQ(Text("AdapterSerial"), "SIM1");
    EXPECT_EQ(Number("AdapterAnswersFound"), ANSWERS_YES);
}

TEST_F(Dialect, RefusedQuestionsLeaveTheAnswersEmptyAndTheOpenSucceeds) {
    sim_.SetAnswer("V", SimAnswer::Refuse);
    sim_.SetAnswer("N", SimAnswer::Ignore);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Text("AdapterVersion"), "");
    EXPECT_EQ(Text("AdapterSerial"), "");
    // The BEL showed that the adapter answers: silence is no acceptance.
    EXPECT_EQ(Number("AdapterAnswersFound"), ANSWERS_YES);
    OpenAndStart();
}

TEST_F(Dialect, WhatWasLearnedIsReadOnlyForTheApplication) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(VarSetAsString("AdapterVersion", "x", VAR_MASK_APP, dev_->Vars), ERR_ACCESS_DENIED);
    EXPECT_EQ(VarSetAsULong("AdapterAnswersFound", 2, VAR_MASK_OPEN, dev_->Vars), ERR_ACCESS_DENIED);
    VarApplyOptions("AdapterSerial=forged;StatusPollFound=2", VAR_MASK_DRIVER, dev_->Vars);
    EXPECT_EQ(Text("AdapterSerial"), "SIM1");
    EXPECT_EQ(Number("StatusPollFound"), 0u);
    // The force variables stay settings.
    EXPECT_EQ(VarSetAsULong("AdapterAnswers", 1, VAR_MASK_APP, dev_->Vars), 0);
}

// ---- an adapter that answers nothing ----

// A mute adapter acknowledges nothing but answers "V": it has shown that it
// speaks SLCAN, so silence to its commands is taken for acceptance.
TEST_F(Dialect, AnAdapterThatAnswersNothingIsUsedWithoutWaitingForAnswers) {
    TempLogFile log;
    ASSERT_TRUE(log.Open());
    sim_.SetMute(true);
    sim_.SetKnowsTimestamps(false);
    SetULong("TimeStampMode", 4);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    // The open's "C" went unanswered; the start's too: that makes two.
    EXPECT_EQ(Number("AdapterAnswersFound"), 0u);
    for (uint32_t mode : {1u, 2u, 1u}) {
        EXPECT_EQ(Mode(mode), 0) << mode;
        EXPECT_EQ(Status().DrvStatus, mode == 2 ? CAN_DRV_CAN_OPEN : CAN_DRV_CAN_RUN) << mode;
    }
    EXPECT_EQ(Number("AdapterAnswersFound"), ANSWERS_NO);
    EXPECT_FALSE(dev_->Traits.AnswersCommands);
    EXPECT_EQ(SentLines(9), (LineList{"C", "S4", "Z1", "O", "C", "C", "S4", "Z1", "O"}));
    // "Z" unanswered: PC time for mode 4, which takes it for unstamped lines.
    EXPECT_EQ(Number("TimeStampSourceFound"), STAMPS_PC);
    sim_.Inject("t1230");
    std::vector<CanMsg> got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].TimeSec, 1000000000u);
    // Said once, not for every command.
    std::string text = log.Read();
    size_t first = text.find("Adapter beantwortet keine Befehle");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Adapter beantwortet keine Befehle", first + 1), std::string::npos) << text;
}

// Nothing at all behind the port (a wrong port, no cable, a hung firmware):
// silence is no acceptance, the start fails and no frame counts as sent.
TEST_F(Dialect, APortWhereNothingAnswersFailsTheStart) {
    sim_.SetSilent(true);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Mode(1), -1);
        EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    }
    EXPECT_EQ(Number("LastCommandFailure"), CMD_FAIL_SILENT);
    EXPECT_NE(Number("AdapterAnswersFound"), ANSWERS_NO);
    Queue(Frame(0x123, 0));
    SlcanNotifyTransmit(dev_);
    EXPECT_EQ(Number("TxSent"), 0u);
    EXPECT_EQ(CanObjCount(dev_->Index | INDEX_TX), 1);
}

// Lines the adapter sends on its own are evidence as well: a port that only
// streams frame lines or status lines has an SLCAN adapter behind it.
TEST_F(Dialect, FramesFromAnAdapterThatAcknowledgesNothingAreEvidence) {
    sim_.SetSilent(true);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SendLine("F00");
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(Number("AdapterAnswersFound"), ANSWERS_NO);
}

// An adapter taken for silent gets only a short pause after each line. The
// simulated adapter is a thread of this process: on a loaded machine its BEL
// may come after that pause, and then counts for a later line or for none,
// as it must. Such a start shows nothing either way and is tried again; a
// driver that ignores the BEL fails every try.
TEST_F(Dialect, ABelFromAnAdapterTakenForSilentIsStillARefusal) {
    SetULong("AdapterAnswers", ANSWERS_NO);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    constexpr int kTries = 20;
    int tries = 0;
    int32_t result = 0;
    do {
        sim_.SetAnswer("S4", SimAnswer::Refuse, 1);
        result = Mode(1);
    } while (++tries < kTries && (result != -1 || Text("LastCommandLine") != "S4"));
    EXPECT_EQ(result, -1) << tries << " tries";
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_EQ(Number("LastCommandFailure"), CMD_FAIL_REFUSED);
    EXPECT_EQ(Text("LastCommandLine"), "S4");
}

TEST_F(Dialect, ForcingAnswersKeepsSilenceAFailure) {
    SetULong("AdapterAnswers", ANSWERS_YES);
    sim_.SetSilent(true);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Number("AdapterAnswersFound"), ANSWERS_YES);
    EXPECT_EQ(Mode(1), -1);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_EQ(Number("LastCommandFailure"), CMD_FAIL_SILENT);
    EXPECT_EQ(Text("LastCommandLine"), "S4");
}

// ---- time stamps ----

struct StampSourceCase {
    const char *name;
    uint32_t forced;
    SimAnswer z;
    int32_t result;
    LineList lines;
    uint32_t found;
};

// TimeStampMode 2 asks for the adapter's clock: a "Z" not taken fails the
// start, unless TimeStampSource allows PC time.
const StampSourceCase kStampSourceCases[] = {
    {"refused_learn", DIALECT_LEARN, SimAnswer::Refuse, -1, {"C", "S4", "Z1"}, 0},
    {"silent_learn", DIALECT_LEARN, SimAnswer::Ignore, -1, {"C", "S4", "Z1"}, 0},
    {"taken_learn", DIALECT_LEARN, SimAnswer::Normal, 0, {"C", "S4", "Z1", "O"}, STAMPS_ADAPTER},
    {"refused_forced_adapter", STAMPS_ADAPTER, SimAnswer::Refuse, -1, {"C", "S4", "Z1"}, 0},
    {"forced_pc", STAMPS_PC, SimAnswer::Normal, 0, {"C", "S4", "O"}, STAMPS_PC},
    {"refused_fallback", STAMPS_FALLBACK, SimAnswer::Refuse, 0, {"C", "S4", "Z1", "O"}, STAMPS_PC},
    {"silent_fallback", STAMPS_FALLBACK, SimAnswer::Ignore, 0, {"C", "S4", "Z1", "O"}, STAMPS_PC},
    {"taken_fallback", STAMPS_FALLBACK, SimAnswer::Normal, 0, {"C", "S4", "Z1", "O"}, STAMPS_ADAPTER},
};

void PrintTo(const StampSourceCase &c, std::ostream *os) { *os << c.name; }

class StampSource : public Dialect, public ::testing::WithParamInterface<StampSourceCase> {};

TEST_P(StampSource, AZNotTakenFailsOrFallsBackAsAsked) {
    const StampSourceCase &c = GetParam();
    SetULong("TimeStampMode", 2);
    SetULong("TimeStampSource", c.forced);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetAnswer("Z", c.z);
    EXPECT_EQ(Mode(1), c.result);
    EXPECT_EQ(SentLines(c.lines.size()), c.lines);
    EXPECT_EQ(Number("TimeStampSourceFound"), c.found);
    if (c.result != 0)
        return;
    sim_.InjectStamped("t1230", 0x1234);
    std::vector<CanMsg> got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    if (c.found == STAMPS_PC)
        EXPECT_GT(got[0].TimeSec, 1000000000u);  // PC time
    else
        EXPECT_EQ(got[0].TimeSec, 4u);  // adapter time: 0x1234 ms
}

INSTANTIATE_TEST_SUITE_P(Forms, StampSource, ::testing::ValuesIn(kStampSourceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- listen-only ----

TEST_F(Dialect, ListenOnlyUsesM1WhereLIsRefused) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetAnswer("L", SimAnswer::Refuse);
    AcceptWithoutExecuting({"M1", "M0"});
    EXPECT_EQ(Mode(4), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_EQ(Number("ListenOnlyCommandFound"), LISTEN_M1);
    // Learned: the next listen-only start goes straight to "M1"; a normal
    // start leaves the listening mode first.
    EXPECT_EQ(Mode(4), 0);
    EXPECT_EQ(Mode(1), 0);
    EXPECT_EQ(SentLines(15), (LineList{"C", "S4", "Z0", "L", "M1", "O", "C", "S4", "Z0", "M1", "O",
                                       "C", "S4", "Z0", "O"}));
    EXPECT_EQ(Count("M0"), 1u);
}

TEST_F(Dialect, ListenOnlyFailsClearlyWhenNeitherFormIsTaken) {
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetAnswer("L", SimAnswer::Refuse);
    EXPECT_EQ(Mode(4), -1);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_EQ(Number("LastCommandFailure"), CMD_FAIL_REFUSED);
    EXPECT_EQ(Text("LastCommandLine"), "L, M1");
}

TEST_F(Dialect, ForcedListenOnlyCommands) {
    SetULong("ListenOnlyCommand", LISTEN_L);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    sim_.SetAnswer("L", SimAnswer::Refuse);
    EXPECT_EQ(Mode(4), -1);  // no "M1" when "L" is forced
    sim_.ClearLines();
    SetULong("ListenOnlyCommand", LISTEN_M1);
    AcceptWithoutExecuting({"M1", "M0"});
    EXPECT_EQ(Mode(4), 0);
    EXPECT_EQ(SentLines(5), (LineList{"C", "S4", "Z0", "M1", "O"}));
}

// ---- bus state by polling ----

TEST_F(Dialect, BusOffReportedOnlyOnFReachesTheStatusAndItsEvent) {
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    SlcanSetStatusEvent(dev_, ev, 0x4);
    OpenAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Number("NodeStatusPollFound") == POLL_ANSWERED; }));
    EventTake(ev);
    // From now on the controller is bus-off, and the adapter says so only
    // when asked with "f".
    sim_.SetStatusOnPoll(true);
    sim_.SetBusOff(true);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_BUS_OFF; }));
    EXPECT_NE(EventWait(ev, 10000) & 0x4, 0u);
    EXPECT_TRUE(WaitUntil([&] { return Number("CanNodeState") == SLCAN_NODE_BUS_OFF; }));
    EXPECT_EQ(Number("TxErrorCount"), 0xFFu);
    SlcanSetStatusEvent(dev_, nullptr, 0);
    EventDestroy(&ev);
}

// The status model of a widespread firmware family: the flag byte's 0x80 is
// set on every rise of an error counter, and only "f" tells bus-off. Each
// state reads as what it is within a polling interval; bus errors are only
// counted; the counters and the bus load are readable.
TEST_F(Dialect, TheFlagByteAndTheNodeStateOfACanable2Adapter) {
    SimOptions o = sim_.Options();
    ASSERT_TRUE(SimAdapter::SimDialect("canable2", &o));
    sim_.SetStatusOnPoll(o.statusOnPoll);
    sim_.SetBusLoadPercent(7);
    SetULong("StatusPollInterval", 20);
    OpenAndStart();
    struct Step {
        uint8_t flags;
        bool busOff;
        uint8_t can;
    } steps[] = {
        {kSimStatusBusError | kSimStatusErrorWarning, false, CAN_STATUS_WARNING},
        {kSimStatusBusError | kSimStatusErrorPassive, false, CAN_STATUS_PASSIV},
        {kSimStatusBusError, false, CAN_STATUS_OK},
        {kSimStatusBusError | kSimStatusErrorPassive, true, CAN_STATUS_BUS_OFF},
        {0, false, CAN_STATUS_OK},
    };
    for (const Step &st : steps) {
        sim_.SetBusOff(st.busOff);
        sim_.SetStatusFlags(st.flags);
        sim_.SetErrorCounters(st.busOff ? 0xFF : 0x60, 0x10);
        EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == st.can; })) << int(st.flags);
    }
    EXPECT_GT(Number("BusErrors"), 0u);
    EXPECT_TRUE(WaitUntil([&] { return Number("BusLoad") == 7u && Number("RxErrorCount") == 0x10u; }));
    EXPECT_EQ(Number("StatusPollFound"), POLL_ANSWERED);
}

TEST_F(Dialect, AnAdapterThatDoesNotKnowFIsNotAskedAgain) {
    SetULong("StatusPollInterval", 5);
    sim_.SetKnowsNodeStatus(false);
    OpenAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Number("NodeStatusPollFound") == POLL_UNANSWERED; }));
    EXPECT_TRUE(WaitUntil([&] { return Count("F") >= 5; }));  // "F" polls go on
    EXPECT_EQ(Count("f"), 1u);
    EXPECT_EQ(Number("TxRefused"), 0u);
}

// Once an adapter has answered, one missed answer is a busy moment: polling
// goes on.
TEST_F(Dialect, OneMissedAnswerDoesNotEndPolling) {
    SetULong("StatusPollInterval", 5);
    OpenAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Number("StatusPollFound") == POLL_ANSWERED; }));
    sim_.SetAnswer("F", SimAnswer::Ignore, 1);
    size_t before = Count("F");
    EXPECT_TRUE(WaitUntil([&] { return Count("F") >= before + 4; }));
    EXPECT_EQ(Number("StatusPollFound"), POLL_ANSWERED);
}

TEST_F(Dialect, AnAdapterThatDoesNotAnswerFIsNotAskedAgain) {
    SetULong("StatusPollInterval", 5);
    sim_.SetAnswer("F", SimAnswer::Ignore);
    OpenAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Number("StatusPollFound") == POLL_UNANSWERED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 40 intervals
    EXPECT_EQ(Count("F"), 1u);
}

// The wake-up of a command that comes while a poll waits for its answer
// must still reach the loop, which otherwise sleeps until its next turn.
TEST_F(Dialect, ACommandDuringAPollIsNotLeftWaiting) {
    dev_->LoopWaitMs = 3600 * 1000;
    SetULong("StatusPollInterval", 3600 * 1000);
    sim_.SetAnswer("F", SimAnswer::Ignore);  // the poll waits its full 100 ms
    OpenAndStart();
    ASSERT_TRUE(sim_.WaitForLine("F", 10000));
    EXPECT_EQ(Mode(0), 0);  // without its wake-up: -27 after ExecuteCommandTimeout
}

TEST_F(Dialect, PollIntervalZeroAsksNothing) {
    SetULong("StatusPollInterval", 0);
    OpenAndStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count("F"), 0u);
    EXPECT_EQ(Number("StatusPollFound"), 0u);
}

// ---- bit timing ----

struct TimingCase {
    const char *name;
    uint16_t speed;
    uint32_t user;
    const char *text;
    int32_t result;
    LineList lines;
    uint32_t bitRate;
    uint32_t failure;
};

const TimingCase kTimingCases[] = {
    {"table", 500, 0, "", 0, {"C", "S6", "Z0", "O"}, 500000, CMD_FAIL_NONE},
    {"registers", 0, 0x031C, "", 0, {"C", "s031C", "Z0", "O"}, 125000, CMD_FAIL_NONE},
    {"text_form_of_the_table", 125, 0, "S8", 0, {"C", "S8", "Z0", "O"}, 1000000, CMD_FAIL_NONE},
    {"text_refused", 125, 0, "s0014372F", -1, {"C", "s0014372F"}, 0, CMD_FAIL_REFUSED},
    {"text_with_blank", 125, 0, "s0 1C", ERR_PARAM, {"C"}, 0, CMD_FAIL_SETTING},
    {"text_too_long", 125, 0, "s00000000000000000000000000000000", ERR_PARAM, {"C"}, 0, CMD_FAIL_SETTING},
    {"text_with_cr", 125, 0, "S4\rO", ERR_PARAM, {"C"}, 0, CMD_FAIL_SETTING},
    {"rate_not_in_table", 33, 0, "", -1, {"C"}, 0, CMD_FAIL_SETTING},
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

class BitTiming : public Dialect, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(BitTiming, TheTextIsSentAsItIsOrRejected) {
    const TimingCase &c = GetParam();
    SetUWord("CanSpeed1", c.speed);
    SetULong("CanSpeed1User", c.user);
    SetText("CanBitTimingText", c.text);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Mode(1), c.result);
    EXPECT_EQ(SentLines(c.lines.size()), c.lines);
    EXPECT_EQ(Status().DrvStatus, c.result == 0 ? CAN_DRV_CAN_RUN : CAN_DRV_CAN_OPEN);
    EXPECT_EQ(dev_->Traits.BusBitRate, c.bitRate);
    EXPECT_EQ(Number("LastCommandFailure"), c.failure);
}

INSTANTIATE_TEST_SUITE_P(Forms, BitTiming, ::testing::ValuesIn(kTimingCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BitRateOfLine, RegisterFormsAtSixteenMegahertz) {
    EXPECT_EQ(SlcanBitRateOfLine("S0"), 10000u);
    EXPECT_EQ(SlcanBitRateOfLine("S4"), 125000u);
    EXPECT_EQ(SlcanBitRateOfLine("s031C"), 125000u);
    EXPECT_EQ(SlcanBitRateOfLine("s001C"), 500000u);
    EXPECT_EQ(SlcanBitRateOfLine("s0014"), 1000000u);
    EXPECT_EQ(SlcanBitRateOfLine("S9"), 0u);
    EXPECT_EQ(SlcanBitRateOfLine("s0014372F"), 0u);  // another adapter's form
}

}  // namespace

// ---- the simulated adapter's dialects, each from open to close ----

namespace {

struct DialectCase {
    const char *name;
    uint32_t answers;  // AdapterAnswersFound after the first start
    uint32_t stamps;   // TimeStampSourceFound with TimeStampMode 2
    uint32_t listen;   // ListenOnlyCommandFound after a listen-only start
};

const DialectCase kDialectCases[] = {
    {"ideal", ANSWERS_YES, STAMPS_ADAPTER, LISTEN_L},
    {"mute", ANSWERS_NO, STAMPS_PC, DIALECT_LEARN},
    {"no-timestamps", ANSWERS_YES, STAMPS_PC, LISTEN_L},
    {"listen-m1", ANSWERS_YES, STAMPS_ADAPTER, LISTEN_M1},
    {"polled", ANSWERS_YES, STAMPS_ADAPTER, LISTEN_L},
    {"usb", ANSWERS_YES, STAMPS_ADAPTER, LISTEN_L},
    {"canable2", ANSWERS_YES, STAMPS_ADAPTER, LISTEN_L},
};

void PrintTo(const DialectCase &c, std::ostream *os) { *os << c.name; }

class Dialects : public Dialect, public ::testing::WithParamInterface<DialectCase> {
protected:
    void SetUp() override {
        Dialect::SetUp();
        SimOptions o;
        ASSERT_TRUE(SimAdapter::SimDialect(GetParam().name, &o));
        sim_.SetAck(o.ack);
        sim_.SetMute(o.mute);
        sim_.SetKnowsTimestamps(o.knowsTimestamps);
        sim_.SetListenM1(o.listenM1);
        sim_.SetStatusOnPoll(o.statusOnPoll);
        sim_.SetTxQueue(o.txQueue);
        sim_.SetTickMs(o.tickMs);
        dev_->ReplyWaitMs = kPatientReplyMs;
    }

    // The adapter's channel once it has worked through the lines it got: the
    // driver does not wait for a mute adapter, nor past its reply wait for a
    // slow one (a refused or unanswered "C" is no failure).
    bool SimChannelBecomes(SimChannel want) {
        return WaitUntil([&] { return sim_.Channel() == want; });
    }

    // Sends the frames one by one, each once the one before is on the bus.
    void SendEach(const std::vector<CanMsg> &frames, const std::vector<std::string> &lines) {
        uint64_t before = sim_.FramesOnBus();
        for (size_t i = 0; i < frames.size(); ++i) {
            Queue(frames[i]);
            SlcanNotifyTransmit(dev_);
            ASSERT_TRUE(sim_.WaitForFramesOnBus(before + i + 1, 10000)) << lines[i];
        }
        std::vector<std::string> bus = sim_.BusFrames();
        ASSERT_GE(bus.size(), lines.size());
        EXPECT_EQ(std::vector<std::string>(bus.end() - static_cast<std::ptrdiff_t>(lines.size()), bus.end()),
                  lines);
    }
};

TEST_P(Dialects, OpenStartTransmitReceiveListenStopAndBusOff) {
    const DialectCase &c = GetParam();
    SetULong("TimeStampMode", 4);  // the adapter's clock where it gives one
    ASSERT_EQ(SlcanOpen(dev_), 0);
    EXPECT_EQ(Text("AdapterVersion"), "1011");
    EXPECT_EQ(Text("AdapterSerial"), "SIM1");

    ASSERT_EQ(Mode(1), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_TRUE(SimChannelBecomes(SimChannel::Open));
    EXPECT_EQ(Number("AdapterAnswersFound"), c.answers);
    EXPECT_EQ(dev_->Traits.AnswersCommands, c.answers == ANSWERS_YES);
    EXPECT_EQ(dev_->Traits.BusBitRate, 125000u);
    EXPECT_EQ(Number("TimeStampSourceFound"), c.stamps);

    SendEach({Frame(0x123, 2, {0x11, 0xAB}), Frame(0x1ABCDEF0, 8 | CAN_FLAG_EFF, {1, 2, 3, 4, 5, 6, 7, 8}),
              Frame(0x7FF, 0), Frame(0x12345, 4 | CAN_FLAG_EFF | CAN_FLAG_RTR)},
             {"t123211AB", "T1ABCDEF080102030405060708", "t7FF0", "R000123454"});
    sim_.Inject("t4561AA");
    sim_.Inject("T000001230");
    std::vector<CanMsg> got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Id, 0x456u);
    EXPECT_EQ(got[1].Id, 0x123u);
    EXPECT_NE(got[0].TimeSec + got[0].TimeUSec, 0u);  // stamped, by the adapter or the PC

    // Bus-off, told by "f", reaches the status.
    ASSERT_TRUE(WaitUntil([&] { return Number("NodeStatusPollFound") == POLL_ANSWERED; }));
    sim_.SetBusOff(true);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_BUS_OFF; }));
    sim_.SetBusOff(false);
    EXPECT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_OK; }));

    ASSERT_EQ(Mode(2), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_OPEN);
    EXPECT_TRUE(SimChannelBecomes(SimChannel::Closed));

    ASSERT_EQ(Mode(4), 0);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_EQ(Number("ListenOnlyCommandFound"), c.listen);
    EXPECT_TRUE(SimChannelBecomes(SimChannel::ListenOnly));
    sim_.Inject("t0011FF");
    EXPECT_EQ(Receive(1).size(), 1u);

    ASSERT_EQ(Mode(1), 0);  // a normal start after listening
    EXPECT_TRUE(SimChannelBecomes(SimChannel::Open));
    EXPECT_FALSE(sim_.State().listenMode);
    SlcanClose(dev_);
    EXPECT_EQ(Status().DrvStatus, CAN_DRV_INIT);
}

INSTANTIATE_TEST_SUITE_P(Sim, Dialects, ::testing::ValuesIn(kDialectCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

}  // namespace
