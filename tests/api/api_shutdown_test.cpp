// Shutdown while devices run and callbacks are active, and repeated
// initialisation: no callback after CanDownDriver returns, no thread of the
// driver left behind, nothing reachable afterwards.
#include "api/api_fixture.h"

#include <atomic>

namespace {

// Threads of this process right now.
size_t ThreadCount()
{
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

std::atomic<int> gBusyCalls{0};

// A receive callback that uses the exports itself, as applications do.
void ZEP_CALL BusyRx(uint32_t index, CanMsg *msgs, int32_t count)
{
    RecordRx(index, msgs, count);
    CanDeviceStatus st;
    CanGetDeviceStatus(index, &st);
    CanMsg more[8];
    CanReceive(index, more, 8);
    gBusyCalls.fetch_add(1);
}

class ShutdownTest : public ApiTest {};

TEST_F(ShutdownTest, LegacyDriverUnderTrafficWithCallbacks)
{
    SimAdapter &sim = StartSim();
    const size_t baseline = ThreadCount();
    ASSERT_EQ(CanInitDriver((SimOptionsFor(sim) + ";CanRxDMode=1;CanRxDBufferSize=20").c_str()), 0);
    CanSetRxEventCallback(BusyRx);
    CanSetStatusEventCallback(RecordStatus);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS), 0);
    OpenAndStart(0, sim);
    sim.StartTraffic(0);  // as fast as the link takes them, no end
    std::vector<CanMsg> out(100, StdFrame(0x55, {1, 2}));
    EXPECT_EQ(CanTransmit(0, out.data(), 100), 100);
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxFrames().size() >= 500; }, std::chrono::seconds(30)));

    CanDownDriver();
    const size_t calls = Recorded().RxCount();
    const int busy = gBusyCalls.load();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
    sim.StopTraffic();
    EXPECT_EQ(Recorded().RxCount(), calls);
    EXPECT_EQ(gBusyCalls.load(), busy);
    EXPECT_EQ(CanReceiveGetCount(0), 0);
    EXPECT_EQ(CanSetMode(0, OP_CAN_START, 0), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanEventStatus(), 3);
    CanDownDriver();  // again: nothing left to do
}

TEST_F(ShutdownTest, ExtendedDriverReleasesEveryDevice)
{
    SimAdapter &a = StartSim();
    SimAdapter &b = StartSim();
    SimAdapter &c = StartSim();
    const size_t baseline = ThreadCount();
    ASSERT_EQ(CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=16"), 0);
    CanSetRxEventCallback(BusyRx);
    CanSetStatusEventCallback(RecordStatus);
    CanSetPnPEventCallback(RecordPnp);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS | CAN_EVENT_PNP | CAN_EVENT_FILTER), 0);
    uint32_t index[3] = {};
    SimAdapter *sims[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CanExCreateDevice(&index[i], (SimOptionsFor(*sims[i]) + ";CanRxDFifoSize=64").c_str()), 0);
        OpenAndStart(index[i], *sims[i]);
        sims[i]->StartTraffic(0);
    }
    CanFilter every{0, 0, FILTER_ENABLE | FILTER_PASS, 0, 0};
    ASSERT_EQ(CanSetFilter(INDEX_FILTER | 1, &every), 0);
    ASSERT_EQ(CanExCreateFifo(0x00F00000, 128, nullptr, 0, 0x7), 0);
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxFrames().size() >= 600; }, std::chrono::seconds(30)));
    // One device goes while the others and the callbacks run on.
    uint32_t gone = index[1];
    EXPECT_EQ(CanExDestroyDevice(&gone), 0);
    const size_t before = Recorded().RxFrames().size();
    ASSERT_TRUE(WaitUntil([&] { return Recorded().RxFrames().size() >= before + 300; }, std::chrono::seconds(30)));

    // Devices 0 and 2 are still running: shutdown takes them down too.
    CanDownDriver();
    const size_t calls = Recorded().RxCount();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
    for (SimAdapter *sim : sims)
        sim->StopTraffic();
    EXPECT_EQ(Recorded().RxCount(), calls);
    for (uint32_t i : index)
        EXPECT_EQ(CanDeviceClose(i), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanReceiveGetCount(0x00F00000), 0);
}

TEST_F(ShutdownTest, RepeatedInitialisationKeepsOneCallThread)
{
    SimAdapter &first = StartSim();
    SimAdapter &second = StartSim();
    const size_t baseline = ThreadCount();
    ASSERT_EQ(CanInitDriver(SimOptionsFor(first).c_str()), 0);
    const size_t afterFirst = ThreadCount();
    EXPECT_GT(afterFirst, baseline);
    // A repeat creates a further device in the next slot and restarts the
    // call thread for it; the earlier thread does not linger.
    ASSERT_EQ(CanInitDriver((SimOptionsFor(second) + ";CanRxDMode=1").c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == afterFirst; })) << ThreadCount() << " vs " << afterFirst;
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    OpenAndStart(0x00100000, second);
    second.Inject(FrameLine(0x77, {7}));
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxFrames().size() == 1; }));
    EXPECT_EQ(Recorded().RxSnapshot()[0].Index, 0x00100000u);

    // Switching to the extended style stops the legacy thread as well.
    const size_t running = ThreadCount();
    ASSERT_EQ(CanExInitDriver("CanCallThread=0"), 0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == running - 1; })) << ThreadCount() << " vs " << running;
    EXPECT_EQ(CanEventStatus(), 3);
    ASSERT_EQ(CanExInitDriver(""), 0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == running; })) << ThreadCount() << " vs " << running;
    EXPECT_EQ(CanEventStatus(), 1);

    CanDownDriver();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
    EXPECT_EQ(CanDeviceClose(0), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanDeviceClose(0x00100000), ERR_DRV_NOT_INIT);
}

TEST_F(ShutdownTest, ProcessExitTakesTheDriverDown)
{
    // The library's unload runs CanDownDriver for a process that did not:
    // devices running, callbacks active, and the exit is clean.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimAdapter &sim = StartSim();
    EXPECT_EXIT(
        {
            CanInitDriver((SimOptionsFor(sim) + ";CanRxDMode=1").c_str());
            CanSetRxEventCallback(RecordRx);
            CanSetEvents(CAN_EVENT_RX);
            CanDeviceOpen(0, "");
            CanSetMode(0, OP_CAN_START, 0);
            sim.StartTraffic(0);
            WaitUntil([] { return Recorded().RxFrames().size() >= 100; });
            std::exit(Recorded().RxFrames().size() >= 100 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
