// The fixed cost of an export: its frame (exception guard and driver gate),
// the device reference of a device call, and the FIFO look-up under the list
// lock, with logging off and no adapter. Items are calls.
#include <benchmark/benchmark.h>

#include <thread>

#include "zepslcan.h"

namespace {

// An extended driver with one device (receive and transmit FIFO) for the
// whole run; the benchmark library runs each benchmark in this process.
uint32_t Device()
{
    static uint32_t index = [] {
        uint32_t i = CAN_INDEX_INVALID;
        CanExInitDriver("CanCallThread=0;CanRxDFifoSize=64");
        CanExCreateDevice(&i, "");
        return i;
    }();
    return index;
}

// A FIFO call: gate and list lock.
void BM_ReceiveGetCount(benchmark::State &state)
{
    const uint32_t index = Device();
    for (auto _ : state)
        benchmark::DoNotOptimize(CanReceiveGetCount(index));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveGetCount)->ThreadRange(1, 4)->UseRealTime();

// A device call: gate, device reference and a variable look-up.
void BM_GetAsULong(benchmark::State &state)
{
    const uint32_t index = Device();
    uint32_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(CanExGetAsULong(index, "CanSpeed1", &value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAsULong)->ThreadRange(1, 4)->UseRealTime();

// An empty receive: gate, list lock, nothing to copy.
void BM_ReceiveEmpty(benchmark::State &state)
{
    const uint32_t index = Device();
    CanMsg buf[4];
    for (auto _ : state)
        benchmark::DoNotOptimize(CanReceive(index, buf, 4));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveEmpty)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
