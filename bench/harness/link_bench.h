// Transmit over a modelled USB link: the simulated adapter with a transmit
// queue that drains at the bus rate (BEL when full), acknowledgements when a
// frame is taken into the queue, and answer bytes that leave only at ticks
// of the link's latency timer. The bus model is the simulator's own, so the
// driver, python-can and the capacity figure all meet the same bus.
#pragma once

#include <cstdint>
#include <string>

#include "scenarios.h"

struct LinkModel {
  unsigned tickMs = 1;
  unsigned queue = 16;      // the adapter's transmit queue, frames
  unsigned busKbit = 1000;
  unsigned busLoadPercent = 0;  // share of the bus other nodes' frames take
};

struct LinkTxResult {
  bool ran = false;
  std::string note;
  uint64_t offered = 0;   // frames handed to the driver (or sent by the peer)
  uint64_t onBus = 0;     // frames the simulated bus carried
  uint64_t refused = 0;   // lost to a refusal: python-can loses each BEL'd frame, the driver
                          // only what it counted in TxRefused
  uint64_t retried = 0;   // BEL'd by the adapter (its queue full) and sent again
  uint64_t dropped = 0;   // queued in the adapter, thrown away by "C"
  uint64_t disorder = 0;  // frames on the bus out of order, repeated or altered
  uint64_t skipped = 0;   // numbers missing on the bus (refused, dropped or lost)
  double seconds = 0;     // first frame handed over -> last frame on the bus
  double Rate() const { return seconds > 0 ? double(onBus) / seconds : 0; }
};

// Eight-byte standard frames the bus carries per second for us (what other
// nodes' traffic leaves).
double LinkBusCapacity(const LinkModel& model);
// What the adapter's queue lets through when its room is known only at
// ticks: one queue per tick, at most the bus (frames/s).
double LinkQueuePerTick(const LinkModel& model);

// CanTransmit of n frames with TxWindow = window, run for at most capSeconds.
LinkTxResult LinkDriverTransmit(const LinkModel& model, unsigned window, uint64_t n, double capSeconds,
                                const Settings& s);
// python-can's bus.send() of n frames on the same model.
LinkTxResult LinkPeerTransmit(const LinkModel& model, uint64_t n, const Settings& s);
// CanTransmit of one frame on an idle bus -> the frame is on the bus.
LatencyResult LinkTransmitLatency(const LinkModel& model, int samples, const Settings& s);
// The adapter sends one frame -> a polling CanReceive has it.
LatencyResult LinkReceiveLatency(const LinkModel& model, int samples, const Settings& s);
// The peer's side of LinkPeerTransmit: python-can sends n frames on tty.
// *firstNs: when it began; false (with *why) when it did not run.
bool PeerSendOnTty(const Settings& s, const std::string& tty, uint64_t n, int64_t* firstNs, std::string* why);

// Runs the link benchmarks with n frames a run and prints their table, the
// latencies and the targets.
void LinkReport(uint64_t n, int samples, bool peer, const Settings& s);
