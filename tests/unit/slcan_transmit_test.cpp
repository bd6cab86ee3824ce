// The transmit path of a running device against the simulated adapter:
// several frames in flight with their answers paired in order, refused
// frames counted and shown in the status, the drain before the channel
// closes, and every frame accounted for when the link goes.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "core/event.h"
#include "slcan/comdrv.h"
#include "unit/slcan_rig.h"

namespace {

using LineList = std::vector<std::string>;

class TransmitRig : public SlcanRig {
protected:
    uint32_t Count(const char *name) { return VarGetAsULong(name, VAR_MASK_APP, dev_->Vars); }

    // Every frame line written, or lost in a failed write, is taken,
    // refused, lost or written again.
    void ExpectAccounted() {
        uint64_t written = dev_->FramesWritten.load() + dev_->FramesWriteFailed.load();
        uint64_t counted = dev_->Tx.Sent.load() + dev_->Tx.Refused.load() + dev_->Tx.Unanswered.load() +
                           dev_->Tx.Retried.load();
        EXPECT_EQ(written, counted);
    }

    // Queues frames 0 .. count-1 one by one as the transmit FIFO has room.
    void Stream(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return FifoCount(tx_) < static_cast<int32_t>(kRigFifoSize); }));
            Queue(Frame(i & 0x7FF, 0));
            SlcanNotifyTransmit(dev_);
        }
    }

    // The lines in the order of their first appearance.
    static LineList FirstSeen(const LineList &lines) {
        LineList out;
        for (const std::string &l : lines)
            if (std::find(out.begin(), out.end(), l) == out.end())
                out.push_back(l);
        return out;
    }

    static std::string Line(uint32_t id, bool ext) {
        char text[16];
        std::snprintf(text, sizeof text, ext ? "T%08X0" : "t%03X0", id);
        return text;
    }
};

struct AnswerCase {
    const char *name;
    uint32_t window;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answers : public TransmitRig, public ::testing::WithParamInterface<AnswerCase> {};

// Standard frames are answered "z", extended ones "Z", those with an
// identifier 0x2.. BEL, again and again: every line reaches the adapter in
// order, a refused one is written again until the answer time-out, and the
// counts say which were taken and which refused.
TEST_P(Answers, AreEachPairedWithTheirFrameInOrder) {
    SetULong("TxWindow", GetParam().window);
    SetULong("TxAnswerTimeout", 30);
    sim_.SetAck(true);
    sim_.SetAnswer("t2", SimAnswer::Refuse);
    OpenAndStart();
    sim_.ClearLines();
    LineList expect;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < 12; ++i) {
        uint32_t id = (i % 3 == 1 ? 0x200 : 0x100) + i;
        bool ext = i % 4 == 3;
        Queue(Frame(id, ext ? CAN_FLAG_EFF : 0));
        expect.push_back(Line(id, ext));
        refused += !ext && id >= 0x200 ? 1 : 0;
    }
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(WaitUntil([&] { return Count("TxSent") + Count("TxRefused") == 12; }));
    EXPECT_EQ(FirstSeen(ModeLines()), expect);
    EXPECT_EQ(Count("TxRefused"), refused);
    EXPECT_EQ(Count("TxUnanswered"), 0u);
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_ERROR);
    ExpectAccounted();
    // The next command shows the status afresh.
    EXPECT_EQ(Mode(0), 0);
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Windows, Answers,
                         ::testing::Values(AnswerCase{"one", 1}, AnswerCase{"four", 4}, AnswerCase{"sixteen", 16}),
                         [](const auto &info) { return std::string(info.param.name); });

// A listening adapter refuses every frame with BEL: nothing counts as sent,
// the refusals reach the status event, and a graver bus state stays shown.
TEST_F(TransmitRig, FramesRefusedInListenOnlyAreCountedAndReported) {
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFFu);
    ASSERT_EQ(SlcanOpen(dev_), 0);
    ASSERT_EQ(Mode(4), 0);
    SlcanSetStatusEvent(dev_, ev, 0x4);
    while (EventWait(ev, 50) != 0) {
    }
    for (uint32_t i = 0; i < 5; ++i)
        Queue(Frame(i, 0));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(WaitUntil([&] { return Count("TxRefused") == 5; }));
    EXPECT_EQ(Count("TxSent"), 0u);
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_ERROR);
    EXPECT_EQ(EventWait(ev, 10000), 0x4u);
    ExpectAccounted();

    sim_.SendStatus(0x20);  // error passive
    ASSERT_TRUE(WaitUntil([&] { return Status().CanStatus == CAN_STATUS_PASSIV; }));
    Queue(Frame(9, 0));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(WaitUntil([&] { return Count("TxRefused") == 6; }));
    EXPECT_EQ(Status().CanStatus, CAN_STATUS_PASSIV);
    SlcanSetStatusEvent(dev_, nullptr, 0);
    EventDestroy(&ev);
}

