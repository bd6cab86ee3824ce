// Lifetime stress: application threads create, open, use, close and destroy
// devices, a lifecycle thread initialises the driver in both styles and
// takes it down again, and the callbacks call back into the exports (now
// and then destroying a device or restarting the driver themselves) - with
// no synchronisation of the application's own. Every call must come back
// with a result of the table of error codes; what this run is really for is
// the sanitizer builds, where a use after free, a race or a lock-order
// problem is a report.
//
// ZEP_STRESS_SECONDS sets the length of the run (default 2).
#include "api/api_fixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace {

int StressSeconds()
{
    // Any value atoi cannot read as a positive number falls back to 2 seconds: "5" gives 5, while
    // "0", "-3" or "abc" give 2.
    const char *env = std::getenv("ZEP_STRESS_SECONDS");
    int s = env != nullptr ? std::atoi(env) : 0;
    return s > 0 ? s : 2;
}

constexpr int kSims = 3;
constexpr int kWorkers = 3;
// Workers pick from the first four slots only, so creates, destroys and calls from different
// threads keep landing on the same few devices.
constexpr uint32_t kSlotsUsed = 4;

std::atomic<int> gBadResults{0};
std::atomic<uint64_t> gCallbacks{0};

// A result the table of error codes knows.
void Check(int32_t r)
{
    // Zero, positive counts and every code down to -28 pass; only results below -28 are counted as
    // failures.
    if (r < -28)
        gBadResults.fetch_add(1);
}

uint32_t SlotIndex(uint32_t n)
{
    // The slot wraps modulo kSlotsUsed: n = 9 gives slot 9 % 4 = 1, and then CAN_INDEX_OF_SLOT(1).
    return CAN_INDEX_OF_SLOT(n % kSlotsUsed);
}

// Each thread has its own engine, seeded from random_device, because the callbacks run on the
// driver's threads as well as on the test's.
thread_local std::mt19937 tRng{std::random_device{}()};

