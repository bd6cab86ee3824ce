// The bookkeeping of frames on their way to the adapter: answers paired with
// the oldest frame in flight, the window shrinking on refusals, the learning
// of whether the adapter answers at all, and the model of its queue that
// keeps the writes at the bus rate.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "slcan/txwindow.h"
#include "unit/can_frame.h"

namespace {

constexpr int64_t kMs = 1000;

SlcanTxConfig Config(uint32_t window, SlcanAckMode acks, uint32_t bitRate = 0, bool refuseAtOnce = false) {
    SlcanTxConfig c;
    c.Window = window;
    c.Acks = acks;
    c.BitRate = bitRate;
    c.RefuseAtOnce = refuseAtOnce;
    return c;
}

// ---- frame bit times ----

struct BitsCase {
    const char *name;
    CanMsg msg;
    uint32_t bits;
};

const BitsCase kBits[] = {
    {"std_0", Frame(0x123, 0), 47 + 8},
    {"std_8", Frame(0x123, 8), 47 + 64 + 24},
    {"ext_8", Frame(0x123, 8 | CAN_FLAG_EFF), 67 + 64 + 29},
    {"std_remote_8", Frame(0x123, 8 | CAN_FLAG_RTR), 47 + 8},
    {"ext_remote_0", Frame(0x123, CAN_FLAG_EFF | CAN_FLAG_RTR), 67 + 13},
};

TEST(SlcanTxWindow, FrameBitsAsTheBusCountsThem) {
    for (const BitsCase &c : kBits) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SlcanFrameBits(&c.msg), c.bits);
    }
    // About 7 350 eight-byte frames a second at 1 Mbit/s, a little fewer
    // with the margin.
    CanMsg full = Frame(0x123, 8);
    int64_t us = SlcanFrameTimeUs(&full, 1000000);
    EXPECT_GE(us, 135);
    EXPECT_LE(us, 138);
}

// ---- answers paired with frames ----

// One step of a run: write a frame (id), or an answer (refused or taken)
// that must pair with the frame `pairs`.
struct Step {
    char what;        // 'w' write, 'z' taken, 'b' BEL
    uint32_t id;      // written, or expected to be answered
    uint32_t window;  // the window after the step
};

struct PairCase {
    const char *name;
    uint32_t window;
    std::vector<Step> steps;
};

const PairCase kPairs[] = {
    {"in_order", 4, {{'w', 1, 4}, {'w', 2, 4}, {'w', 3, 4}, {'z', 1, 4}, {'z', 2, 4}, {'z', 3, 4}}},
    {"bel_between",
     4,
     {{'w', 1, 4}, {'w', 2, 4}, {'w', 3, 4}, {'z', 1, 4}, {'b', 2, 2}, {'w', 4, 2}, {'z', 3, 2}, {'z', 4, 2}}},
    {"bel_first_then_more", 8, {{'w', 7, 8}, {'w', 8, 8}, {'b', 7, 4}, {'b', 8, 2}, {'w', 9, 2}, {'b', 9, 1}}},
    {"one_at_a_time", 1, {{'w', 1, 1}, {'z', 1, 1}, {'w', 2, 1}, {'b', 2, 1}, {'w', 3, 1}, {'z', 3, 1}}},
};

TEST(SlcanTxWindow, EachAnswerBelongsToTheOldestFrameInFlight) {
    for (const PairCase &c : kPairs) {
        SCOPED_TRACE(c.name);
        SlcanTxWindow w;
        // A listen-only channel: every BEL is a refusal.
        TxWindowReset(&w, Config(c.window, SlcanAckMode::Always, 0, true));
        uint32_t inFlight = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            if (s.what == 'w') {
                ASSERT_GT(TxWindowRoom(&w, 0), 0u);
                CanMsg m = Frame(s.id, 0);
                EXPECT_FALSE(TxWindowWritten(&w, &m, 0));  // taken only when answered
                ++inFlight;
            } else {
                uint32_t id = 0;
                SlcanAnswerKind kind = TxWindowAnswer(&w, s.what == 'b', &id, 0);
                EXPECT_EQ(kind, s.what == 'b' ? SlcanAnswerKind::Refused : SlcanAnswerKind::Taken);
                EXPECT_EQ(id, s.id);
                --inFlight;
            }
            EXPECT_EQ(w.InFlight, inFlight);
            EXPECT_EQ(w.Window, s.window);
        }
        // Nothing left in flight: a BEL now answers a command, not a frame.
        EXPECT_EQ(TxWindowAnswer(&w, true, nullptr, 0), SlcanAnswerKind::None);
    }
}

