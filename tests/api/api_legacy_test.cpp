// The legacy flow through the public header against a simulated adapter:
// initialisation, open, bus start, frames both ways, filters, status,
// callbacks as CanSetEvents enables them, close and shutdown.
#include "api/api_fixture.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace {

class LegacyTest : public ApiTest {
protected:
    SimAdapter &Init(const std::string &extra = "", SimOptions options = {})
    {
        return InitLegacy(extra, options);
    }

    static bool SameFrame(const CanMsg &a, const CanMsg &b)
    {
        return a.Id == b.Id && (a.Flags & 0xFF) == (b.Flags & 0xFF) &&
               std::memcmp(a.Data, b.Data, a.Flags & CAN_FLAG_LEN_MASK) == 0;
    }

    // Streams a burst from the adapter to the receive callback with the driver
    // options given; every frame must arrive, in order, in batches of at most
    // `batch` frames, and none may stay behind in the FIFO.
    void ExpectBurstThroughCallbacks(const std::string &options, uint64_t burst, int32_t batch)
    {
        SimAdapter &sim = Init(options);
        CanSetRxEventCallback(RecordRx);
        EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
        OpenAndStart(0, sim);
        sim.StartTraffic(0, burst);
        ASSERT_TRUE(WaitUntil([&] { return Recorded().RxFrames().size() == burst; }, std::chrono::seconds(30)))
            << Recorded().RxFrames().size();
        std::vector<CanMsg> got = Recorded().RxFrames();
        for (uint64_t n = 0; n < burst; ++n) {
            uint64_t seq = 0;
            for (int b = 0; b < 8; ++b)
                seq = (seq << 8) | got[n].Data[b];
            ASSERT_EQ(seq, n);
            ASSERT_EQ(got[n].Id, n % 0x800);
        }
        for (const auto &call : Recorded().RxSnapshot()) {
            EXPECT_EQ(call.Index, 0u);
            EXPECT_TRUE(call.WithFrames);
            EXPECT_GE(call.Count, 1);
            EXPECT_LE(call.Count, batch);  // batches keep the buffer's size
        }
        EXPECT_EQ(CanReceiveGetCount(0), 0);
    }
};

TEST_F(LegacyTest, FramesBothWays)
{
    SimAdapter &sim = Init();
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_INIT);
    // Queued before the bus runs: they wait in the transmit FIFO.
    CanMsg out[3] = {StdFrame(0x123, {0xDE, 0xAD}), StdFrame(0x7FF, {}), StdFrame(0x001, {1, 2, 3, 4, 5, 6, 7, 8})};
    EXPECT_EQ(CanTransmit(0, out, 3), 3);
    EXPECT_EQ(CanTransmitGetCount(0), 3);

    OpenAndStart(0, sim);
    EXPECT_EQ(sim.BitRate(), "S4");  // CanSpeed1 default 125 kbit/s
    CanDeviceStatus st = StatusOf(0);
    EXPECT_EQ(st.DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_EQ(st.CanStatus, CAN_STATUS_OK);
    EXPECT_EQ(st.FifoStatus, CAN_FIFO_OK);

    EXPECT_TRUE(sim.WaitForLine("t1232DEAD", 10000));
    EXPECT_TRUE(sim.WaitForLine("t7FF0", 10000));
    EXPECT_TRUE(sim.WaitForLine("t00180102030405060708", 10000));
    EXPECT_TRUE(WaitUntil([] { return CanTransmitGetCount(0) == 0; }));

    sim.Inject(FrameLine(0x321, {0xAB, 0xCD}));
    sim.Inject(FrameLine(0x322, {0x01}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 2; }));
    CanMsg in[4] = {};
    ASSERT_EQ(CanReceive(0, in, 4), 2);
    EXPECT_TRUE(SameFrame(in[0], StdFrame(0x321, {0xAB, 0xCD})));
    EXPECT_TRUE(SameFrame(in[1], StdFrame(0x322, {0x01})));
    EXPECT_EQ(CanReceive(0, in, 4), 0);

    EXPECT_EQ(CanDeviceClose(0), 0);
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_INIT);
    CanDownDriver();
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_NOT_INIT);
    EXPECT_EQ(CanDeviceOpen(0, ""), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanTransmit(0, out, 1), ERR_DRV_NOT_INIT);
}

