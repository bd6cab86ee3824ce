// FIFO put and get per frame, through the locking forms the API and the
// device threads use.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/fifo.h"
#include "core/objlist.h"

namespace {

struct Root {
    Root() { ObjRootCreate(); }
    ~Root() { ObjRootDestroy(); }
};

// One frame in, one frame out: the steady state of a FIFO that is kept empty.
void BM_FifoPutGetOne(benchmark::State &state)
{
    Root root;
    CanFifo *fifo = FifoCreate(0, 1024);
    CanMsg in{}, out{};
    in.Flags = 8;
    for (auto _ : state) {
        FifoPut(fifo, &in, 1);
        FifoGet(fifo, &out, 1);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoPutGetOne);

// Bursts of n frames in one call each way; items are frames.
void BM_FifoPutGetBurst(benchmark::State &state)
{
    Root root;
    const auto n = int32_t(state.range(0));
    CanFifo *fifo = FifoCreate(0, 4096);
    std::vector<CanMsg> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    for (auto _ : state) {
        FifoPut(fifo, in.data(), n);
        FifoGet(fifo, out.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FifoPutGetBurst)->Arg(25)->Arg(1000);

// Counting an empty FIFO answers without the lock.
void BM_FifoCountEmpty(benchmark::State &state)
{
    Root root;
    CanFifo *fifo = FifoCreate(0, 16);
    for (auto _ : state) benchmark::DoNotOptimize(FifoCount(fifo));
}
BENCHMARK(BM_FifoCountEmpty);

}  // namespace
