// The extended flow through the public header: several devices on simulated
// adapters, application FIFOs and event objects, bindings, typed variables,
// the device list and the blocks handed to the application.
#include "api/api_fixture.h"

#include <algorithm>

namespace {

constexpr uint32_t kDev0 = 0x00000000;
constexpr uint32_t kDev1 = 0x00100000;
// An application FIFO readable with CanReceive: SubIndex 0, a slot no device uses.
constexpr uint32_t kAppFifo = 0x00F00000;

// Frames' source field: the channel part of the device index they came from.
uint32_t SourceOf(const CanMsg &m)
{
    return (m.Flags & CAN_FLAG_SOURCE_MASK) >> CAN_FLAG_SOURCE_SHIFT;
}

class ExtendedTest : public ApiTest {
protected:
    void Init(const std::string &extra = "")
    {
        ASSERT_EQ(CanExInitDriver(extra.c_str()), 0);
    }

    // Creates a device on a new simulated adapter; returns its index.
    uint32_t CreateDevice(const std::string &extra = "")
    {
        SimAdapter &sim = StartSim();
        std::string text = SimOptionsFor(sim);
        if (!extra.empty())
            text += ";" + extra;
        uint32_t index = 0x12345678;
        EXPECT_EQ(CanExCreateDevice(&index, text.c_str()), 0);
        return index;
    }

    SimAdapter &Sim(size_t n) { return *sims_[n]; }

    // Event objects belong to the application and no call destroys them;
    // the test process keeps them to its end.
    static CanEventObj *NewEvent()
    {
        static auto *kept = new std::vector<CanEventObj *>;
        CanEventObj *ev = CanExCreateEvent();
        EXPECT_NE(ev, nullptr);
        kept->push_back(ev);
        return ev;
    }
};

TEST_F(ExtendedTest, DevicesGetSlotsAndTheirFifos)
{
    Init();
    EXPECT_EQ(CanDeviceOpen(kDev0, ""), ERR_DRV_NOT_INIT);  // no device yet
    uint32_t a = CreateDevice();
    uint32_t b = CreateDevice("CanRxDFifoSize=100");
    EXPECT_EQ(a, kDev0);
    EXPECT_EQ(b, kDev1);
    // Transmit FIFO of the driver's default size; receive FIFO only where asked.
    std::vector<CanMsg> many(2049);
    EXPECT_EQ(CanTransmit(a, many.data(), 2049), 2048);
    CanMsg in{};
    EXPECT_EQ(CanReceive(a, &in, 1), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanReceive(b, &in, 1), 0);
    uint32_t size = 0;
    EXPECT_EQ(CanExGetAsULong(a, "CanTxDFifoSize", &size), 0);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(CanExGetAsULong(b, "CanRxDFifoSize", &size), 0);
    EXPECT_EQ(size, 100u);

    // A destroyed device's slot and FIFOs go; the next creation reuses the slot.
    uint32_t gone = a;
    EXPECT_EQ(CanExDestroyDevice(&gone), 0);
    EXPECT_EQ(gone, CAN_INDEX_INVALID);
    EXPECT_EQ(CanTransmitGetCount(a), 0);
    EXPECT_EQ(CanTransmit(a, many.data(), 1), ERR_DRV_NOT_INIT);
    gone = a;
    EXPECT_EQ(CanExDestroyDevice(&gone), ERR_DRV_NOT_INIT);
    EXPECT_EQ(gone, CAN_INDEX_INVALID);
    EXPECT_EQ(CanExDestroyDevice(nullptr), ERR_PARAM);
    EXPECT_EQ(CreateDevice(), kDev0);

    CanDevInfo info{};
    EXPECT_EQ(CanExGetDeviceInfo(b, &info, nullptr, nullptr), 0);
    EXPECT_STREQ(info.Description, "SL CAN Device");
    EXPECT_EQ(CanExGetDeviceInfo(b, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(CanExGetDeviceInfo(0x00500000, &info, nullptr, nullptr), ERR_DRV_NOT_INIT);
}

TEST_F(ExtendedTest, SixteenSlotsThenNoMore)
{
    Init();
    for (uint32_t slot = 0; slot < 16; ++slot) {
        uint32_t index = 0;
        ASSERT_EQ(CanExCreateDevice(&index, "CanTxDFifoSize=1"), 0);
        EXPECT_EQ(index, CAN_INDEX_OF_SLOT(slot));
    }
    uint32_t index = 0;
    EXPECT_EQ(CanExCreateDevice(&index, ""), ERR_NO_RESOURCES);
    EXPECT_EQ(index, CAN_INDEX_INVALID);
    uint32_t gone = CAN_INDEX_OF_SLOT(7);
    ASSERT_EQ(CanExDestroyDevice(&gone), 0);
    ASSERT_EQ(CanExCreateDevice(&index, ""), 0);
    EXPECT_EQ(index, CAN_INDEX_OF_SLOT(7));
}

TEST_F(ExtendedTest, ApplicationFifoCollectsSeveralDevicesAndWakesItsEvent)
{
    Init();
    uint32_t a = CreateDevice();
    uint32_t b = CreateDevice();
    CanEventObj *ev = NewEvent();
    const uint32_t both = (1u << 0) | (1u << 1);  // the channels of slots 0 and 1
    ASSERT_EQ(CanExCreateFifo(kAppFifo, 64, ev, 0x10, both), 0);
    EXPECT_EQ(CanExCreateFifo(kAppFifo, 64, ev, 0x10, both), ERR_NO_RESOURCES);
    EXPECT_EQ(CanExCreateFifo(0x00E00000, 0, ev, 0x10, both), ERR_NO_RESOURCES);
    OpenAndStart(a, Sim(0));
    OpenAndStart(b, Sim(1));

    Sim(0).Inject(FrameLine(0x100, {0xA0}));
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x10u);
    Sim(1).Inject(FrameLine(0x101, {0xB1}));
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x10u);
    CanMsg in[4] = {};
    ASSERT_EQ(CanReceive(kAppFifo, in, 4), 2);
    EXPECT_EQ(in[0].Id, 0x100u);
    EXPECT_EQ(SourceOf(in[0]), 0x00u);
    EXPECT_EQ(in[1].Id, 0x101u);
    EXPECT_EQ(SourceOf(in[1]), 0x10u);
    EXPECT_EQ(CanExWaitForEvent(ev, 10), 0u);  // nothing left pending

    // Device 1 taken out of the FIFO: its frames stop arriving there.
    EXPECT_EQ(CanExBindFifo(kAppFifo, b, 0), 0);
    // A pass-through filter shows when the frame has been routed.
    CanFilter seen{0, 0x102, FILTER_ENABLE | FILTER_MODE_SINGLE | FILTER_PASS, 0, 0};
    ASSERT_EQ(CanSetFilter(INDEX_FILTER | 1, &seen), 0);
    Sim(1).Inject(FrameLine(0x102, {}));
    ASSERT_TRUE(WaitUntil([] { return CanReceiveGetCount(INDEX_FILTER | 1) == 1; }));
    Sim(0).Inject(FrameLine(0x103, {}));
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x10u);
    ASSERT_EQ(CanReceive(kAppFifo, in, 4), 1);
    EXPECT_EQ(in[0].Id, 0x103u);
    // ... and come again once it is added back.
    EXPECT_EQ(CanExBindFifo(kAppFifo, b, 1), 0);
    Sim(1).Inject(FrameLine(0x104, {}));
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x10u);
    ASSERT_EQ(CanReceive(kAppFifo, in, 4), 1);
    EXPECT_EQ(in[0].Id, 0x104u);
    EXPECT_EQ(CanExBindFifo(0x00D00000, b, 1), ERR_INDEX);
}