TEST_F(LegacyTest, SpeedModesAndFifoCommands)
{
    SimAdapter &sim = Init();
    // Before the open the command has no main thread to go to.
    EXPECT_EQ(CanSetMode(0, OP_CAN_START, 0), 0);
    EXPECT_EQ(sim.Channel(), SimChannel::Closed);
    EXPECT_EQ(CanSetMode(0, 6, 0), ERR_PARAM);
    EXPECT_EQ(CanSetMode(0x00100000, 1, 0), ERR_DRV_NOT_INIT);

    EXPECT_EQ(CanSetSpeed(0, 500), 0);
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START_LOM, 0), 0);
    EXPECT_EQ(sim.Channel(), SimChannel::ListenOnly);
    EXPECT_EQ(sim.BitRate(), "S6");
    // A user timing word counts only while CanSpeed1 is 0.
    EXPECT_EQ(CanSetSpeed(0, 0), 0);
    EXPECT_EQ(CanSetSpeedUser(0, 0x1C03), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_RESET, 0), 0);
    EXPECT_EQ(sim.BitRate(), "s1C03");
    EXPECT_EQ(sim.Channel(), SimChannel::Open);
    ASSERT_EQ(CanSetMode(0, OP_CAN_STOP, 0), 0);
    EXPECT_EQ(sim.Channel(), SimChannel::Closed);
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_OPEN);

    // Mode 0 leaves the bus alone and clears both FIFOs.
    CanMsg f = StdFrame(0x10, {1});
    ASSERT_EQ(CanTransmit(0, &f, 1), 1);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, 0), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_STOP, 0), 0);
    sim.ClearLines();
    ASSERT_EQ(CanTransmit(0, &f, 1), 1);
    ASSERT_EQ(CanTransmitGetCount(0), 1);
    ASSERT_EQ(CanSetMode(0, OP_CAN_NO_CHANGE, CAN_CMD_RXD_FIFOS_CLEAR | CAN_CMD_TXD_FIFOS_CLEAR), 0);
    EXPECT_EQ(CanTransmitGetCount(0), 0);
    EXPECT_EQ(sim.Channel(), SimChannel::Closed);
    EXPECT_EQ(StatusOf(0).DrvStatus, CAN_DRV_CAN_OPEN);
    // An option string reaches the device's variables as well.
    EXPECT_EQ(CanSetOptions("CanSpeed1=250"), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, 0), 0);
    EXPECT_EQ(sim.BitRate(), "S5");
    EXPECT_EQ(CanTransmitSet(0, 1, 100), 0);
}

TEST_F(LegacyTest, FiltersConsumeOrPassFrames)
{
    SimAdapter &sim = Init();
    OpenAndStart(0, sim);
    const uint32_t consume = INDEX_FILTER | 1;
    const uint32_t pass = INDEX_FILTER | 2;
    CanFilter only100{0x7FF, 0x100, FILTER_ENABLE | FILTER_MODE_MASK, 0, 0};
    CanFilter range200{0x2FF, 0x200, FILTER_ENABLE | FILTER_MODE_RANGE | FILTER_PASS, 0, 0};
    ASSERT_EQ(CanSetFilter(consume, &only100), 0);
    ASSERT_EQ(CanSetFilter(pass, &range200), 0);
    CanMsg one{};
    EXPECT_EQ(CanReceive(consume, &one, 1), ERR_BUFFER_READ);  // never matched
    EXPECT_EQ(CanReceiveGetCount(consume), 0);                  // hidden as 0

    sim.Inject(FrameLine(0x100, {1}));
    sim.Inject(FrameLine(0x100, {2}));
    sim.Inject(FrameLine(0x100, {3}));
    sim.Inject(FrameLine(0x250, {4}));
    sim.Inject(FrameLine(0x300, {5}));
    // The pass-through match and the unmatched frame reach the FIFO; the
    // consumed ones do not.
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return CanReceiveGetCount(consume) == 3; }));
    EXPECT_EQ(CanReceiveGetCount(pass), 1);
    CanMsg in[4] = {};
    ASSERT_EQ(CanReceive(0, in, 4), 2);
    EXPECT_EQ(in[0].Id, 0x250u);
    EXPECT_EQ(in[1].Id, 0x300u);
    // A filter answers its match count and writes only the last match.
    CanMsg last[2] = {};
    last[1].Id = 0xBAD;
    EXPECT_EQ(CanReceive(consume, last, 2), 3);
    EXPECT_EQ(last[0].Id, 0x100u);
    EXPECT_EQ(last[0].Data[0], 3);
    EXPECT_EQ(last[1].Id, 0xBADu);
    EXPECT_EQ(CanReceiveGetCount(consume), 0);
    CanReceiveClear(pass);
    EXPECT_EQ(CanReceiveGetCount(pass), 0);
}

