#include "link_bench.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

constexpr int kPollUs = 100;
// A run ends when nothing reached the bus for this long.
constexpr int64_t kIdleNs = 1500LL * 1000 * 1000;
constexpr int kSamplePollUs = 20;
constexpr int64_t kSampleCapNs = 2000LL * 1000 * 1000;
constexpr unsigned kLatencyWindow = 16;
constexpr size_t kNumberAt = 5;     // "tXXX8" then 16 hex digits of the number
constexpr size_t kNumberDigits = 16;

std::string FrameText(uint64_t n) {
  char line[32];
  size_t len = FrameLine(n, line);
  return std::string(line, len - 1);  // without its CR
}

bool StartSim(const LinkModel& model, SimAdapter** sim, std::string* why) {
  SimOptions o;
  SimAdapter::SimDialect("usb", &o);
  o.tickMs = model.tickMs;
  o.txQueue = model.queue;
  o.busKbit = model.busKbit;
  o.busLoadPercent = model.busLoadPercent;
  *sim = new SimAdapter(o);
  if (!(*sim)->Start()) {
    *why = "simulator: " + (*sim)->Error();
    delete *sim;
    *sim = nullptr;
    return false;
  }
  return true;
}

std::string LinkOptions(const LinkModel& model, unsigned window) {
  return "CanSpeed1=" + std::to_string(model.busKbit) + ";TxWindow=" + std::to_string(window);
}

// Watches the simulated bus for the time its last frame went out.
struct BusWatch {
  const SimAdapter& sim;
  uint64_t seen = 0;
  int64_t last = 0;
  int64_t moved = MonoNs();
  // Looks once; true while frames still move or are still expected.
  // refused: the frames refused for good (the writer does not send them again).
  bool Busy(uint64_t offered, uint64_t refused) {
    uint64_t now = sim.FramesOnBus();
    int64_t ns = MonoNs();
    if (now != seen) {
      seen = now;
      last = moved = ns;
    }
    return now + refused + sim.FramesDropped() < offered && ns - moved <= kIdleNs;
  }
};

// The driver sends a frame that the adapter refused for a full queue again;
// only what it counts in TxRefused is refused for good.
uint64_t DriverRefused() {
  uint32_t refused = 0;
  CanExGetAsULong(0, "TxRefused", &refused);
  return refused;
}

// Waits until every offered frame is on the bus, refused or dropped, or
// nothing moved for a while, or the cap ran out; the time of the last frame
// on the bus.
int64_t AwaitBus(const SimAdapter& sim, uint64_t offered, int64_t t0, double capSeconds) {
  BusWatch watch{sim};
  watch.last = t0;
  while (watch.Busy(offered, DriverRefused()) && double(MonoNs() - t0) / 1e9 <= capSeconds) PauseUs(kPollUs);
  return watch.last;
}

// The simulator with the model and the driver opened on it with the
// window; runs body, then takes the driver down. False (with *why) when
// either did not start.
template <class Body>
bool OnLink(const LinkModel& model, unsigned window, const Settings& s, std::string* why, Body body) {
  SimAdapter* sim = nullptr;
  if (!StartSim(model, &sim, why)) return false;
  std::string extra = LinkOptions(model, window);
  bool ok = OpenDriver(sim->TtyPath(), s, extra.c_str(), why);
  if (ok) {
    body(*sim);
    CanDownDriver();
  }
  delete sim;
  return ok;
}

// Fills the bus figures of r from what the simulator saw.
void TakeBus(const SimAdapter& sim, LinkTxResult& r) {
  r.onBus = sim.FramesOnBus();
  r.refused = sim.FramesRefused();
  r.dropped = sim.FramesDropped();
  SeqCheck seq;
  for (const std::string& line : sim.BusFrames()) {
    if (line.size() != kNumberAt + kNumberDigits) {
      ++seq.disorder;
      continue;
    }
    uint64_t n = std::strtoull(line.substr(kNumberAt).c_str(), nullptr, 16);
    if (line == FrameText(n))
      seq.See(n);
    else
      ++seq.disorder;
  }
  r.disorder = seq.disorder;
  r.skipped = seq.lost;
}

}  // namespace

double LinkBusCapacity(const LinkModel& model) {
  return double(model.busKbit) * 1000.0 * double(100 - model.busLoadPercent) / 100.0 /
         double(SimFrameBits(FrameText(0)));
}