TEST_F(ExtendedTest, ObjectAndStatusBindings)
{
    Init("CanCallThread=0");
    uint32_t a = CreateDevice("CanRxDFifoSize=16");
    CanEventObj *ev = NewEvent();
    // Status changes of the device set the bound bits.
    EXPECT_EQ(CanExSetObjEvent(a, CAN_SOURCE_STATUS, ev, 0x4), 0);
    EXPECT_EQ(CanExSetObjEvent(0x00700000, CAN_SOURCE_STATUS, ev, 0x4), ERR_DRV_NOT_INIT);
    ASSERT_EQ(CanDeviceOpen(a, ""), 0);
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x4u);
    // The device's receive FIFO and a filter object on the same object.
    EXPECT_EQ(CanExSetObjEvent(a, 0, ev, 0x1), 0);
    CanFilter f{0x7FF, 0x300, FILTER_ENABLE | FILTER_PASS, 0, 0};
    ASSERT_EQ(CanSetFilter(INDEX_FILTER | 7, &f), 0);
    EXPECT_EQ(CanExSetObjEvent(INDEX_FILTER | 7, 0, ev, 0x2), 0);
    EXPECT_EQ(CanExSetObjEvent(INDEX_FILTER | 8, 0, ev, 0x2), ERR_INDEX);
    // Unbound from status: the start raises no status bit any more. A
    // status change the open published after the wait above may have set
    // the bit before the unbinding; that one is taken away first.
    EXPECT_EQ(CanExSetObjEvent(a, CAN_SOURCE_STATUS, nullptr, 0), 0);
    EXPECT_EQ(CanExWaitForEvent(ev, 1) & ~0x4u, 0u);
    ASSERT_EQ(CanSetMode(a, OP_CAN_START, 0), 0);
    Sim(0).Inject(FrameLine(0x300, {1}));
    uint32_t got = 0;
    ASSERT_TRUE(WaitUntil([&] {
        got |= CanExWaitForEvent(ev, 100);
        return got == 0x3u;
    })) << got;
    EXPECT_EQ(CanReceiveGetCount(a), 1);
    EXPECT_EQ(CanReceiveGetCount(INDEX_FILTER | 7), 1);
    // Plug-and-play: bound and unbound without a word from the hardware.
    EXPECT_EQ(CanExSetObjEvent(0, CAN_SOURCE_PNP, ev, 0x8), 0);
    EXPECT_EQ(CanExSetObjEvent(0, CAN_SOURCE_PNP, nullptr, 0), 0);
    // Given no event and with no call thread, the object is unbound.
    EXPECT_EQ(CanExSetObjEvent(a, 0, nullptr, 0), 0);
    Sim(0).Inject(FrameLine(0x301, {1}));
    ASSERT_TRUE(WaitUntil([&] { return CanReceiveGetCount(a) == 2; }));
    EXPECT_EQ(CanExWaitForEvent(ev, 10), 0u);
}

