// Lifetimes across threads and callbacks: a failed initialisation leaves the
// running driver alone, a device's buffers outlive the callbacks that read
// them, and calls racing a shutdown, another initialisation or a destroy
// answer with an error instead of touching freed memory. Run under ASan and
// TSan, where a use after free or a race shows as a report.
#include "api/api_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

namespace {

constexpr int32_t kDrvNotInit = ERR_DRV_NOT_INIT;

class LifetimeTest : public ApiTest {};

// ---- A failed initialisation leaves what runs running

TEST_F(LifetimeTest, FailedRepeatInitKeepsCallbacksComing)
{
    SimAdapter &sim = InitLegacy();
    // Every other slot taken: the next initialisation cannot create its device.
    for (int slot = 1; slot < 16; ++slot) {
        uint32_t index = CAN_INDEX_INVALID;
        ASSERT_EQ(CanExCreateDevice(&index, ""), 0);
    }
    CanSetRxEventCallback(RecordRx);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    OpenAndStart(0, sim);
    sim.Inject(FrameLine(0x100, {1}));
    ASSERT_TRUE(WaitUntil([] { return Recorded().RxCount() > 0; }));

    ASSERT_EQ(CanInitDriver(""), ERR_NO_RESOURCES);
    Recorded().Clear();
    sim.Inject(FrameLine(0x101, {2}));
    EXPECT_TRUE(WaitUntil([] { return Recorded().RxCount() > 0; })) << "callbacks stopped";
    EXPECT_NE(CanEventStatus(), 3);
}

// ---- A destroyed device's FIFOs go with it

TEST_F(LifetimeTest, LegacyDeviceTakesItsFifosAlongWhenDestroyed)
{
    ASSERT_EQ(CanInitDriver("CanCallThread=0;ComDrvType=0"), 0);
    uint32_t index = 0;
    ASSERT_EQ(CanExDestroyDevice(&index), 0);
    EXPECT_EQ(CanReceiveGetCount(0), 0);
    EXPECT_EQ(CanReceive(0, nullptr, 0), kDrvNotInit) << "the receive FIFO outlived its device";
    ASSERT_EQ(CanExCreateDevice(&index, "CanRxDFifoSize=4"), 0);
    ASSERT_EQ(index, 0u);
    uint32_t size = 0;
    EXPECT_EQ(CanExGetAsULong(index, "CanRxDFifoSize", &size), 0);
    EXPECT_EQ(size, 4u);
}

// ---- A device's receive buffer outlives the callback that reads it

std::atomic<uint32_t> gDestroyIndex{CAN_INDEX_INVALID};
std::atomic<bool> gInCallback{false};
std::atomic<bool> gDestroyed{false};
std::atomic<int32_t> gDestroyResult{1};
std::atomic<uint32_t> gSum{0};

// Reads every frame handed over, so a freed buffer shows under ASan.
void ReadAll(const CanMsg *msgs, int32_t count)
{
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum += msgs[i].Id + msgs[i].Data[0];
    gSum.fetch_add(sum);
}

void ZEP_CALL DestroyThenRead(uint32_t, CanMsg *msgs, int32_t count)
{
    uint32_t index = gDestroyIndex.exchange(CAN_INDEX_INVALID);
    if (index != CAN_INDEX_INVALID)
        gDestroyResult.store(CanExDestroyDevice(&index));
    ReadAll(msgs, count);
    gDestroyed.store(true);
}

void ZEP_CALL ReadAfterOtherThreadDestroyed(uint32_t, CanMsg *msgs, int32_t count)
{
    if (!gInCallback.exchange(true))
        WaitUntil([] { return gDestroyed.load(); });
    ReadAll(msgs, count);
}

struct BufferCase {
    const char *Name;
    CanRxEventCallback Callback;
    bool OtherThread;  // the destroy comes from a thread of the application
};

class BufferLifetimeTest : public LifetimeTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferLifetimeTest, DestroyWhileTheCallbackReadsTheDeviceBuffer)
{
    gInCallback = false;
    gDestroyed = false;
    gDestroyResult = 1;
    SimAdapter &sim = InitLegacy("CanRxDMode=1;CanRxDBufferSize=50");
    gDestroyIndex = GetParam().OtherThread ? CAN_INDEX_INVALID : 0;
    CanSetRxEventCallback(GetParam().Callback);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    OpenAndStart(0, sim);
    for (uint32_t id = 0; id < 40; ++id)
        sim.Inject(FrameLine(id, {uint8_t(id)}));