TEST_F(LegacyTest, StatusWithoutDeviceAndCountsOfMissingObjects)
{
    Init();
    CanDeviceStatus st{};
    EXPECT_EQ(CanGetDeviceStatus(0x00300000, &st), 0);
    EXPECT_EQ(st.DrvStatus, CAN_DRV_NOT_INIT);
    EXPECT_EQ(st.CanStatus, CAN_STATUS_UNBEKANNT);
    EXPECT_EQ(st.FifoStatus, CAN_FIFO_STATUS_UNBEKANNT);
    EXPECT_EQ(CanTransmitGetCount(0x00300000), 0);
    EXPECT_EQ(CanReceiveGetCount(0x00000005), 0);  // SubIndex not 0: no list
    CanMsg f = StdFrame(1, {});
    EXPECT_EQ(CanTransmit(0x00300000, &f, 1), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanTransmit(0, &f, 0), 0);
    EXPECT_EQ(CanSetOptions("CanSpeed1=500"), 0);
    EXPECT_EQ(CanExSetOptions(0x00300000, "CanSpeed1=500"), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanDrvHwInfo(0), nullptr);
    EXPECT_EQ(CanEventStatus(), 1);
}

TEST_F(LegacyTest, FullTransmitFifoRefusesTheCall)
{
    Init("CanTxDFifoSize=4");
    CanMsg frames[6] = {};
    EXPECT_EQ(CanTransmit(0, frames, 6), 4);  // partly full: takes what fits
    EXPECT_EQ(CanTransmit(0, frames, 1), -1);
    CanTransmitClear(0);
    EXPECT_EQ(CanTransmitGetCount(0), 0);
}

TEST_F(LegacyTest, NoCallbacksUntilEnabledThenOnePerBatchWithoutBuffer)
{
    SimAdapter &sim = Init();
    CanSetRxEventCallback(RecordRx);
    OpenAndStart(0, sim);
    sim.Inject(FrameLine(0x10, {1}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 1; }));
    // Not enabled: the frame raised no event that could be delivered later.
    EXPECT_EQ(Recorded().RxCount(), 0u);
    EXPECT_EQ(CanEventStatus(), 1);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    sim.Inject(FrameLine(0x11, {2}));
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxCount() >= 1; }));
    for (const auto &call : Recorded().RxSnapshot()) {
        EXPECT_EQ(call.Index, 0u);
        EXPECT_FALSE(call.WithFrames);
        EXPECT_EQ(call.Count, 0);
    }
    // Without a driver buffer the frames stay for CanReceive.
    EXPECT_EQ(CanReceiveGetCount(0), 2);
}

// A repeated initialisation reuses the call thread: the events the
// application enabled stay enabled, the new device's frames reach the
// receive callback without a further CanSetEvents, and the first device
// keeps its receive and status callbacks.
TEST_F(LegacyTest, RepeatedInitKeepsTheEnabledEventsAndTheFirstDevicesCallbacks)
{
    SimAdapter &first = Init("CanRxDMode=1");
    CanSetRxEventCallback(RecordRx);
    CanSetStatusEventCallback(RecordStatus);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS), 0);
    OpenAndStart(0, first);
    SimAdapter &second = StartSim();
    ASSERT_EQ(CanInitDriver(SimOptionsFor(second).c_str()), 0);
    const uint32_t index = CAN_INDEX_OF_SLOT(1);
    OpenAndStart(index, second);
    auto framesOf = [](uint32_t from) {
        size_t n = 0;
        for (const auto &call : Recorded().RxSnapshot())
            n += call.Index == from ? 1 : 0;
        return n;
    };
    second.Inject(FrameLine(0x12, {3}));
    ASSERT_TRUE(WaitUntil([&] { return framesOf(index) >= 1; }));
    first.Inject(FrameLine(0x13, {4}));
    ASSERT_TRUE(WaitUntil([&] { return framesOf(0) >= 1; }));
    for (const auto &call : Recorded().RxSnapshot())
        if (call.Index == 0) {
            ASSERT_EQ(call.Count, 1);
            EXPECT_EQ(call.Frames[0].Id, 0x13u);
        }
    // The first device's stop reaches the status callback too.
    Recorded().Clear();
    EXPECT_EQ(CanSetMode(0, OP_CAN_STOP, CAN_CMD_NONE), 0);
    ASSERT_TRUE(WaitUntil([] {
        for (const auto &call : Recorded().StatusSnapshot())
            if (call.Index == 0 && call.Value.DrvStatus == CAN_DRV_CAN_OPEN)
                return true;
        return false;
    }));
}

TEST_F(LegacyTest, BufferedCallbacksDeliverABurstCompletely)
{
    // More frames than the receive buffer holds arrive at once: every one
    // reaches the callback, in order, without a further frame to wake it.
    ExpectBurstThroughCallbacks("CanRxDMode=1;CanRxDBufferSize=50", 333, 50);
}

TEST_F(LegacyTest, WholeBatchesLeftOverFollowWithoutAFurtherSleep)
{
    // The minimum sleep gathers frames into a batch; a backlog of whole
    // batches needs no gathering. Were each batch to wait a sleep of its
    // own, a stream faster than one batch per sleep would fill the FIFO:
    // here the 10 batches would take 40 s.
    ExpectBurstThroughCallbacks("CanRxDMode=1;CanRxDBufferSize=10;MinEventSleepTime=4000", 100, 10);
}

