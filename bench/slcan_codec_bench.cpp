// Frame lines per frame: encoding for the adapter, and assembly plus
// decoding of what it sends.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "slcan/codec.h"
#include "slcan/receive.h"

namespace {

void BM_SlcanEncode(benchmark::State &state)
{
    CanMsg msg{};
    msg.Id = 0x18FF0001;
    msg.Flags = CAN_FLAG_EFF | 8;
    for (int i = 0; i < 8; ++i) msg.Data[i] = uint8_t(i * 37);
    char line[SLCAN_FRAME_LINE_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(SlcanEncodeFrame(&msg, line));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlcanEncode);

// Line assembly, decoding and adapter time of one extended 8-byte frame
// line with a time stamp (no root: the routing returns at once).
void BM_SlcanDecodeLine(benchmark::State &state)
{
    static SlcanRx rx;
    rx.TsMode.store(TS_ADAPTER);
    CanDeviceStatus status{};
    const std::string line = "T18FF00018000102030405060FF1234\r";
    const auto *bytes = reinterpret_cast<const uint8_t *>(line.data());
    for (auto _ : state) benchmark::DoNotOptimize(SlcanRxBytes(&rx, &status, bytes, uint32_t(line.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlcanDecodeLine);

void BM_SlcanParseFrame(benchmark::State &state)
{
    const char *text = "18FF00018000102030405060FF1234";
    const auto length = uint32_t(std::strlen(text));
    CanMsg msg;
    int32_t raw;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SlcanParseFrame('T', text, length, &msg, &raw));
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlcanParseFrame);

}  // namespace