    if (GetParam().OtherThread) {
        ASSERT_TRUE(WaitUntil([] { return gInCallback.load(); }));
        uint32_t index = 0;
        EXPECT_EQ(CanExDestroyDevice(&index), 0);
        gDestroyed = true;
    } else {
        ASSERT_TRUE(WaitUntil([] { return gDestroyed.load(); }));
        EXPECT_EQ(gDestroyResult.load(), 0);
    }
    EXPECT_EQ(CanDeviceOpen(0, ""), kDrvNotInit);
    uint32_t again = 0;
    EXPECT_EQ(CanExDestroyDevice(&again), kDrvNotInit);
}

INSTANTIATE_TEST_SUITE_P(Destroys, BufferLifetimeTest,
                         ::testing::Values(BufferCase{"FromTheCallback", DestroyThenRead, false},
                                           BufferCase{"FromAnotherThread", ReadAfterOtherThreadDestroyed, true}),
                         [](const auto &info) { return std::string(info.param.Name); });

// ---- Lifecycle calls from inside a callback

std::atomic<int> gLifecycleStep{0};

void ZEP_CALL DownFromCallback(uint32_t, CanMsg *msgs, int32_t count)
{
    if (gLifecycleStep.exchange(1) != 0)
        return;
    CanDownDriver();
    ReadAll(msgs, count);  // the shared buffer stays until the callback returns
    gLifecycleStep = 2;
}

void ZEP_CALL RestartFromCallback(uint32_t, CanMsg *msgs, int32_t count)
{
    if (gLifecycleStep.exchange(1) != 0)
        return;
    CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=8");
    ReadAll(msgs, count);
    gLifecycleStep = 2;
}

struct LifecycleCase {
    const char *Name;
    CanRxEventCallback Callback;
    bool DriverUp;  // afterwards
};

class CallbackLifecycleTest : public LifetimeTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(CallbackLifecycleTest, RunsWithoutWaitingForItsOwnThread)
{
    gLifecycleStep = 0;
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=16;CanRxDFifoSize=64"), 0);
    uint32_t index = CAN_INDEX_INVALID;
    ASSERT_EQ(CanExCreateDevice(&index, SimOptionsFor(sim).c_str()), 0);
    CanSetRxEventCallback(GetParam().Callback);
    EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    OpenAndStart(index, sim);
    for (uint32_t id = 0; id < 10; ++id)
        sim.Inject(FrameLine(id, {uint8_t(id)}));
    ASSERT_TRUE(WaitUntil([] { return gLifecycleStep.load() == 2; }));
    if (GetParam().DriverUp) {
        EXPECT_EQ(CanEventStatus() == 3, false);
        EXPECT_EQ(CanSetEvents(CAN_EVENT_RX), 0);
    } else {
        EXPECT_EQ(CanEventStatus(), 3);
        EXPECT_EQ(CanDeviceOpen(index, ""), kDrvNotInit);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackLifecycleTest,
                         ::testing::Values(LifecycleCase{"Down", DownFromCallback, false},
                                           LifecycleCase{"Reinit", RestartFromCallback, true}),
                         [](const auto &info) { return std::string(info.param.Name); });

// ---- Calls racing a shutdown, an initialisation or a destroy

// Results a call may give when it loses a race with a lifecycle call or a
// destroy: success, "not initialised", or a command that found no main loop.
bool RaceResult(int32_t r)
{
    return r >= 0 || r == kDrvNotInit || r == ERR_MAIN_THREAD_BUSY || r == ERR_SYSCALL || r == ERR_INDEX;
}

// Runs body on `threads` threads until `rounds` of lifecycle work are done.
template <typename Body, typename Lifecycle>
void Race(int threads, int rounds, Body body, Lifecycle lifecycle)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (!stop.load())
                if (!body(t))
                    bad.fetch_add(1);
        });
    for (int i = 0; i < rounds; ++i)
        lifecycle(i);
    stop = true;
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(LifetimeTest, VariableReadsRacingShutdownAndInit)
{
    Race(
        2, 60,
        [](int) {
            char *text = nullptr;
            int32_t r = CanExGetAsString(0, "CanSpeed1", &text);
            if (text != nullptr)
                CanExDataFree(reinterpret_cast<void **>(&text));
            uint32_t value = 0;
            int32_t s = CanExGetAsULong(0, "CanRxDFifoSize", &value);
            return RaceResult(r) && RaceResult(s);
        },
        [](int) {
            uint32_t index = CAN_INDEX_INVALID;
            CanExInitDriver("");
            CanExCreateDevice(&index, "");
            CanDownDriver();
        });
}