// Reads every frame it is handed, calls back into receive and variable reads, and then picks one
// draw in 200 to destroy its own device, one in 200 to stop it, and one in 800 to restart the
// driver.
void ZEP_CALL StressRx(uint32_t index, CanMsg *msgs, int32_t count)
{
    gCallbacks.fetch_add(1);
    uint32_t sum = 0;
    // The null check keeps a callback with no buffer from being dereferenced.
    for (int32_t i = 0; msgs != nullptr && i < count; ++i)
        sum += msgs[i].Id;
    (void)sum;
    CanMsg more[16];
    Check(CanReceive(index, more, 16));
    uint32_t value = 0;
    Check(CanExGetAsULong(index, "CanSpeed1", &value));
    switch (tRng() % 200) {
    case 0: {
        // The destroy takes its index through a pointer, so a local copy is passed rather than the
        // callback's parameter.
        uint32_t gone = index;
        Check(CanExDestroyDevice(&gone));
        break;
    }
    case 1:
        Check(CanSetMode(index, OP_CAN_STOP, CAN_CMD_NONE));
        break;
    case 2:
        if (tRng() % 4 == 0)
            Check(CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=8;CanRxDFifoSize=32"));
        break;
    default:
        break;
    }
}

void ZEP_CALL StressStatus(uint32_t index, CanDeviceStatus *status)
{
    gCallbacks.fetch_add(1);
    CanDeviceStatus now{};
    Check(CanGetDeviceStatus(index, &now));
    (void)status->DrvStatus;
}

class LifetimeStress : public ApiTest {
protected:
    std::string DeviceOptions(uint32_t n)
    {
        // The same n picks both the slot and the simulator, spreading devices over sims_ in turn.
        return SimOptionsFor(*sims_[n % sims_.size()]) + ";CanRxDFifoSize=64;ExecuteCommandTimeout=500";
    }

    void Lifecycle(const std::atomic<bool> &stop)
    {
        // With the fixed seed the sequence of lifecycle steps is the same on every run. Steps 3 to
        // 5 all take the default branch, so half of the steps are an extended init with a receive
        // buffer.
        std::mt19937 rng(7);
        while (!stop.load()) {
            switch (rng() % 6) {
            case 0:
                CanDownDriver();
                break;
            case 1:
                Check(CanInitDriver((DeviceOptions(rng()) + ";CanRxDMode=1;CanRxDBufferSize=16").c_str()));
                break;
            case 2:
                Check(CanExInitDriver("CanRxDFifoSize=64"));
                break;
            default:
                Check(CanExInitDriver("CanRxDMode=1;CanRxDBufferSize=16;CanRxDFifoSize=64"));
                break;
            }
            // Events are enabled again after every step, because a down or a new init may have
            // left them off. The result is not checked.
            CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS | CAN_EVENT_FILTER);
            // A pause of 0 to 119 ms lets workers and callbacks run between lifecycle steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
        }
    }

    void Worker(int id, const std::atomic<bool> &stop)
    {
        // Distinct fixed seeds per worker: ids 0, 1 and 2 give 1, 32 and 63.
        std::mt19937 rng(uint32_t(id) * 31 + 1);
        while (!stop.load()) {
            const uint32_t n = rng();
            const uint32_t index = SlotIndex(n);
            CanMsg frames[4] = {StdFrame(0x1, {1}), StdFrame(0x2, {2}), StdFrame(0x3, {3}), StdFrame(0x4, {4})};
            switch (rng() % 10) {
            case 0: {
                // The new index is dropped; that device goes away later through a worker's
                // destroy, a callback or a driver down.
                uint32_t created = CAN_INDEX_INVALID;
                Check(CanExCreateDevice(&created, DeviceOptions(n).c_str()));
                break;
            }
            case 1: {
                uint32_t gone = index;
                Check(CanExDestroyDevice(&gone));
                break;
            }
            case 2:
                Check(CanDeviceOpen(index, ""));
                break;
            case 3:
                Check(CanSetMode(index, OP_CAN_START, CAN_CMD_NONE));
                break;
            case 4:
                Check(CanDeviceClose(index));
                break;
            case 5:
                Check(CanTransmit(index, frames, 4));
                break;
            case 6: {
                CanMsg buf[32];
                Check(CanReceive(index, buf, 32));
                break;
            }
            case 7: {
                char *text = nullptr;
                Check(CanExGetAsString(index, "DeviceName", &text));
                // Freed even when the read failed, in which case text is still nullptr.
                Check(CanExDataFree(reinterpret_cast<void **>(&text)));
                Check(CanExSetAsUWord(index, "CanSpeed1", 250));
                break;
            }
            case 8: {
                CanDeviceStatus st{};
                Check(CanGetDeviceStatus(index, &st));
                Check(CanEventStatus());
                break;
            }
            default:
                Check(CanExSetOptions(index, "TimeStampMode=1"));
                CanDrvHwInfo(index);
                break;
            }
        }
    }
};

TEST_F(LifetimeStress, DevicesAndDriversComeAndGoWhileCallbacksCallBack)
{
    for (int i = 0; i < kSims; ++i) {
        SimAdapter &sim = StartSim();
        sim.StartTraffic(400);
    }
    // The callbacks are registered before any driver exists; the lifecycle thread initialises the
    // driver afterwards.
    CanSetRxEventCallback(StressRx);
    CanSetStatusEventCallback(StressStatus);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Lifecycle(stop); });
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back([&, w] { Worker(w, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(StressSeconds()));
    stop = true;
    for (auto &t : threads)
        t.join();
    // The driver is taken down only after every thread has joined, so no call overlaps the final
    // teardown, and traffic stops after that.
    CanDownDriver();
    for (auto &sim : sims_)
        sim->StopTraffic();
    EXPECT_EQ(gBadResults.load(), 0);
    std::printf("callbacks run: %llu\n", static_cast<unsigned long long>(gCallbacks.load()));
}

}  // namespace
