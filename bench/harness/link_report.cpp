// The table of the link benchmarks and their targets.
#include <cstdio>

#include "link_bench.h"

namespace {

// A tick of 0 delivers answer bytes at once; 1 and 16 are milliseconds between deliveries.
constexpr unsigned kTicks[] = {0, 1, 16};
constexpr unsigned kWindows[] = {1, 4, 16};
// Only the runs with this window at 1 ms and 16 ms ticks are kept for the targets.
constexpr unsigned kDefaultWindow = 16;
// A run ends after this long even when frames are left (a window of one
// frame per 16 ms tick takes minutes for a few thousand).
constexpr double kCapSeconds = 4;

void Row(unsigned tick, const char* writer, const char* window, const LinkTxResult& r, const LinkModel& m) {
  if (!r.ran) {
    std::printf("  %4u  %-22s %6s  failed: %s\n", tick, writer, window, r.note.c_str());
    return;
  }
  // The order column reads "yes" only when no frame was out of order and no number was skipped.
  // The last two columns divide the rate by the bus capacity and by LinkQueuePerTick.
  std::printf("  %4u  %-22s %6s %7llu %7llu %7llu %7llu %7llu %6s %9.0f %7.3f %9.3f\n", tick, writer, window,
              (unsigned long long)r.offered, (unsigned long long)r.onBus, (unsigned long long)r.refused,
              (unsigned long long)r.retried, (unsigned long long)r.dropped, r.disorder == 0 && r.skipped == 0 ? "yes" : "NO", r.Rate(),
              r.Rate() / LinkBusCapacity(m), r.Rate() / LinkQueuePerTick(m));
}

void LatencyRow(const char* name, const LatencyResult& r) {
  if (r.us.empty()) {
    std::printf("  %-52s failed: %s\n", name, r.note.c_str());
    return;
  }
  // A result that has samples but is not ok still prints its figures, followed by the note that
  // explains why it stopped.
  std::printf("  %-52s %8zu %10.1f %10.1f%s%s\n", name, r.us.size(), r.Median(), r.P99(), r.ok ? "" : "  ",
              r.note.c_str());
}

const char* Mark(bool ok) { return ok ? "ok" : "MISSED"; }

// True only when every offered frame reached the bus and none was refused, dropped, misordered or
// skipped. A run that did not start fails.
bool Whole(const LinkTxResult& r) {
  return r.ran && r.onBus == r.offered && r.refused == 0 && r.dropped == 0 && r.disorder == 0 && r.skipped == 0;
}

}  // namespace