TEST_F(LifetimeTest, TwoThreadsInitialisingAndShuttingDown)
{
    Race(
        1, 50,
        [](int) {
            CanInitDriver("CanRxDMode=1;CanRxDBufferSize=4");
            CanDownDriver();
            return true;
        },
        [](int i) {
            if (i % 2 == 0)
                CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=8");
            else
                CanDownDriver();
        });
}

TEST_F(LifetimeTest, ModeCommandsRacingShutdown)
{
    SimAdapter &sim = StartSim();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(CanExInitDriver(""), 0);
        uint32_t index = CAN_INDEX_INVALID;
        ASSERT_EQ(CanExCreateDevice(&index, SimOptionsFor(sim).c_str()), 0);
        ASSERT_TRUE(WaitUntil([&] { return CanDeviceOpen(index, "") == 0; }));
        std::atomic<bool> started{false};
        Race(
            2, 1,
            [&](int t) {
                int32_t r = CanSetMode(index, t == 0 ? OP_CAN_START : OP_CAN_STOP, CAN_CMD_NONE);
                CanMsg m = StdFrame(0x10, {1});
                int32_t s = CanTransmit(index, &m, 1);
                started = true;
                return RaceResult(r) && RaceResult(s);
            },
            [&](int) {
                WaitUntil([&] { return started.load(); });
                CanDownDriver();
            });
        EXPECT_EQ(CanSetMode(index, OP_CAN_START, CAN_CMD_NONE), kDrvNotInit);
    }
}

TEST_F(LifetimeTest, DeviceCallsRacingDestroy)
{
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanExInitDriver("CanRxDFifoSize=32"), 0);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        uint32_t index = CAN_INDEX_INVALID;
        ASSERT_EQ(CanExCreateDevice(&index, SimOptionsFor(sim).c_str()), 0);
        std::atomic<int> calls{0};
        Race(
            3, 1,
            [&](int t) {
                int32_t r = 0;
                switch (t) {
                case 0:
                    r = CanDeviceOpen(index, "");
                    r = r == ERR_NO_HARDWARE ? 0 : r;
                    break;
                case 1:
                    r = CanSetMode(index, OP_CAN_START, CAN_CMD_NONE);
                    break;
                default: {
                    char *text = nullptr;
                    r = CanExGetAsString(index, "DeviceName", &text);
                    CanExDataFree(reinterpret_cast<void **>(&text));
                    r = r == 0 ? CanExSetAsULong(index, "CanSpeed1", 250) : r;
                }
                }
                calls.fetch_add(1);
                return RaceResult(r);
            },
            [&](int) {
                WaitUntil([&] { return calls.load() > 3; });
                uint32_t gone = index;
                EXPECT_EQ(CanExDestroyDevice(&gone), 0);
            });
        EXPECT_EQ(CanDeviceOpen(index, ""), kDrvNotInit);
    }
}

// ---- The hardware information text