TEST_F(ExtendedTest, TypedVariables)
{
    Init();
    uint32_t a = CreateDevice();
    EXPECT_EQ(CanExSetAsUWord(a, "CanSpeed1", 500), 0);
    uint16_t speed = 0;
    EXPECT_EQ(CanExGetAsUWord(a, "canspeed1", &speed), 0);  // names ignore case
    EXPECT_EQ(speed, 500);
    EXPECT_EQ(CanExSetAsULong(a, "CanSpeed1User", 0x1C03), 0);
    uint32_t user = 0;
    EXPECT_EQ(CanExGetAsULong(a, "CanSpeed1User", &user), 0);
    EXPECT_EQ(user, 0x1C03u);
    EXPECT_EQ(CanExSetAsLong(a, "Port", -7), 0);
    int32_t port = 0;
    EXPECT_EQ(CanExGetAsLong(a, "Port", &port), 0);
    EXPECT_EQ(port, -7);
    EXPECT_EQ(CanExSetAsUByte(a, "NoSuchVariable", 1), ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanExSetAsByte(a, "Snr", 1), ERR_DRV_NOT_INIT);  // a text takes no number
    EXPECT_EQ(CanExSetAsWord(0x00900000, "CanSpeed1", 1), ERR_DRV_NOT_INIT);
    user = 99;
    EXPECT_EQ(CanExGetAsULong(a, "NoSuchVariable", &user), 0);
    EXPECT_EQ(user, 0u);
    EXPECT_EQ(CanExGetAsULong(a, "CanSpeed1", nullptr), ERR_PARAM);
    int8_t b = 5;
    int16_t w = 5;
    uint8_t ub = 5;
    EXPECT_EQ(CanExGetAsByte(a, "Snr", &b), 0);
    EXPECT_EQ(CanExGetAsWord(a, "Snr", &w), 0);
    EXPECT_EQ(CanExGetAsUByte(a, "Snr", &ub), 0);
    EXPECT_EQ(b + w + ub, 0);  // a text reads as number 0

    // Text comes back as a block of the application's, returned with CanExDataFree.
    EXPECT_EQ(CanExSetAsString(a, "Snr", "A1B2"), 0);
    char *text = nullptr;
    ASSERT_EQ(CanExGetAsString(a, "Snr", &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "A1B2");
    char *name = nullptr;
    ASSERT_EQ(CanExGetAsString(a, "DeviceName", &name), 0);
    EXPECT_EQ(std::string(name), Sim(0).TtyPath());
    void *block = text;
    EXPECT_EQ(CanExDataFree(&block), 0);
    EXPECT_EQ(block, nullptr);
    block = text;  // already returned
    EXPECT_EQ(CanExDataFree(&block), ERR_USER_MEM_NOT_FOUND);
    EXPECT_EQ(block, text);
    // Everything still handed out goes at once.
    char *missing = reinterpret_cast<char *>(1);
    EXPECT_EQ(CanExGetAsString(a, "NoSuchVariable", &missing), 0);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(CanExDataFree(nullptr), 0);
    block = name;
    EXPECT_EQ(CanExDataFree(&block), ERR_USER_MEM_NOT_FOUND);
}

TEST_F(ExtendedTest, DeviceListAndCountWithoutAdapters)
{
    Init();
    // Serial-line adapters are not in the USB device list.
    CreateDevice();
    EXPECT_EQ(CanExGetDeviceCount(0), 0);
    EXPECT_EQ(CanExGetDeviceCount(1), 0);
    CanDevListEntry *list = reinterpret_cast<CanDevListEntry *>(1);
    EXPECT_EQ(CanExGetDeviceList(&list, 0), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(CanExGetDeviceList(nullptr, 0), ERR_PARAM);
}

// A malformed list of extra USB ids is an unusable option value: dropped
// and logged, never a failed initialisation of a driver that is up.
TEST_F(ExtendedTest, MalformedUsbIdsAreLoggedAndDropped)
{
    for (const char *ids : {"12345:1", "1234", "1234:5678,", "0000:1234"}) {
        SCOPED_TRACE(ids);
        Init(LogOptions(LOG_ERROR) + ";UsbIds=" + ids);
        EXPECT_EQ(CanExGetDeviceCount(0), 0);
        CanDownDriver();
        std::vector<std::string> lines = LogLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("FEHLER: UsbIds", 0) == 0;
        }));
    }
}