// The counts are the driver's: no caller can set them.
TEST_F(TransmitRig, TheCountsAreReadOnly) {
    for (const char *name : {"TxSent", "TxRefused", "TxUnanswered"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VarSetAsULong(name, 5, VAR_MASK_APP, dev_->Vars), ERR_ACCESS_DENIED);
        EXPECT_EQ(VarSetAsULong(name, 5, VAR_MASK_OPEN, dev_->Vars), ERR_ACCESS_DENIED);
        EXPECT_EQ(Count(name), 0u);
    }
}

// An adapter that answers frames and, from some moment on, refuses "F"
// with BEL, asked while a stream of frames is under way: each BEL is the
// poll's answer, not the refusal of a frame in flight, so every frame counts
// as sent.
TEST_F(TransmitRig, ABusStatePollRefusedDuringAStreamIsNoRefusedFrame) {
    sim_.SetAck(true);
    sim_.SetTickMs(1);  // answers come late: frames are in flight at any moment
    sim_.SetTxQueue(16);
    size_t framesSeen = 0;
    sim_.SetLineHook([&](const std::string &line) {
        if (line[0] == 't' && ++framesSeen == 20)
            sim_.SetAnswer("F", SimAnswer::Refuse);
    });
    SetUWord("CanSpeed1", 500);
    SetULong("StatusPollInterval", 1);
    OpenAndStart();
    constexpr uint32_t kFrames = 200;
    Stream(kFrames);
    ASSERT_TRUE(WaitUntil([&] { return Count("TxSent") + Count("TxRefused") + Count("TxUnanswered") == kFrames; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(Count("TxRefused"), 0u);
    EXPECT_EQ(Count("TxUnanswered"), 0u);
    EXPECT_TRUE(sim_.WaitForFramesOnBus(kFrames, 10000));
    ExpectAccounted();
    sim_.SetLineHook(nullptr);
}

// An adapter that answers commands but not frame lines and refuses "f" with
// BEL, polled while frames stream: the BEL is the question's, never a
// refused frame.
TEST_F(TransmitRig, APollRefusedDuringAStreamIsNoRefusedFrame) {
    sim_.SetKnowsNodeStatus(false);
    SetULong("StatusPollInterval", 1);
    OpenAndStart();
    constexpr uint32_t kFrames = 200;
    Stream(kFrames);
    ASSERT_TRUE(sim_.WaitForFramesOnBus(kFrames, 20000));
    EXPECT_TRUE(WaitUntil([&] { return Count("TxSent") == kFrames; }));
    EXPECT_EQ(Count("NodeStatusPollFound"), POLL_UNANSWERED);
    EXPECT_EQ(Count("TxRefused"), 0u);
}

// ---- the drain before the channel closes ----

struct DrainCase {
    const char *name;
    bool ack;
    uint16_t kbit;
    uint32_t frames;
};

void PrintTo(const DrainCase &c, std::ostream *os) { *os << c.name; }

class Drain : public TransmitRig, public ::testing::WithParamInterface<DrainCase> {};

// Open, start, send, wait for the transmit FIFO to empty, stop, close, as
// "zepcan send" does, twenty times: each frame in flight is answered, where
// the adapter answers, before the "C" that closes the channel, and the
// adapter's queue, which "C" empties, has had the bus time to carry it, also
// at a bus rate that takes long.
TEST_P(Drain, EveryQueuedFrameGoesOutBeforeTheChannelCloses) {
    const DrainCase &c = GetParam();
    sim_.SetAck(c.ack);
    sim_.SetTxQueue(16);  // emptied by "C": what is still queued then is lost
    SetUWord("CanSpeed1", c.kbit);
    uint64_t sent = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SlcanOpen(dev_), 0);
        ASSERT_EQ(Mode(1), 0);
        sim_.ClearLines();
        LineList expect;
        for (uint32_t i = 0; i < c.frames; ++i) {
            Queue(Frame(uint32_t(round) * 0x10 + i, 0));
            expect.push_back(Line(uint32_t(round) * 0x10 + i, false));
        }
        SlcanNotifyTransmit(dev_);
        // As the tools do: the queue first, then the stop, which waits for
        // the frames in flight and the adapter's queue.
        ASSERT_TRUE(WaitUntil([&] { return FifoCount(tx_) == 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(Mode(2), 0);
        SlcanClose(dev_);
        sent += c.frames;
        EXPECT_EQ(sim_.FramesOnBus(), sent);
        expect.push_back("C");
        EXPECT_EQ(ModeLines(), expect);
        EXPECT_EQ(FifoCount(tx_), 0);
        if (c.frames > 1 && round > 2)
            break;  // the long ones once are enough
    }
    EXPECT_EQ(Count("TxUnanswered"), 0u);
    EXPECT_EQ(Count("TxRefused"), 0u);
    EXPECT_EQ(sim_.FramesDropped(), 0u);
    ExpectAccounted();
}

INSTANTIATE_TEST_SUITE_P(Adapters, Drain,
                         ::testing::Values(DrainCase{"answering", true, 1000, 1},
                                           DrainCase{"silent", false, 1000, 1},
                                           DrainCase{"silent_slow_bus", false, 10, 12},
                                           DrainCase{"answering_slow_bus", true, 10, 12}),
                         [](const auto &info) { return std::string(info.param.name); });

// A stop does not send the transmit FIFO's backlog: it waits for the frames
// in flight and the adapter's queue only. The rest stays queued, in order,
// and goes out at the next start.
TEST_F(TransmitRig, AStopLeavesTheBacklogQueuedForTheNextStart) {
    sim_.SetAck(true);
    sim_.SetTxQueue(16);
    SetUWord("CanSpeed1", 10);
    SetULong("TxWindow", 2);  // a backlog the window holds back
    OpenAndStart();
    constexpr uint32_t kFrames = kRigFifoSize;
    for (uint32_t i = 0; i < kFrames; ++i)
        Queue(Frame(i, 8));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(sim_.WaitForLineCount(sim_.LineCount() + 1, 10000));
    EXPECT_EQ(Mode(2), 0);
    uint64_t onBus = sim_.FramesOnBus();
    int32_t left = FifoCount(tx_);
    EXPECT_GT(left, 0);
    EXPECT_EQ(onBus + uint64_t(left), kFrames);
    EXPECT_EQ(Count("TxUnanswered"), 0u);
    EXPECT_EQ(sim_.FramesDropped(), 0u);
    SetUWord("CanSpeed1", 1000);
    ASSERT_EQ(Mode(1), 0);
    ASSERT_TRUE(sim_.WaitForFramesOnBus(kFrames, 20000));
    std::vector<std::string> bus = sim_.BusFrames();
    ASSERT_EQ(bus.size(), size_t(kFrames));
    for (uint32_t i = 0; i < kFrames; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "t%03X8", i);
        EXPECT_EQ(bus[i].substr(0, 5), line) << i;
    }
    ExpectAccounted();
}

// ---- pacing at the bus rate ----

struct PaceCase {
    const char *name;
    bool ack;          // the adapter answers frame lines
    unsigned tickMs;   // its answers leave at link ticks
    uint16_t kbit;
    uint32_t window;
};

void PrintTo(const PaceCase &c, std::ostream *os) { *os << c.name; }

class Pacing : public TransmitRig, public ::testing::WithParamInterface<PaceCase> {};

// An adapter with a 16-frame queue that drains at the bus rate and refuses
// frames when full: a backlog far larger than the queue reaches the bus
// whole and in order, none refused, whether the adapter answers frames or
// not and however late its answers come. An adapter that does not answer
// gives the driver nothing to go by but the clock: the simulated one, a
// thread on a busy machine, may read its line milliseconds late, so it runs
// at a bus rate where that is within the window's spare room (the pacing at
// 1 Mbit/s itself is checked without threads in slcan_txwindow_test).
TEST_P(Pacing, ABacklogNeverOverflowsTheAdaptersQueue) {
    const PaceCase &c = GetParam();
    sim_.SetAck(c.ack);
    sim_.SetTxQueue(16);
    sim_.SetTickMs(c.tickMs);
    SetUWord("CanSpeed1", c.kbit);
    SetULong("TxWindow", c.window);
    OpenAndStart();
    constexpr uint32_t kFrames = 200;
    LineList expect;
    uint32_t queued = 0;
    ASSERT_TRUE(WaitUntil([&] {
        CanMsg m = Frame(queued, 8);
        while (queued < kFrames && FifoPut(tx_, &m, 1) == 1) {
            expect.push_back(Line(queued, false).substr(0, 4) + "8" + std::string(16, '0'));
            m = Frame(++queued, 8);
        }
        SlcanNotifyTransmit(dev_);
        return queued == kFrames;
    }));
    ASSERT_TRUE(WaitUntil([&] { return sim_.FramesOnBus() + sim_.FramesRefused() >= kFrames; }))
        << sim_.FramesOnBus();
    EXPECT_EQ(sim_.BusFrames(), expect);
    EXPECT_EQ(sim_.FramesRefused(), 0u);
    EXPECT_EQ(Count("TxRefused"), 0u);
    EXPECT_EQ(dev_->Traits.AcksFrames, c.ack);
}

INSTANTIATE_TEST_SUITE_P(Adapters, Pacing,
                         ::testing::Values(PaceCase{"silent_125kbit", false, 0, 125, 8},
                                           PaceCase{"answering_1mbit", true, 0, 1000, 16},
                                           PaceCase{"answering_1ms_ticks", true, 1, 1000, 16},
                                           PaceCase{"answering_16ms_ticks", true, 16, 1000, 16}),
                         [](const auto &info) { return std::string(info.param.name); });

// The adapter throws its queue away when "C" closes the channel: a stop
// right after a send still puts every frame on the bus, twenty times over.
TEST_F(TransmitRig, TwentySingleFrameSendsAllReachTheBus) {
    sim_.SetAck(true);
    sim_.SetTxQueue(16);
    sim_.SetTickMs(1);
    for (uint32_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SlcanOpen(dev_), 0);
        ASSERT_EQ(Mode(1), 0);
        Queue(Frame(0x100 + round, 1, {uint8_t(round)}));
        SlcanNotifyTransmit(dev_);
        EXPECT_EQ(Mode(2), 0);
        SlcanClose(dev_);
    }
    EXPECT_EQ(sim_.FramesOnBus(), 20u);
    EXPECT_EQ(sim_.FramesDropped(), 0u);
}

// ---- the link lost ----

// Frames written whose answers never come (the adapter swallows them) when
// the link goes: each one is counted as lost, none as sent.
TEST_F(TransmitRig, LinkLostWithFramesInFlightCountsThemLost) {
    SetULong("TxAckMode", 1);
    SetULong("TxAnswerTimeout", 60000);
    sim_.SetAck(true);
    OpenAndStart();
    sim_.SetAnswer("t", SimAnswer::Ignore);
    sim_.ClearLines();
    for (uint32_t i = 0; i < 6; ++i)
        Queue(Frame(i, 0));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(sim_.WaitForLineCount(6, 10000));
    sim_.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return Status().DrvStatus == CAN_DRV_INIT; }));
    EXPECT_EQ(dev_->Tx.Unanswered.load(), 6u);
    EXPECT_EQ(dev_->Tx.Sent.load(), 0u);
    ExpectAccounted();
}

