// The device thread's receive step for one full read: 1024 bytes of frame
// lines assembled, decoded and routed into the device's receive FIFO, which
// is bound to another thread's event object (as the call thread's is). Items
// are frames; a fast stream is made of such reads back to back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "device_root.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "slcan/codec.h"
#include "slcan/receive.h"

namespace {

constexpr uint32_t kFifoSize = 1 << 16;

// Lines of 22 bytes as the simulated adapter's traffic makes them, cut at
// 1024 bytes like a read: the last line runs on into the next read.
std::string OneRead(const char *format)
{
    std::string bytes;
    for (uint32_t n = 0; bytes.size() < SLCAN_LINE_MAX; ++n) {
        char line[40];
        std::snprintf(line, sizeof line, format, n % 0x800, n);
        bytes += line;
    }
    bytes.resize(SLCAN_LINE_MAX);
    return bytes;
}

void RunReceiveStep(benchmark::State &state, const char *format, uint8_t tsMode)
{
    BenchDeviceRoot root;
    const uint32_t dev = root.Index;
    CanFifo *fifo = FifoCreate(dev, kFifoSize);
    FifoSetChannelMask(fifo, ChannelMaskOf(dev));
    ObjBindEvent(&fifo->Node, root.Event, 1);

    static SlcanRx rx;
    rx.Index = dev;
    rx.Ts = SlcanTsState{};
    rx.Lines.LineLen = 0;
    rx.Lines.Discard = false;
    rx.TsMode.store(tsMode);
    CanDeviceStatus status{};
    const std::string bytes = OneRead(format);
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    int64_t frames = 0;
    for (auto _ : state) {
        frames += SlcanRxBytes(&rx, &status, data, uint32_t(bytes.size()));
        if (FifoCount(fifo) > int32_t(kFifoSize / 2)) {
            state.PauseTiming();
            FifoClear(fifo);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(frames);
}

void BM_ReceiveStepStandard8(benchmark::State &state)
{
    RunReceiveStep(state, "t%03X8%016X\r", TS_OFF);
}
BENCHMARK(BM_ReceiveStepStandard8);

void BM_ReceiveStepExtendedStamped(benchmark::State &state)
{
    RunReceiveStep(state, "T%08X8%016X1234\r", TS_ADAPTER);
}
BENCHMARK(BM_ReceiveStepExtendedStamped);

void BM_ReceiveStepPcTime(benchmark::State &state)
{
    RunReceiveStep(state, "t%03X8%016X\r", TS_PC);
}
BENCHMARK(BM_ReceiveStepPcTime);

}  // namespace
