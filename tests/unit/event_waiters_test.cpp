// A set releases every thread that waits on the object at that moment, as a
// Windows manual-reset event does: the first to run takes the bits, the
// others return 0. None may stay asleep, also not in a wait without limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/event.h"
#include "unit/wait_until.h"

namespace {

constexpr uint32_t kNoLimit = 0;
constexpr uint32_t kBits = 0x4;

struct WaiterCase {
    int Threads;
    bool WithSource;  // an attached source that never fires
};

class EventWaitersTest : public ::testing::TestWithParam<WaiterCase> {
protected:
    void SetUp() override
    {
        ASSERT_NE(ev, nullptr);
        EventSetMask(ev, 0xFFFFFFFF);
        if (GetParam().WithSource) {
            ASSERT_NE(source, nullptr);
            EventAttachHandle(ev, source);
        }
    }
    void TearDown() override
    {
        // Frees any waiter left asleep, so a failure ends instead of hanging.
        EventSet(ev, EV_TERMINATE);
        for (auto &t : threads)
            t.join();
        EventAttachHandle(ev, nullptr);
        PlatWakeSourceDestroy(&source);
        EventDestroy(&ev);
    }
    EventObj *ev = EventCreate();
    PlatWakeSource *source = GetParam().WithSource ? PlatWakeSourceCreate() : nullptr;
    std::vector<std::thread> threads;
};

TEST_P(EventWaitersTest, OneSetReleasesEveryBlockedWaiter)
{
    const int n = GetParam().Threads;
    std::atomic<int> returned{0}, receivers{0}, empty{0};
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            uint32_t got = EventWait(ev, kNoLimit);
            if (got == kBits)
                ++receivers;
            else if (got == 0)
                ++empty;
            ++returned;
        });
    ASSERT_TRUE(WaitUntil([&] { return PlatWakeSourceWaitCount(ev->Handles[0]) == n; }))
        << "the waiters never blocked";

    EventSet(ev, kBits);
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == n; }))
        << returned.load() << " of " << n << " waiters woke";
    EXPECT_EQ(receivers.load(), 1);
    EXPECT_EQ(empty.load(), n - 1);
    EXPECT_EQ(EventTake(ev), 0u) << "the bits were taken once";
}

INSTANTIATE_TEST_SUITE_P(Waiters, EventWaitersTest,
                         ::testing::Values(WaiterCase{2, false}, WaiterCase{8, false},
                                           WaiterCase{8, true}),
                         [](const auto &info) {
                             return std::to_string(info.param.Threads) + "threads" +
                                    (info.param.WithSource ? "WithSource" : "");
                         });

// The release is a moment, not a state: a waiter that comes after the bits
// were taken sleeps until the next set.
TEST(EventWaitersLate, WaiterAfterTheTakeSleepsUntilTheNextSet)
{
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, kBits);
    EXPECT_EQ(EventWait(ev, kNoLimit), kBits);
    std::atomic<uint32_t> got{0xFFFFFFFF};
    std::thread late([&] { got = EventWait(ev, kNoLimit); });
    ASSERT_TRUE(WaitUntil([&] { return PlatWakeSourceWaitCount(ev->Handles[0]) == 1; }));
    EXPECT_EQ(got.load(), 0xFFFFFFFFu);
    EventSet(ev, 0x8);
    late.join();
    EXPECT_EQ(got.load(), 0x8u);
    EventDestroy(&ev);
}

}  // namespace
