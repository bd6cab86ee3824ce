// rx_step_ir: pushes N numbered frame lines through the receive step of a
// device (line assembly, decoding, routing into the device's receive FIFO)
// without any I/O, in reads of 1024 bytes like the device thread's, and
// drains the FIFO after each read like an application calling CanReceive.
// Run under callgrind (bench/callgrind_ir.sh): the inclusive instruction
// counts of FeedRead and DrainFifo divided by N are repeatable per-frame
// costs. Exits non-zero when a frame went missing or out of order.
//
//   rx_step_ir [N] [--stamps]   (--stamps: time stamps from the PC clock)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/records.h"
#include "core/event.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "slcan/receive.h"

namespace {

constexpr uint32_t kReadSize = 1024;  // the device thread's read size
constexpr uint32_t kFifoSize = 2048;  // the legacy driver's receive FIFO

void Line(uint64_t n, char* out) {
  std::snprintf(out, 23, "t%03X8%016llX", unsigned(n % 0x800), static_cast<unsigned long long>(n));
  out[21] = '\r';
}

__attribute__((noinline)) int32_t FeedRead(SlcanRx* rx, CanDeviceStatus* status, const uint8_t* bytes, uint32_t n) {
  return SlcanRxBytes(rx, status, bytes, n);
}

__attribute__((noinline)) int32_t DrainFifo(CanFifo* fifo, CanMsg* out, int32_t room) {
  return FifoGet(fifo, out, room);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 200000;
  bool stamps = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stamps") == 0)
      stamps = true;
    else
      frames = std::strtoull(argv[i], nullptr, 10);
  }
  std::vector<uint8_t> stream(frames * 22);
  for (uint64_t n = 0; n < frames; ++n) Line(n, reinterpret_cast<char*>(stream.data() + n * 22));

  // The legacy driver's shape: one device, its receive FIFO taking the
  // device's channel, bound to an event object whose bit stays pending.
  DeviceSlotsReset();
  ObjRootCreate();
  static char device;
  uint32_t dev = RegisterDeviceSlot(reinterpret_cast<SlcanDevice*>(&device));
  EventObj* ev = EventCreate();
  EventSetMask(ev, 0xFFFFFFFF);
  CanFifo* fifo = FifoCreate(dev, kFifoSize);
  FifoSetChannelMask(fifo, ChannelMaskOf(dev));
  ObjBindEvent(&fifo->Node, ev, 1);

  static SlcanRx rx;
  rx.Index = dev;
  rx.TsMode.store(stamps ? 1 : 0);
  CanDeviceStatus status{};
  std::vector<CanMsg> out(kFifoSize);
  uint64_t next = 0, bad = 0;
  for (size_t at = 0; at < stream.size(); at += kReadSize) {
    uint32_t len = uint32_t(std::min<size_t>(kReadSize, stream.size() - at));
    FeedRead(&rx, &status, stream.data() + at, len);
    int32_t got = DrainFifo(fifo, out.data(), int32_t(out.size()));
    for (int32_t i = 0; i < got; ++i) {
      uint64_t n = 0;
      for (int b = 0; b < 8; ++b) n = (n << 8) | out[size_t(i)].Data[b];
      if (n != next++) ++bad;
    }
  }
  ObjRootDestroy();
  EventDestroy(&ev);
  DeviceSlotsReset();
  std::printf("%llu frames, %llu missing or out of order\n", static_cast<unsigned long long>(next),
              static_cast<unsigned long long>(bad + (frames - next)));
  return bad == 0 && next == frames ? 0 : 1;
}
