// RouteFrame per received frame with 0, 8 and 64 filter objects and 1 and 4
// receiving FIFOs. The filters are enabled but do not match, so every one is
// tested and the frame goes on to all FIFOs; each FIFO is bound to an event
// that stays pending, as when the reader is slower than the bus.
#include <benchmark/benchmark.h>

#include "api/records.h"
#include "core/event.h"
#include "device_root.h"
#include "core/fifo.h"
#include "core/filter.h"
#include "core/objlist.h"
#include "core/route.h"

namespace {

constexpr uint32_t kFifoSize = 4096;

void BM_RouteFrame(benchmark::State &state)
{
    const auto filters = uint32_t(state.range(0));
    const auto fifos = uint32_t(state.range(1));
    BenchDeviceRoot root;
    const uint32_t dev = root.Index;
    EventObj *ev = root.Event;
    for (uint32_t i = 0; i < filters; ++i) {
        CanFilter f{0, 0x7FF, FILTER_ENABLE | FILTER_MODE_SINGLE, 0, 0};
        FilterSet(INDEX_FILTER | (i + 1), &f);
    }
    CanFifo *list[4] = {};
    for (uint32_t i = 0; i < fifos; ++i) {
        list[i] = FifoCreate(0x00A00000 + (i << 20), kFifoSize);
        FifoSetChannelMask(list[i], ChannelMaskOf(dev));
        ObjBindEvent(&list[i]->Node, ev, 1u << i);
    }
    CanMsg msg{};
    msg.Id = 0x123;
    msg.Flags = 8;
    uint32_t n = 0;
    for (auto _ : state) {
        RouteFrame(dev, &msg);
        if (++n == kFifoSize) {
            state.PauseTiming();
            for (uint32_t i = 0; i < fifos; ++i) FifoClear(list[i]);
            n = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteFrame)->ArgNames({"filters", "fifos"})->ArgsProduct({{0, 8, 64}, {1, 4}});

}  // namespace