// A BEL from an adapter whose queue is full: the frame goes again, before
// any other and only once every frame in flight is answered, so the bus
// sees them in the order they were queued; it is refused only after the
// answer time-out.
TEST(SlcanTxWindow, AFullAdapterQueueSendsTheFrameAgainInOrder) {
    SlcanTxWindow w;
    SlcanTxConfig c = Config(4, SlcanAckMode::Always, 1000000);
    c.AnswerTimeoutUs = 10000;
    TxWindowReset(&w, c);
    const CanMsg msgs[3] = {Frame(1, 8), Frame(2, 8), Frame(3, 8)};
    for (const CanMsg &m : msgs)
        TxWindowWritten(&w, &m, 0);
    uint32_t id = 0;
    EXPECT_EQ(TxWindowAnswer(&w, true, &id, 100), SlcanAnswerKind::Requeued);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(TxWindowRoom(&w, 100000), 0u) << "frames still in flight could overtake it";
    EXPECT_EQ(TxWindowAnswer(&w, true, &id, 150), SlcanAnswerKind::Requeued);
    EXPECT_EQ(TxWindowAnswer(&w, false, &id, 200), SlcanAnswerKind::Taken);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(w.Window, 4u) << "the modelled queue is held back instead";
    EXPECT_EQ(TxWindowRoom(&w, 200), 0u) << "the adapter needs time to make room";
    int64_t due = TxWindowNextDueUs(&w, 200, true);
    ASSERT_GT(due, 0);
    ASSERT_GT(TxWindowRoom(&w, 200 + due + 1000), 0u);
    CanMsg again[4];
    int64_t since[4];
    ASSERT_EQ(TxWindowTakeRetries(&w, again, since, 4), 2u);
    EXPECT_EQ(again[0].Id, 1u);
    EXPECT_EQ(again[1].Id, 2u);
    EXPECT_EQ(since[0], 100);
    // Written again and refused again after the answer time-out: refused.
    TxWindowWritten(&w, &again[0], 5000, since[0]);
    EXPECT_EQ(TxWindowAnswer(&w, true, &id, 10100), SlcanAnswerKind::Refused);
    TxWindowWritten(&w, &again[1], 5000, since[1]);
    EXPECT_EQ(TxWindowAnswer(&w, false, &id, 5100), SlcanAnswerKind::Taken);
    EXPECT_EQ(w.RetryCount, 0u);
}

TEST(SlcanTxWindow, TheWindowLimitsFramesInFlightAndGrowsBackAfterRefusals) {
    SlcanTxWindow w;
    TxWindowReset(&w, Config(8, SlcanAckMode::Always, 0, true));
    CanMsg m = Frame(1, 0);
    EXPECT_EQ(TxWindowRoom(&w, 0), 8u);
    for (int i = 0; i < 8; ++i)
        TxWindowWritten(&w, &m, 0);
    EXPECT_EQ(TxWindowRoom(&w, 0), 0u);
    TxWindowAnswer(&w, true, nullptr, 0);
    TxWindowAnswer(&w, true, nullptr, 0);
    EXPECT_EQ(w.Window, 2u);
    EXPECT_EQ(TxWindowRoom(&w, 0), 0u);  // six still in flight
    for (int i = 0; i < 6; ++i)
        TxWindowAnswer(&w, false, nullptr, 0);
    // Taken frames in a row earn the window back, one frame at a time.
    for (int i = 0; i < 200; ++i) {
        TxWindowWritten(&w, &m, 0);
        TxWindowAnswer(&w, false, nullptr, 0);
    }
    EXPECT_EQ(w.Window, 8u);
}

// ---- learning, time-outs ----

