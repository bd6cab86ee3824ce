// Hot-plug: notifications from the fake bus lead to list refreshes on the
// timer schedule, and to the bound event when the list changed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/memory.h"
#include "core/event.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "usb/pnp_settle.h"
#include "usb/usb_testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPnpBit = 0x8;

class PnpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UsbTestbed::InMockEnvironment()) << "run under umockdev-wrapper";
        FakeUsbDevice d;
        d.Ports = "1";
        d.Serial = "FIRST";
        first = bed.Add(d);
        Start();
    }

    void TearDown() override
    {
        PnpStop();
        EventDestroy(&ev);
    }

    void Start()
    {
        if (ev == nullptr) {
            ev = EventCreate();
            ASSERT_NE(ev, nullptr);
            EventSetMask(ev, 0xFFFFFFFFu);
        }
        ASSERT_EQ(PnpStart(), 0);
        PnpBindEvent(ev, kPnpBit);
        ASSERT_TRUE(WaitUntil([] { return PnpGetStats().Listening; })) << "no hot-plug monitor";
        base = PnpGetStats();
    }

    // Waits until no refresh is scheduled any more and returns the number of
    // refreshes since Start.
    uint32_t RefreshesUntilIdle()
    {
        EXPECT_TRUE(WaitUntil([this] {
            PnpStats s = PnpGetStats();
            return s.Refreshes > base.Refreshes && !s.TimerArmed && s.RefreshesBegun == s.Refreshes;
        }));
        return PnpGetStats().Refreshes - base.Refreshes;
    }

    uint32_t SignalsSinceStart() const { return PnpGetStats().Signals - base.Signals; }

    static long long MsSince(Clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }

    UsbTestbed bed;
    std::string first;
    EventObj *ev = nullptr;
    PnpStats base{};
};

TEST_F(PnpTest, ArrivalRefreshesFourTimesAndSignalsOnce)
{
    EXPECT_EQ(DevListCount(0), 1);
    auto t0 = Clock::now();
    FakeUsbDevice d;
    d.Ports = "2";
    d.Serial = "ARRIVED";
    bed.Add(d);
    // The first refresh sees the adapter and raises the event.
    ASSERT_TRUE(WaitUntil([this] { return SignalsSinceStart() == 1; }));
    EXPECT_EQ(DevListCount(0), 2);
    EXPECT_EQ(EventWait(ev, 1000), kPnpBit);

    EXPECT_EQ(RefreshesUntilIdle(), 4u);
    // Refreshes at 0.5, 2.5, 4.5 and 6.5 s; a timer never fires early.
    EXPECT_GE(MsSince(t0), 6500 - 20);
    EXPECT_EQ(SignalsSinceStart(), 1u);
    EXPECT_EQ(EventWait(ev, 1), 0u);
}

TEST_F(PnpTest, RemovalRefreshesOnceAndSignals)
{
    auto t0 = Clock::now();
    bed.Remove(first);
    EXPECT_EQ(RefreshesUntilIdle(), 1u);
    EXPECT_GE(MsSince(t0), 500 - 20);
    EXPECT_EQ(SignalsSinceStart(), 1u);
    EXPECT_EQ(DevListCount(0), 0);
    EXPECT_EQ(EventWait(ev, 1000), kPnpBit);
}

TEST_F(PnpTest, NotificationWithoutChangeRefreshesWithoutEvent)
{
    bed.Uevent(first, "remove");  // announced, but the device stays
    EXPECT_EQ(RefreshesUntilIdle(), 1u);
    EXPECT_EQ(SignalsSinceStart(), 0u);
    EXPECT_EQ(DevListCount(0), 1);
    EXPECT_EQ(EventWait(ev, 1), 0u);
}

TEST_F(PnpTest, ChangeEventsAreIgnored)
{
    bed.Uevent(first, "change");
    // The thread reads every notification whenever it wakes; two slot
    // messages later it has read this one and gone round its loop.
    SettlePnp("FIRST");
    SettlePnp("FIRST");
    EXPECT_FALSE(PnpGetStats().TimerArmed);
    EXPECT_EQ(PnpGetStats().RefreshesBegun, base.RefreshesBegun);
}

TEST_F(PnpTest, NewNotificationRestartsTheSchedule)
{
    // Hold the list while the first refresh of the arrival schedule runs, so
    // that the removal arrives between that refresh and the next one.
    DevListLock();
    bed.Uevent(first, "add");
    bool begun = WaitUntil([this] { return PnpGetStats().RefreshesBegun == base.RefreshesBegun + 1; });
    bed.Uevent(first, "remove");
    DevListUnlock();
    ASSERT_TRUE(begun);
    // The removal schedule replaces the rest of the arrival schedule.
    EXPECT_EQ(RefreshesUntilIdle(), 2u);
}

TEST_F(PnpTest, SlotMessagesStillArriveWhileTheTimerRuns)
{
    bed.Uevent(first, "add");
    DevSlotUpdate(CAN_INDEX_OF_SLOT(2), "FIRST", DEV_OPEN_USB, 0);
    // Not silent: the open state change itself is reported.
    ASSERT_TRUE(WaitUntil([this] { return SignalsSinceStart() >= 1; }));
    CanDevListEntry *array = nullptr;
    ASSERT_EQ(DevListGet(&array, 0), 1);
    EXPECT_EQ(array[0].OpenIndex, CAN_INDEX_OF_SLOT(2));
    MemFree(array);
    EXPECT_EQ(RefreshesUntilIdle(), 4u);
    EXPECT_EQ(SignalsSinceStart(), 1u);
}

TEST_F(PnpTest, StartAfterStopWorksAgain)
{
    PnpStop();
    EXPECT_EQ(DevListCount(0), 0);  // the list goes with the stop
    PnpBindEvent(ev, kPnpBit);      // ignored while stopped
    Start();
    EXPECT_EQ(DevListCount(0), 1);
    FakeUsbDevice d;
    d.Ports = "3";
    d.Serial = "AGAIN";
    bed.Add(d);
    ASSERT_TRUE(WaitUntil([this] { return SignalsSinceStart() == 1; }));
    EXPECT_EQ(EventWait(ev, 1000), kPnpBit);
    EXPECT_EQ(DevListCount(0), 2);
    EXPECT_EQ(PnpStart(), 0);  // a second start while running changes nothing
}

TEST_F(PnpTest, StopWithRefreshPending)
{
    bed.Uevent(first, "add");
    PnpStop();
    PnpStats s = PnpGetStats();
    EXPECT_FALSE(s.TimerArmed);
    EXPECT_FALSE(s.Listening);
}

}  // namespace
