/*
 * Tests the event object, which gathers bits from EventSet, filters them through a mask and hands
 * them to a single EventWait, which consumes them. EV_TERMINATE bypasses the mask and stays set
 * until EventReset. The status word tracks the valid, signalled and terminated states. An attached
 * wake source, either signalled by hand or built from a pipe or pseudo-terminal descriptor, adds a
 * second handle. Its readiness is reported as EV_HANDLE1, only after the event's own bits. Each
 * fixture creates the event per test and, in TearDown, detaches and destroys any source before
 * destroying the event.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/event.h"
#include "platform/linux/wake_fd.h"
#include "unit/wait_until.h"

namespace {

// A large bound on waits that should succeed at once, so a failing test ends instead of blocking.
// A timeout of 0 is used in these tests for a wait without a limit.
constexpr uint32_t kLong = 10000;  // "no limit" in tests that must not hang

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(ev, nullptr); }
    void TearDown() override { EventDestroy(&ev); }
    // Created in the member initializer, before SetUp runs, so SetUp only has to check it.
    EventObj *ev = EventCreate();
};

TEST_F(EventTest, FreshObjectIgnoresSetsUntilMaskAllows)
{
    EXPECT_EQ(EventGetMask(ev), 0u);
    EventSet(ev, 0x1);
    // With mask 0 the set is dropped rather than held back, so the short wait times out with 0.
    EXPECT_EQ(EventWait(ev, 10), 0u);
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x1);
    EXPECT_EQ(EventWait(ev, kLong), 0x1u);
}

TEST_F(EventTest, SetRaisesAllBitsWhenAnyIsEnabled)
{
    EventSetMask(ev, 0x1);
    // One enabled bit lets the whole set through: 0x3 arrives, although the mask is 0x1. Then 0x2
    // alone shares no bit with the mask and is dropped.
    EventSet(ev, 0x3);
    EXPECT_EQ(EventWait(ev, kLong), 0x3u);
    EventSet(ev, 0x2);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventTest, SetsBeforeAWaitAccumulate)
{
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x1);
    EventSet(ev, 0x4);
    // 0x1 and 0x4 merge into 0x5 in one wait, and that wait consumes both.
    EXPECT_EQ(EventWait(ev, kLong), 0x5u);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventTest, TerminateStatePersistsUntilReset)
{
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x3);
    EventSet(ev, EV_TERMINATE);
    // Each wait returns only EV_TERMINATE, never the pending 0x3 or the new 0x1, and leaves the
    // terminated state in place, so all three rounds give the same result.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(EventWait(ev, kLong), EV_TERMINATE);
        EventSet(ev, 0x1);
    }
    EXPECT_EQ(EventStatus(ev), EVSTAT_VALID | EVSTAT_TERMINATED | EVSTAT_SIGNALED);
    EventReset(ev, 0xFFFFFFFF);
    EXPECT_EQ(EventStatus(ev), EVSTAT_VALID);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventTest, TerminateIgnoresTheMask)
{
    EventSet(ev, EV_TERMINATE);
    EXPECT_EQ(EventWait(ev, kLong), EV_TERMINATE);
}

TEST_F(EventTest, PartialResetKeepsTheRestPending)
{
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x3);
    EventReset(ev, 0x1);
    // HandleSignaled stays set while any pending bit remains and drops with the last one.
    EXPECT_EQ(EventStatus(ev), EVSTAT_VALID | EVSTAT_SIGNALED);
    EXPECT_TRUE(ev->HandleSignaled);
    EventReset(ev, 0x2);
    EXPECT_EQ(EventStatus(ev), EVSTAT_VALID);
    EXPECT_FALSE(ev->HandleSignaled);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventTest, StatusFollowsSetAndWaits)
{
    // Raw status values: a set adds 0x10 to the fresh 0x100, and the wait that consumes the bits
    // removes it again.
    EXPECT_EQ(EventStatus(ev), 0x100u);
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x8);
    EXPECT_EQ(EventStatus(ev), 0x110u);
    EXPECT_EQ(EventWait(ev, kLong), 0x8u);
    EXPECT_EQ(EventWait(ev, 10), 0u);
    EXPECT_EQ(EventStatus(ev), 0x100u);
}

TEST_F(EventTest, StatusKeepsBitsOutsideTheWakeNibble)
{
    // Status bits written directly, outside those that set and reset manage, must survive both
    // calls.
    ev->Status |= EVSTAT_THREAD_ENDED | 0x1;
    EventSetMask(ev, 0xFFFFFFFF);
    EventSet(ev, 0x1);
    EventReset(ev, 0x1);
    EXPECT_EQ(EventStatus(ev), EVSTAT_VALID | EVSTAT_THREAD_ENDED | 0x1);
}

TEST(EventNull, NullObjectIsHarmless)
{
    EventObj *none = nullptr;
    EventSet(none, 1);
    EventReset(none, 1);
    EventSetMask(none, 1);
    EventLock(none);
    EventUnlock(none);
    EventDestroy(&none);
    EventDestroy(nullptr);
    EXPECT_EQ(EventGetMask(none), 0u);
    EXPECT_EQ(EventWait(none, 10), 0u);
    EXPECT_EQ(EventStatus(none), 0u);
    EXPECT_EQ(EventAttachHandle(none, nullptr), -1);
}

TEST_F(EventTest, SetFromAnotherThreadWakesABlockedWait)
{
    EventSetMask(ev, 0xFFFFFFFF);
    std::atomic<uint32_t> got{0};
    // Timeout 0 has no limit, so the join returns only if the set wakes the waiter, whether the
    // waiter blocked before the set or after it.
    std::thread waiter([&] { got = EventWait(ev, 0); });
    EventSet(ev, 0x40);
    waiter.join();
    EXPECT_EQ(got.load(), 0x40u);
}

TEST_F(EventTest, OnlyOneOfSeveralWaitersReceivesTheBits)
{
    EventSetMask(ev, 0xFFFFFFFF);
    std::atomic<int> receivers{0}, done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // A bounded wait, so the waiters that get nothing still return. Exactly one of the
            // three may see 0x1.
            if (EventWait(ev, 300) == 0x1)
                ++receivers;
            ++done;
        });
    EventSet(ev, 0x1);
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(receivers.load(), 1);
}

// An attached source its owner signals by hand.
class EventAttachTest : public EventTest {
protected:
    void SetUp() override
    {
        EventTest::SetUp();
        ASSERT_NE(source, nullptr);
        // The mask is opened before attaching, so that sets made by hand in these tests are not
        // dropped.
        EventSetMask(ev, 0xFFFFFFFF);
        ASSERT_EQ(EventAttachHandle(ev, source), 0);
    }
    void TearDown() override
    {
        EventAttachHandle(ev, nullptr);
        PlatWakeSourceDestroy(&source);
        EventTest::TearDown();
    }
    PlatWakeSource *source = PlatWakeSourceCreate();
};

TEST_F(EventAttachTest, SignalledSourceEndsTheWaitAndIsReset)
{
    // Two handles are waited on: the event's own and the attached source.
    EXPECT_EQ(ev->WaitCount, 2);
    PlatWakeSourceSignal(source);
    // The source is reported as EV_HANDLE1 and reset by that wait, so the next wait times out.
    EXPECT_EQ(EventWait(ev, kLong), EV_HANDLE1);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventAttachTest, OwnHandleIsReportedFirstThenTheSource)
{
    PlatWakeSourceSignal(source);
    EventSet(ev, 0x2);
    // When both are ready, the own bits come first and the source follows on the next wait.
    EXPECT_EQ(EventWait(ev, kLong), 0x2u);
    EXPECT_EQ(EventWait(ev, kLong), EV_HANDLE1);
    EXPECT_EQ(EventWait(ev, 10), 0u);
}

TEST_F(EventAttachTest, SourceWakesABlockedWait)
{
    std::atomic<uint32_t> got{0};
    std::thread waiter([&] { got = EventWait(ev, 0); });
    PlatWakeSourceSignal(source);
    waiter.join();
    EXPECT_EQ(got.load(), EV_HANDLE1);
}

TEST_F(EventAttachTest, TerminateWinsOverTheSource)
{
    PlatWakeSourceSignal(source);
    EventSet(ev, EV_TERMINATE);
    EXPECT_EQ(EventWait(ev, kLong), EV_TERMINATE);
}

TEST_F(EventAttachTest, DetachedObjectBehavesAsFresh)
{
    ASSERT_EQ(EventAttachHandle(ev, nullptr), 0);
    // Detaching brings the handle count back to 1, and a signal on the detached source no longer
    // ends a wait.
    EXPECT_EQ(ev->WaitCount, 1);
    PlatWakeSourceSignal(source);
    EXPECT_EQ(EventWait(ev, 10), 0u);
    EventSet(ev, 0x1);
    EXPECT_EQ(EventWait(ev, kLong), 0x1u);
}

// The owner may detach and destroy its source while a thread waits on it;
// the wait must neither touch freed memory nor report the stale source.
TEST_F(EventAttachTest, SourceDestroyedDuringAWait)
{
    // Starts at a value the waiter is not expected to return, so the check sees the waiter's own
    // result.
    std::atomic<uint32_t> got{1};
    std::thread waiter([&] { got = EventWait(ev, 0); });
    // Let the waiter block on the source if it gets there first; either
    // order must be safe.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EventAttachHandle(ev, nullptr);
    PlatWakeSourceDestroy(&source);
    // Only this set, made after the detach, may end the wait, so the waiter must return 0x4 and
    // not EV_HANDLE1.
    EventSet(ev, 0x4);
    waiter.join();
    EXPECT_EQ(got.load(), 0x4u);
}

// A source made from a descriptor, the way the serial and USB transports
// attach theirs: a pipe and a pseudo-terminal in raw mode.
struct FdPair {
    int rd = -1;
    int wr = -1;
};

FdPair MakePipe()
{
    int fds[2];
    // On failure both descriptors stay -1, which the fixture's ASSERT_GE on rd catches.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    return {fds[0], fds[1]};
}

FdPair MakePty()
{
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    termios tio;
    tcgetattr(slave, &tio);
    // Raw mode passes the written bytes straight to the slave, without line buffering or echo, so
    // every write is readable at once.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // The slave is the side watched for bytes and the master is the side written to.
    return {slave, master};
}

// The parameter is a factory, so each test runs once on a pipe and once on a pseudo-terminal.
class EventFdSourceTest : public EventTest, public ::testing::WithParamInterface<FdPair (*)()> {
protected:
    void SetUp() override
    {
        EventTest::SetUp();
        fds = GetParam()();
        ASSERT_GE(fds.rd, 0);
        // Only the read end is wrapped. TearDown destroys the source before closing both
        // descriptors.
        source = PlatWakeSourceFromFd(fds.rd);
        ASSERT_NE(source, nullptr);
        EventSetMask(ev, 0xFFFFFFFF);
        EventAttachHandle(ev, source);
    }
    void TearDown() override
    {
        EventAttachHandle(ev, nullptr);
        PlatWakeSourceDestroy(&source);
        close(fds.rd);
        close(fds.wr);
        EventTest::TearDown();
    }
    void Send(const char *bytes) { ASSERT_GT(write(fds.wr, bytes, strlen(bytes)), 0); }

    FdPair fds;
    PlatWakeSource *source = nullptr;
};

TEST_P(EventFdSourceTest, NewBytesWakeABlockedWait)
{
    std::atomic<uint32_t> got{0};
    std::thread waiter([&] { got = EventWait(ev, 0); });
    Send("t1230");
    waiter.join();
    EXPECT_EQ(got.load(), EV_HANDLE1);
}

// The device thread leaves bytes unread while the CAN channel is closed: its
// waits must then time out instead of returning at once, and bytes that
// arrive later must wake it again.
TEST_P(EventFdSourceTest, UnreadBytesDoNotWakeAgain)
{
    Send("abc");
    EXPECT_EQ(EventWait(ev, kLong), EV_HANDLE1);
    int spurious = 0;
    for (int i = 0; i < 10; ++i)
        if (EventWait(ev, 20) != 0)
            ++spurious;
    // A pseudo-terminal may deliver one write in two pushes; a spinning wait
    // would return every time.
    EXPECT_LE(spurious, 1);
    Send("d");
    EXPECT_EQ(EventWait(ev, kLong), EV_HANDLE1);
    EXPECT_EQ(EventWait(ev, 20), 0u);
}

TEST_P(EventFdSourceTest, EventSetsStillWork)
{
    Send("x");
    EventSet(ev, 0x1);
    EXPECT_EQ(EventWait(ev, kLong), 0x1u);
    // A hand set and ready bytes together still follow the order own bits first, then the source.
    EXPECT_EQ(EventWait(ev, kLong), EV_HANDLE1);
}

INSTANTIATE_TEST_SUITE_P(Sources, EventFdSourceTest, ::testing::Values(&MakePipe, &MakePty),
                         [](const auto &info) { return info.index == 0 ? "Pipe" : "Pty"; });

TEST(WakeSource, FromInvalidFdFails)
{
    // An invalid descriptor yields no source, and destroying a null source must be harmless.
    EXPECT_EQ(PlatWakeSourceFromFd(-1), nullptr);
    PlatWakeSource *none = nullptr;
    PlatWakeSourceDestroy(&none);
}

}  // namespace