TEST(SlcanTxWindow, AnAnswerToTheFirstFrameShowsAnAdapterThatAnswers) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        SlcanTxWindow w;
        TxWindowReset(&w, Config(16, SlcanAckMode::Learn, 0, true));
        EXPECT_EQ(TxWindowRoom(&w, 0), 1u);  // one frame while learning
        CanMsg m = Frame(5, 0);
        EXPECT_FALSE(TxWindowWritten(&w, &m, 0));
        EXPECT_EQ(TxWindowRoom(&w, 0), 0u);
        EXPECT_EQ(TxWindowAnswer(&w, refused, nullptr, 0),
                  refused ? SlcanAnswerKind::Refused : SlcanAnswerKind::Taken);
        EXPECT_TRUE(w.Acks);
        EXPECT_FALSE(w.Learning);
        EXPECT_EQ(TxWindowRoom(&w, 0), refused ? 8u : 16u);
    }
}

// While the window still learns whether frame lines are answered, a BEL
// with no frame in flight answers a command: it teaches nothing and refuses
// nothing.
TEST(SlcanTxWindow, ABelToACommandWhileLearningIsNoFramesAnswer) {
    SlcanTxWindow w;
    TxWindowReset(&w, Config(16, SlcanAckMode::Learn));
    EXPECT_EQ(TxWindowAnswer(&w, true, nullptr, 0), SlcanAnswerKind::None);
    EXPECT_TRUE(w.Learning);
    EXPECT_FALSE(w.Acks);
    EXPECT_EQ(w.Window, 16u);
}

TEST(SlcanTxWindow, SilenceToTheFirstFrameShowsAnAdapterThatDoesNotAnswer) {
    SlcanTxWindow w;
    TxWindowReset(&w, Config(16, SlcanAckMode::Learn));
    CanMsg m = Frame(5, 0);
    TxWindowWritten(&w, &m, 0);
    bool learned = true;
    EXPECT_EQ(TxWindowExpire(&w, w.Config.LearnTimeoutUs - 1, &learned), 0u);
    EXPECT_FALSE(learned);
    EXPECT_EQ(TxWindowExpire(&w, w.Config.LearnTimeoutUs, &learned), 0u);  // not lost: taken silently
    EXPECT_TRUE(learned);
    EXPECT_FALSE(w.Acks);
    EXPECT_EQ(w.InFlight, 0u);
    EXPECT_TRUE(TxWindowWritten(&w, &m, 0));  // taken as written from now on
    // Such an adapter may still refuse a frame: BEL with nothing in flight
    // counts as a refusal and halves the window. A late "z" shows it
    // answers after all.
    EXPECT_EQ(TxWindowAnswer(&w, true, nullptr, 0), SlcanAnswerKind::Refused);
    EXPECT_FALSE(w.Acks);
    EXPECT_EQ(w.Window, 8u);
    EXPECT_EQ(TxWindowAnswer(&w, false, nullptr, 0), SlcanAnswerKind::None);
    EXPECT_TRUE(w.Acks);
}

TEST(SlcanTxWindow, FramesUnansweredTooLongAreLostAndLeaveTheWindow) {
    SlcanTxWindow w;
    TxWindowReset(&w, Config(4, SlcanAckMode::Always));
    CanMsg m = Frame(5, 0);
    TxWindowWritten(&w, &m, 0);
    TxWindowWritten(&w, &m, 10 * kMs);
    TxWindowWritten(&w, &m, 20 * kMs);
    int64_t t = w.Config.AnswerTimeoutUs;
    EXPECT_EQ(TxWindowNextDueUs(&w, 0, true), t);
    EXPECT_EQ(TxWindowExpire(&w, t + 10 * kMs, nullptr), 2u);
    EXPECT_EQ(w.InFlight, 1u);
    EXPECT_EQ(TxWindowAbandon(&w), 1u);
    EXPECT_EQ(TxWindowRoom(&w, t), 4u);
}

// ---- pacing at the bus rate ----