void LinkReport(uint64_t n, int samples, bool peer, const Settings& s) {
  LinkModel base;
  std::printf("Transmit over a modelled USB link: %u kbit/s bus (%.0f eight-byte frames/s), adapter queue of %u\n"
              "frames that acknowledges a frame when it takes it and refuses it (BEL) when full; answers\n"
              "leave the adapter only at link ticks. %llu frames each, at most %.0f s a run.\n"
              "  %4s  %-22s %6s %7s %7s %7s %7s %7s %6s %9s %7s %9s\n",
              base.busKbit, LinkBusCapacity(base), base.queue, (unsigned long long)n, kCapSeconds, "tick",
              "writer", "window", "offered", "on bus", "refused", "retried", "dropped", "order", "frames/s", "of bus",
              "of q/tick");
  // Both start default-constructed with ran false, so a target whose run did not start is marked
  // MISSED.
  LinkTxResult fast, slow;
  for (unsigned tick : kTicks) {
    LinkModel m = base;
    m.tickMs = tick;
    for (unsigned w : kWindows) {
      LinkTxResult r = LinkDriverTransmit(m, w, n, kCapSeconds, s);
      Row(tick, "CanTransmit", std::to_string(w).c_str(), r, m);
      if (w == kDefaultWindow && tick == 1) fast = r;
      if (w == kDefaultWindow && tick == 16) slow = r;
    }
    // The peer uses no driver window, so its row shows "-" for the window.
    if (peer) Row(tick, "python-can bus.send()", "-", LinkPeerTransmit(m, n, s), m);
  }
  std::printf("  (tick: ms between the link's deliveries of answer bytes, 0: at once; of bus: frames/s over\n"
              "   the bus's capacity; of q/tick: over what the queue lets through when its room shows only at\n"
              "   ticks, one queue a tick; refused: lost to the adapter's BEL; retried: BEL'd for a full queue and\n"
              "   sent again; dropped: queued in the adapter and thrown away by the closing \"C\")\n\n");

  // A busy bus: other nodes take a tenth of it, so the adapter's queue
  // drains slower than the driver's model of the bus; its "queue full"
  // answers must slow the driver down without losing a frame.
  LinkModel busy = base;
  // With 10 % of the bus taken, the capacity left is nine tenths of the base figure, and the
  // targets below are judged against that figure.
  busy.busLoadPercent = 10;
  std::printf("The same link with 10 %% of the bus taken by other nodes (%.0f frames/s left for us):\n",
              LinkBusCapacity(busy));
  LinkTxResult shared = LinkDriverTransmit(busy, kDefaultWindow, n, kCapSeconds, s);
  Row(busy.tickMs, "CanTransmit", std::to_string(kDefaultWindow).c_str(), shared, busy);
  if (peer) Row(busy.tickMs, "python-can bus.send()", "-", LinkPeerTransmit(busy, n, s), busy);
  std::printf("  (of bus: over what the other nodes leave)\n\n");

  // The default LinkModel already uses 1 ms ticks and a 0 % load, so LinkBusCapacity(usb) equals
  // the base capacity.
  LinkModel usb = base;  // 1 ms ticks
  std::printf("Latency on the link with 1 ms ticks, idle bus, %d samples (us).\n  %-52s %8s %10s %10s\n",
              samples, "path", "samples", "median", "99th");
  LatencyResult tx = LinkTransmitLatency(usb, samples, s);
  LatencyRow("CanTransmit of one frame -> the frame is on the bus", tx);
  LatencyResult rx = LinkReceiveLatency(usb, samples, s);
  LatencyRow("adapter sends a frame -> polling CanReceive has it", rx);
  std::printf("\nLink targets:\n");
  // Requires a whole run and a rate of at least 0.9 times the bus capacity.
  std::printf("  %-6s 1 ms ticks, window %u: >= 0.9 of the bus, all on the bus in order, none refused: %.3f\n",
              Mark(Whole(fast) && fast.Rate() >= 0.9 * LinkBusCapacity(usb)), kDefaultWindow,
              fast.Rate() / LinkBusCapacity(usb));
  // Frames written within the answer's delay behind one the full queue
  // refused may overtake it: order is shown, not part of this target.
  bool noneLost = shared.ran && shared.onBus == shared.offered && shared.refused == 0 && shared.dropped == 0;
  // noneLost is Whole without the order checks, so frames that overtake a refused one do not fail
  // this target; order is printed beside it.
  std::printf("  %-6s 10 %% of the bus taken, 1 ms ticks: >= 0.85 of what is left, all on the bus, none refused: "
              "%.3f (order %s)\n",
              Mark(noneLost && shared.Rate() >= 0.85 * LinkBusCapacity(busy)), shared.Rate() / LinkBusCapacity(busy),
              shared.disorder == 0 && shared.skipped == 0 ? "kept" : "NOT kept");
  LinkModel slowLink = base;
  slowLink.tickMs = 16;
  // A 16-frame queue seen every 16 ms lets through 16 * 1000 / 16 = 1000 frames/s, or less if the
  // bus is slower; the target asks for half of that.
  std::printf("  %-6s 16 ms ticks, window %u: >= 0.5 of one queue a tick, none lost: %.3f\n",
              Mark(Whole(slow) && slow.Rate() >= 0.5 * LinkQueuePerTick(slowLink)), kDefaultWindow,
              slow.Rate() / LinkQueuePerTick(slowLink));
  std::printf("\n");
}