TEST_F(ExtendedTest, ShutdownReportsAndFreesUnreturnedBlocks)
{
    Init(LogOptions(LOG_API | LOG_ERROR));
    uint32_t a = CreateDevice();
    char *kept = nullptr;
    char *returned = nullptr;
    ASSERT_EQ(CanExGetAsString(a, "Snr", &kept), 0);
    ASSERT_EQ(CanExGetAsString(a, "DeviceName", &returned), 0);
    void *block = returned;
    ASSERT_EQ(CanExDataFree(&block), 0);
    CanDownDriver();
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> reports;
    for (const std::string &line : lines)
        if (line.rfind("FEHLER [CanDownDriver]", 0) == 0)
            reports.push_back(line);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "FEHLER [CanDownDriver]: User-Speicher nicht freigegeben (Call:CanExGetAsString Adr:" +
                              HexAddr(kept) + ")");
}

class ExtendedCallbackTest : public ExtendedTest {};

TEST_F(ExtendedCallbackTest, StatusCallbacksNameTheSlot)
{
    Init();
    CreateDevice();
    uint32_t b = CreateDevice();
    CanSetStatusEventCallback(RecordStatus);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_STATUS), 0);
    ASSERT_EQ(CanDeviceOpen(b, ""), 0);
    ASSERT_EQ(CanSetMode(b, OP_CAN_START, 0), 0);
    ASSERT_TRUE(WaitUntil([&] {
        auto calls = Recorded().StatusSnapshot();
        return !calls.empty() && calls.back().Value.DrvStatus == CAN_DRV_CAN_RUN;
    }));
    for (const auto &call : Recorded().StatusSnapshot())
        EXPECT_EQ(call.Index, b);
}

TEST_F(ExtendedCallbackTest, SharedBufferServesEveryReadyFifo)
{
    // The first sleep spans the set-up: all FIFOs are ready before the
    // thread looks, and each must be served without a further frame.
    Init("CanRxDMode=1;CanRxDBufferSize=10;MinEventSleepTime=500");
    uint32_t a = CreateDevice();
    uint32_t b = CreateDevice();
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    // Bound to the call thread by default.
    ASSERT_EQ(CanExCreateFifo(0x00E00000, 100, nullptr, 0, 1u << 0), 0);
    ASSERT_EQ(CanExCreateFifo(0x00F00000, 100, nullptr, 0, 1u << 1), 0);
    OpenAndStart(a, Sim(0));
    OpenAndStart(b, Sim(1));
    Sim(0).StartTraffic(0, 25);
    Sim(1).StartTraffic(0, 25);
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxFrames().size() == 50; }, std::chrono::seconds(30)))
        << Recorded().RxFrames().size();
    size_t perFifo[2] = {0, 0};
    for (const auto &call : Recorded().RxSnapshot()) {
        ASSERT_TRUE(call.Index == 0x00E00000 || call.Index == 0x00F00000) << call.Index;
        EXPECT_LE(call.Count, 10);
        perFifo[call.Index == 0x00F00000] += call.Frames.size();
    }
    EXPECT_EQ(perFifo[0], 25u);
    EXPECT_EQ(perFifo[1], 25u);
}

TEST_F(ExtendedCallbackTest, FifosBoundToTheApplicationAreLeftToIt)
{
    Init("CanRxDMode=1");
    uint32_t a = CreateDevice("CanRxDFifoSize=50");
    CanEventObj *ev = NewEvent();
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    ASSERT_EQ(CanExCreateFifo(kAppFifo, 50, ev, 0x1, 1u << 0), 0);
    OpenAndStart(a, Sim(0));
    Sim(0).Inject(FrameLine(0x123, {1}));
    // The device's own FIFO goes to the callback; the application's stays.
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxFrames().size() == 1; }));
    EXPECT_EQ(Recorded().RxSnapshot()[0].Index, a);
    EXPECT_EQ(CanExWaitForEvent(ev, 10000), 0x1u);
    CanMsg in{};
    EXPECT_EQ(CanReceive(kAppFifo, &in, 1), 1);
    EXPECT_EQ(in.Id, 0x123u);
}

}  // namespace