// CanDrvHwInfo hands out nothing that lives in a device: a text there would
// change with the next open and be freed under a caller on another thread
// by a destroy. What the adapter tells of itself is in its variables.
TEST_F(LifetimeTest, HardwareInfoNeverPointsIntoADevice)
{
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanExInitDriver(""), 0);
    auto text = [](uint32_t index, const char *name) {
        char *value = nullptr;
        std::string out = CanExGetAsString(index, name, &value) == 0 && value != nullptr ? value : "?";
        CanExDataFree(reinterpret_cast<void **>(&value));
        return out;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> texts{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // A text is read at once, as a caller would: freed under it,
            // it is a report of the address sanitizer.
            const char *info = CanDrvHwInfo(0);
            if (info != nullptr && std::strlen(info) < 4096)
                texts.fetch_add(1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        uint32_t index = CAN_INDEX_INVALID;
        ASSERT_EQ(CanExCreateDevice(&index, SimOptionsFor(sim).c_str()), 0);
        ASSERT_EQ(index, 0u);
        EXPECT_EQ(CanDrvHwInfo(index), nullptr);
        ASSERT_EQ(CanDeviceOpen(index, ""), 0);
        EXPECT_EQ(CanDrvHwInfo(index), nullptr);
        EXPECT_EQ(text(index, "AdapterVersion"), "1011");
        EXPECT_EQ(text(index, "AdapterSerial"), "SIM1");
        ASSERT_EQ(CanExDestroyDevice(&index), 0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(texts.load(), 0);
}

// ---- Mode commands racing a re-open of the same device

// One thread starts the bus again and again while another opens the same
// device again and again (which closes it first), with the adapter sending
// frames meanwhile. Calls on one device from several threads are allowed:
// neither may wait for a command that no main loop will run - not until
// ExecuteCommandTimeout, and with no limit (0) not for good. A command that
// a close overtook answers -27 at once.
//
// ZEP_RACE_MS sets how long the threads race (default 1500 ms).
struct ReopenRace {
    const char *name;
    uint32_t timeoutMs;  // ExecuteCommandTimeout; 0 waits without limit
};

class ModeAndReopenRace : public LifetimeTest, public ::testing::WithParamInterface<ReopenRace> {};

int RaceMs()
{
    const char *env = std::getenv("ZEP_RACE_MS");
    int ms = env != nullptr ? std::atoi(env) : 0;
    return ms > 0 ? ms : 1500;
}

TEST_P(ModeAndReopenRace, NoCallWaitsForACommandNoLoopRuns)
{
    const uint32_t timeout = GetParam().timeoutMs;
    SimAdapter &sim = StartSim();
    ASSERT_EQ(CanExInitDriver("CanRxDFifoSize=64"), 0);
    uint32_t index = CAN_INDEX_INVALID;
    const std::string options = SimOptionsFor(sim) + ";ExecuteCommandTimeout=" + std::to_string(timeout);
    ASSERT_EQ(CanExCreateDevice(&index, options.c_str()), 0);
    ASSERT_EQ(CanDeviceOpen(index, ""), 0);
    sim.StartTraffic(1000);

    struct Side {
        std::atomic<int> calls{0};
        std::atomic<int> ok{0};
        std::atomic<int> unexpected{0};
        std::atomic<int64_t> longestMs{0};
        std::atomic<bool> done{false};
        std::atomic<int32_t> lastUnexpected{0};
    };
    Side mode, open;
    std::atomic<bool> stop{false};
    auto run = [&](Side &side, auto call, const std::vector<int32_t> &allowed) {
        while (!stop.load()) {
            auto start = std::chrono::steady_clock::now();
            int32_t r = call();
            int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count();
            int64_t longest = side.longestMs.load();
            while (ms > longest && !side.longestMs.compare_exchange_weak(longest, ms)) {
            }
            side.calls.fetch_add(1);
            side.ok.fetch_add(r == 0 ? 1 : 0);
            if (std::find(allowed.begin(), allowed.end(), r) == allowed.end()) {
                side.unexpected.fetch_add(1);
                side.lastUnexpected = r;
            }
        }
        side.done = true;
    };
    // A start whose lines a close cut off fails (-1); one the close overtook
    // before its loop ran it finds no loop (-27).
    std::thread starter(run, std::ref(mode), [&] { return CanSetMode(index, OP_CAN_START, CAN_CMD_NONE); },
                        std::vector<int32_t>{0, -1, ERR_MAIN_THREAD_BUSY});
    std::thread opener(run, std::ref(open), [&] { return CanDeviceOpen(index, ""); },
                       std::vector<int32_t>{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(RaceMs()));
    stop = true;
    if (!WaitUntil([&] { return mode.done.load() && open.done.load(); }, std::chrono::seconds(120))) {
        // The two threads wait for each other: nothing can end them.
        std::fprintf(stderr, "mode command and open of the same device are blocked for good\n");
        std::abort();
    }
    starter.join();
    opener.join();
    std::printf("%d starts (%d ok, longest %lld ms), %d opens (%d ok, longest %lld ms)\n", mode.calls.load(),
                mode.ok.load(), static_cast<long long>(mode.longestMs.load()), open.calls.load(), open.ok.load(),
                static_cast<long long>(open.longestMs.load()));
    EXPECT_EQ(mode.unexpected.load(), 0) << "last " << mode.lastUnexpected.load();
    EXPECT_EQ(open.unexpected.load(), 0) << "last " << open.lastUnexpected.load();
    // Starts reached the adapter ("O" opens its channel), opens succeeded.
    const std::vector<std::string> lines = sim.Lines();
    EXPECT_GT(std::count(lines.begin(), lines.end(), "O"), 0);
    EXPECT_GT(open.ok.load(), 0);
    if (timeout != 0) {
        // Every call here takes a few command lines; none waits out the limit.
        EXPECT_LT(mode.longestMs.load(), timeout);
        EXPECT_LT(open.longestMs.load(), timeout);
    }
    // Afterwards the device works as before.
    sim.StopTraffic();
    ASSERT_EQ(CanDeviceOpen(index, ""), 0);
    EXPECT_EQ(CanSetMode(index, OP_CAN_START, CAN_CMD_NONE), 0) << CommandFailure(index);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ModeAndReopenRace,
                         ::testing::Values(ReopenRace{"WithALimit", 20000}, ReopenRace{"WithoutALimit", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