double LinkQueuePerTick(const LinkModel& model) {
  double cap = LinkBusCapacity(model);
  if (model.tickMs == 0) return cap;
  return std::min(cap, double(model.queue) * 1000.0 / double(model.tickMs));
}

LinkTxResult LinkDriverTransmit(const LinkModel& model, unsigned window, uint64_t n, double capSeconds,
                                const Settings& s) {
  LinkTxResult r;
  r.ran = OnLink(model, window, s, &r.note, [&](SimAdapter& sim) {
    std::vector<CanMsg> frames(256);
    int64_t t0 = MonoNs();
    while (r.offered < n && double(MonoNs() - t0) / 1e9 < capSeconds) {
      uint64_t k = std::min<uint64_t>(frames.size(), n - r.offered);
      for (uint64_t i = 0; i < k; ++i) frames[i] = TxFrame(r.offered + i);
      int32_t q = CanTransmit(0, frames.data(), int32_t(k));
      if (q > 0) r.offered += uint64_t(q);
      if (q < int32_t(k)) PauseUs(kPollUs);  // the transmit FIFO is full
    }
    int64_t last = AwaitBus(sim, r.offered, t0, capSeconds);
    r.seconds = double(last - t0) / 1e9;
    // What the cap left queued is no part of the figure.
    r.offered -= uint64_t(std::max(0, CanTransmitGetCount(0)));
    CanTransmitClear(0);
    TakeBus(sim, r);
    r.retried = r.refused;
    r.refused = DriverRefused();
  });
  return r;
}

LinkTxResult LinkPeerTransmit(const LinkModel& model, uint64_t n, const Settings& s) {
  LinkTxResult r;
  SimAdapter* sim = nullptr;
  if (!StartSim(model, &sim, &r.note)) return r;
  // python-can returns as soon as it wrote the lines; the bus is watched
  // meanwhile for the time of the last frame it carries.
  std::atomic<bool> done{false};
  int64_t t0 = 0;
  std::thread peer([&] {
    r.ran = PeerSendOnTty(s, sim->TtyPath(), n, &t0, &r.note);
    done.store(true);
  });
  BusWatch watch{*sim};
  while (watch.Busy(n, sim->FramesRefused()) || !done.load()) PauseUs(kPollUs);
  peer.join();
  if (r.ran) {
    r.offered = n;
    r.seconds = watch.last > t0 ? double(watch.last - t0) / 1e9 : 0;
    TakeBus(*sim, r);
  }
  delete sim;
  return r;
}

LatencyResult LinkTransmitLatency(const LinkModel& model, int samples, const Settings& s) {
  LatencyResult r;
  OnLink(model, kLatencyWindow, s, &r.note, [&](SimAdapter& sim) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(2000, 4000);  // the bus is idle again
    for (int i = 0; i < samples && r.note.empty(); ++i) {
      PauseUs(gap(rng));
      CanMsg m = TxFrame(uint64_t(i));
      uint64_t before = sim.FramesOnBus();
      int64_t t0 = MonoNs();
      CanTransmit(0, &m, 1);
      while (sim.FramesOnBus() == before && MonoNs() - t0 < kSampleCapNs) PauseUs(kSamplePollUs);
      if (sim.FramesOnBus() == before) r.note = "frame " + std::to_string(i) + " not on the bus";
      else r.us.push_back(double(MonoNs() - t0) / 1000.0);
    }
  });
  r.ok = r.note.empty() && !r.us.empty();
  return r;
}

LatencyResult LinkReceiveLatency(const LinkModel& model, int samples, const Settings& s) {
  LatencyResult r;
  OnLink(model, kLatencyWindow, s, &r.note, [&](SimAdapter& sim) {
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> gap(500, 1500);
    CanMsg got[4];
    for (int i = 0; i < samples && r.note.empty(); ++i) {
      PauseUs(gap(rng));
      int64_t t0 = MonoNs();
      sim.Inject(FrameText(uint64_t(i)));
      int32_t k = 0;
      while ((k = CanReceive(0, got, 4)) <= 0 && MonoNs() - t0 < kSampleCapNs) PauseUs(kSamplePollUs);
      if (k <= 0) r.note = "frame " + std::to_string(i) + " not received";
      else r.us.push_back(double(MonoNs() - t0) / 1000.0);
    }
  });
  r.ok = r.note.empty() && !r.us.empty();
  return r;
}