// An answer that never comes is given up after TxAnswerTimeout; the frames
// after it still go, and the counts stay whole.
TEST_F(TransmitRig, AnAnswerThatNeverComesIsCountedAfterTheTimeOut) {
    SetULong("TxAnswerTimeout", 50);
    sim_.SetAck(true);
    OpenAndStart();
    sim_.SetAnswer("t555", SimAnswer::Ignore, 1);
    for (uint32_t id : {0x111u, 0x555u, 0x112u, 0x113u})
        Queue(Frame(id, 0));
    SlcanNotifyTransmit(dev_);
    ASSERT_TRUE(WaitUntil([&] { return dev_->Tx.Sent.load() + dev_->Tx.Unanswered.load() == 4; }));
    EXPECT_EQ(dev_->Tx.Unanswered.load(), 1u);
    EXPECT_EQ(Count("TxUnanswered"), 1u);
    ExpectAccounted();
}

// ---- a stop in the middle of a turn ----

// The close comes while the loop waits for the answer to a bus-state poll;
// the frames queued meanwhile are written in that same turn, after the stop
// cleared the run flag. They are still drained: counted lost once their
// answers are overdue, not left out of the counts.
TEST_F(TransmitRig, FramesWrittenInTheTurnAStopComesInAreStillCounted) {
    SetULong("TxAckMode", 1);
    SetULong("TxAnswerTimeout", 50);
    SetULong("StatusPollInterval", 20);
    dev_->ReplyWaitMs = 60000;  // the close, not the time-out, ends the poll's wait
    sim_.SetAck(true);
    OpenAndStart();
    // Read through the variable: the loop owns the dialect record.
    ASSERT_TRUE(WaitUntil([&] { return Count("StatusPollFound") == POLL_ANSWERED; }));
    sim_.SetAnswer("F", SimAnswer::Ignore);
    sim_.SetAnswer("t", SimAnswer::Ignore);
    sim_.ClearLines();
    ASSERT_TRUE(WaitUntil([&] {
        LineList lines = sim_.Lines();
        return std::find(lines.begin(), lines.end(), "F") != lines.end();
    }));
    for (uint32_t i = 0; i < 3; ++i)
        Queue(Frame(i, 0));
    SlcanClose(dev_);
    EXPECT_EQ(dev_->FramesWritten.load(), 3u);
    EXPECT_EQ(dev_->Tx.Unanswered.load(), 3u);
    EXPECT_EQ(Count("TxUnanswered"), 3u);
    ExpectAccounted();
}

}  // namespace