TEST_F(LegacyTest, StatusCallbacksFollowTheDevice)
{
    SimAdapter &sim = Init();
    CanSetStatusEventCallback(RecordStatus);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_STATUS), 0);
    OpenAndStart(0, sim);
    ASSERT_TRUE(WaitUntil([] {
        auto calls = Recorded().StatusSnapshot();
        return !calls.empty() && calls.back().Value.DrvStatus == CAN_DRV_CAN_RUN;
    }));
    for (const auto &call : Recorded().StatusSnapshot())
        EXPECT_EQ(call.Index, 0u);
    // A callback already signalled for the start may still be on its way:
    // the count must stand still before the events are turned off.
    size_t seen = SIZE_MAX;
    ASSERT_TRUE(WaitUntil([&seen] {
        size_t now = Recorded().StatusSnapshot().size();
        bool still = now == seen;
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return still;
    }));
    // Disabled again: the close goes unreported.
    EXPECT_EQ(CanSetEvents(CAN_EVENT_STATUS_OFF), 0);
    size_t before = Recorded().StatusSnapshot().size();
    EXPECT_EQ(CanDeviceClose(0), 0);
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    ASSERT_EQ(CanDeviceOpen(0, ""), 0);
    ASSERT_EQ(CanSetMode(0, OP_CAN_START, 0), 0);
    sim.Inject(FrameLine(0x1, {}));
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxCount() >= 1; }));
    EXPECT_EQ(Recorded().StatusSnapshot().size(), before);
}

TEST_F(LegacyTest, FilterCallbacksCarryTheFilterIndex)
{
    // The thread's first sleep spans the open, so both filters are ready
    // before it looks: it must come back for the second on its own.
    SimAdapter &sim = Init("MinEventSleepTime=1000");
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_FILTER), 0);
    CanFilter f1{0x7FF, 0x100, FILTER_ENABLE, 0, 0};
    CanFilter f2{0x7FF, 0x200, FILTER_ENABLE, 0, 0};
    ASSERT_EQ(CanSetFilter(INDEX_FILTER | 1, &f1), 0);
    ASSERT_EQ(CanSetFilter(INDEX_FILTER | 2, &f2), 0);
    OpenAndStart(0, sim);
    // Both filters become ready before the thread wakes: both are served.
    sim.SendBytes(FrameLine(0x100, {1}) + "\r" + FrameLine(0x200, {2}) + "\r");
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxCount() >= 2; }));
    auto calls = Recorded().RxSnapshot();
    std::vector<uint32_t> indexes;
    for (const auto &call : calls) {
        ASSERT_EQ(call.Count, 1);
        ASSERT_EQ(call.Frames.size(), 1u);
        EXPECT_EQ(call.Frames[0].Id, call.Index == (INDEX_FILTER | 1) ? 0x100u : 0x200u);
        indexes.push_back(call.Index);
    }
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), INDEX_FILTER | 1), indexes.end());
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), INDEX_FILTER | 2), indexes.end());
    // Receive callbacks were not enabled: the FIFO frames are not announced.
    for (const auto &call : calls)
        EXPECT_NE(call.Index, 0u);
}

TEST_F(LegacyTest, SetEventsZeroDropsPendingEvents)
{
    // The thread's first sleep (3 s) spans the whole set-up: the frame's bit
    // is pending, in hand, until CanSetEvents(0) drops it.
    SimAdapter &sim = Init("MinEventSleepTime=3000");
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX | CAN_EVENT_PNP_OFF | CAN_EVENT_PNP), 0);
    OpenAndStart(0, sim);
    sim.Inject(FrameLine(0x10, {1}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 1; }));
    EXPECT_EQ(CanEventStatus(), 0);
    EXPECT_EQ(CanSetEvents(0), 0);
    EXPECT_EQ(CanEventStatus(), 1);
    EXPECT_EQ(Recorded().RxCount(), 0u);
    // Enabled again, a new frame is announced.
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    sim.Inject(FrameLine(0x11, {1}));
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxCount() >= 1; }));
}

TEST_F(LegacyTest, NoCallThreadWhenNotAskedFor)
{
    SimAdapter &sim = Init("CanCallThread=0");
    EXPECT_EQ(CanEventStatus(), 3);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);  // reported -5 in the log only
    CanSetRxEventCallback(RecordRx);
    OpenAndStart(0, sim);
    sim.Inject(FrameLine(0x10, {1}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(0) == 1; }));
    EXPECT_EQ(Recorded().RxCount(), 0u);
}

}  // namespace