// An adapter queue of `size` frames that drains at the bus rate and starts
// each frame `delayUs` after the host wrote it: the writes the model allows
// never find it full, and the bus never idles while frames wait.
TEST(SlcanTxWindow, PacedWritesNeverOverflowTheAdaptersQueue) {
    struct PaceCase {
        uint32_t bitRate;
        uint32_t size;
        int64_t delayUs;
    };
    const PaceCase cases[] = {{1000000, 16, 0}, {1000000, 16, 900}, {125000, 8, 300}, {500000, 1, 50}};
    for (const PaceCase &c : cases) {
        SCOPED_TRACE(c.bitRate);
        SlcanTxWindow w;
        TxWindowReset(&w, Config(c.size, SlcanAckMode::Never, c.bitRate));
        CanMsg m = Frame(0x123, 8);
        int64_t busUs = int64_t(SlcanFrameBits(&m)) * 1000000 / c.bitRate;
        std::deque<int64_t> queue;  // when each queued frame leaves the real bus
        int64_t busFree = 0;
        uint32_t written = 0;
        for (int64_t now = 0; now < 200 * kMs; now += 250) {  // a loop turn every 250 us
            uint32_t room = TxWindowRoom(&w, now);
            for (uint32_t i = 0; i < room; ++i) {
                TxWindowWritten(&w, &m, now);
                int64_t arrive = now + c.delayUs;
                while (!queue.empty() && queue.front() <= arrive)
                    queue.pop_front();
                ASSERT_LT(queue.size(), c.size) << "full at " << arrive << " us";
                busFree = std::max(busFree, arrive) + busUs;
                queue.push_back(busFree);
                ++written;
            }
        }
        // A queue of several frames bridges the loop's turns: at least 0.9
        // of the bus's capacity.
        if (c.size >= 8) {
            EXPECT_GE(double(written) * double(busUs), 0.9 * 200 * kMs);
        }
    }
}

// An answering adapter that takes frames late (it stalls now and then, as a
// busy adapter or link does) and whose answers leave only at link ticks:
// the frames the window lets go never find its queue full, because a frame
// counts as queued from its answer on and as possibly queued while in
// flight. With 1 ms ticks and no stalls the bus stays busy.
TEST(SlcanTxWindow, AnAnsweringAdaptersQueueNeverOverflowsWhateverItsDelays) {
    struct AckCase {
        const char *name;
        int64_t tickUs;
        int64_t stallUs;  // longest stall, every 4 ms
        double goodput;   // of the bus at least
    };
    const AckCase cases[] = {{"tick_0", 0, 0, 0.9},
                             {"tick_1ms", 1000, 0, 0.9},
                             {"tick_1ms_stalls", 1000, 3000, 0.0},
                             {"tick_16ms", 16000, 0, 0.0},
                             {"tick_16ms_stalls", 16000, 5000, 0.0}};
    constexpr uint32_t kQueue = 16;
    constexpr int64_t kRunUs = 300 * kMs;
    for (const AckCase &c : cases) {
        SCOPED_TRACE(c.name);
        SlcanTxWindow w;
        TxWindowReset(&w, Config(kQueue, SlcanAckMode::Always, 1000000));
        CanMsg m = Frame(0x123, 8);
        int64_t busUs = int64_t(SlcanFrameBits(&m));  // at 1 Mbit/s
        std::deque<int64_t> link;     // frames written, not yet read by the adapter
        std::deque<int64_t> queue;    // the adapter's: when each leaves the bus
        std::deque<int64_t> answers;  // when each answer reaches the host
        int64_t busFree = 0, stalledUntil = 0;
        uint64_t onBus = 0;
        for (int64_t now = 0; now < kRunUs; now += 50) {
            if (c.stallUs > 0 && now % (4 * kMs) == 0)
                stalledUntil = now + (now / (4 * kMs)) % 2 * c.stallUs;
            while (!queue.empty() && queue.front() <= now) {
                queue.pop_front();
                ++onBus;
            }
            for (; now >= stalledUntil && !link.empty(); link.pop_front()) {
                ASSERT_LT(queue.size(), kQueue) << "full at " << now << " us";
                busFree = std::max(busFree, now) + busUs;
                queue.push_back(busFree);
                answers.push_back(c.tickUs == 0 ? now : (now / c.tickUs + 1) * c.tickUs);
            }
            if (now % 250 != 0)
                continue;  // the host's loop turns every 250 us
            for (; !answers.empty() && answers.front() <= now; answers.pop_front())
                EXPECT_EQ(TxWindowAnswer(&w, false, nullptr, now), SlcanAnswerKind::Taken);
            for (uint32_t room = TxWindowRoom(&w, now); room > 0; --room) {
                TxWindowWritten(&w, &m, now);
                link.push_back(now);
            }
        }
        EXPECT_GE(double(onBus * busUs), c.goodput * kRunUs);
    }
}

}  // namespace
