// The simulated adapter's link model: the transmit queue in front of the
// bus, the bus-state flags, the USB-serial latency ticks, and the named
// dialects that combine them as real adapters do.
#include <chrono>
#include <cstdio>

#include "sim/sim.h"
#include "sim/sim_protocol.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerBitAtOneKbit = 1000000;
// Common adapters keep about this many frames before the controller.
constexpr unsigned kDialectQueue = 16;
constexpr unsigned kUsbTickMs = 1;      // a latency timer lowered to its least
constexpr unsigned kUsbSlowTickMs = 16; // one left at its power-on value

// Most of the bus that other nodes may take in the model.
constexpr unsigned kMaxBusLoadPercent = 90;

struct Dialect {
  const char* name;
  bool ack, mute, knowsTimestamps, listenM1, statusOnPoll, knowsNodeStatus;
  unsigned txQueue, tickMs;
};

const Dialect kDialects[] = {
    {"ideal", false, false, true, false, false, true, 0, 0},
    {"mute", false, true, false, true, true, true, kDialectQueue, 0},
    {"no-timestamps", false, false, false, false, false, true, 0, 0},
    {"listen-m1", false, false, true, true, false, true, 0, 0},
    {"polled", true, false, true, false, true, true, kDialectQueue, kUsbTickMs},
    {"usb", true, false, true, false, false, true, kDialectQueue, kUsbTickMs},
    {"usb-slow", true, false, true, false, false, true, kDialectQueue, kUsbSlowTickMs},
    {"canable2", true, false, true, false, true, true, kDialectQueue, kUsbTickMs},
};

}  // namespace

int64_t SimNowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- dialects

bool SimAdapter::SimDialect(const std::string& name, SimOptions* options) {
  for (const Dialect& d : kDialects) {
    if (name != d.name) continue;
    if (options) {
      options->ack = d.ack;
      options->mute = d.mute;
      options->knowsTimestamps = d.knowsTimestamps;
      options->listenM1 = d.listenM1;
      options->statusOnPoll = d.statusOnPoll;
      options->knowsNodeStatus = d.knowsNodeStatus;
      options->txQueue = d.txQueue;
      options->busKbit = 0;
      options->tickMs = d.tickMs;
    }
    return true;
  }
  return false;
}

std::vector<std::string> SimAdapter::DialectNames() {
  std::vector<std::string> names;
  for (const Dialect& d : kDialects) names.push_back(d.name);
  return names;
}

SimOptions SimAdapter::Options() const { return GetField(opt_); }
void SimAdapter::SetMute(bool on) { SetField(opt_.mute, on); }
void SimAdapter::SetKnowsTimestamps(bool on) { SetField(opt_.knowsTimestamps, on); }
void SimAdapter::SetListenM1(bool on) { SetField(opt_.listenM1, on); }
void SimAdapter::SetStatusOnPoll(bool on) { SetField(opt_.statusOnPoll, on); }
void SimAdapter::SetKnowsNodeStatus(bool on) { SetField(opt_.knowsNodeStatus, on); }

void SimAdapter::SetBusLoadPercent(unsigned percent) {
  SetField(opt_.busLoadPercent, percent < kMaxBusLoadPercent ? percent : kMaxBusLoadPercent);
}
void SimAdapter::SetBusKbit(unsigned kbit) { SetField(opt_.busKbit, kbit); }
void SimAdapter::SetVersion(const std::string& text) { SetField(opt_.version, text); }
void SimAdapter::SetSerial(const std::string& text) { SetField(opt_.serial, text); }

void SimAdapter::SetTxQueue(unsigned frames) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.txQueue = frames;
  if (frames == 0) {
    while (!txQueue_.empty()) {
      PutOnBus(txQueue_.front());
      txQueue_.pop_front();
    }
  }
  Wake();
}

void SimAdapter::SetTickMs(unsigned ms) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.tickMs = ms;
  tickDueNs_ = 0;  // the next turn schedules a tick of the new period, or sends
  Wake();
}

// ---------------------------------------------------------------- bus state

void SimAdapter::SetStatusLocked(uint8_t flags, bool send) {
  state_.statusFlags = flags;
  if (!send) return;
  char text[4];
  std::snprintf(text, sizeof text, "F%02X", flags);
  QueueLine(text, false);
}

void SimAdapter::SetStatusFlags(uint8_t flags) {
  std::lock_guard<std::mutex> lk(mu_);
  SetStatusLocked(flags, flags != state_.statusFlags && !opt_.statusOnPoll);
  Wake();
}

void SimAdapter::SetBusOff(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  bool was = state_.busOff;
  state_.busOff = on;
  state_.errorsTx = on ? 0xFF : 0;
  // After a recovery the queue's head starts anew, not in the past.
  if (was && !on && !txQueue_.empty()) txHeadDoneNs_ = SimNowNs() + FrameNs(txQueue_.front());
  uint8_t flags = on ? static_cast<uint8_t>(state_.statusFlags | kSimStatusBusError)
                     : static_cast<uint8_t>(state_.statusFlags & ~kSimStatusBusError);
  SetStatusLocked(flags, flags != state_.statusFlags && !opt_.statusOnPoll);
  Wake();
}

bool SimAdapter::BusOff() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.busOff;
}

void SimAdapter::SetErrorCounters(uint8_t tx, uint8_t rx) {
  std::lock_guard<std::mutex> lk(mu_);
  state_.errorsTx = tx;
  state_.errorsRx = rx;
}

// ---------------------------------------------------------------- the bus

int64_t SimAdapter::FrameNs(const std::string& frameLine) const {
  unsigned kbit = opt_.busKbit ? opt_.busKbit : SimBusKbit(state_.bitRate);
  int64_t ns = int64_t{SimFrameBits(frameLine)} * kNsPerBitAtOneKbit / kbit;
  // Other nodes' frames win arbitration as often as their share says.
  return ns * 100 / (100 - opt_.busLoadPercent);
}

void SimAdapter::TakeFrame(const std::string& line, const SimReply& reply) {
  if (opt_.txQueue > 0 && txQueue_.size() >= opt_.txQueue) {
    ++framesRefused_;
    Answer(SimReply{SimReply::Bel, "", false});
    return;
  }
  Answer(reply);  // the acknowledgement tells of the taking, not of the bus
  if (opt_.txQueue == 0) {
    PutOnBus(line);
    return;
  }
  if (txQueue_.empty()) txHeadDoneNs_ = SimNowNs() + FrameNs(line);
  txQueue_.push_back(line);
  Wake();
}

void SimAdapter::PutOnBus(const std::string& frameLine) {
  ++framesOnBus_;
  if (opt_.record) busFrames_.push_back(frameLine);
  if (opt_.echo) QueueFrame(frameLine);
  cv_.notify_all();
}

void SimAdapter::DrainTxQueue(int64_t nowNs) {
  if (txQueue_.empty()) return;
  if (state_.busOff) {
    txHeadDoneNs_ = nowNs + FrameNs(txQueue_.front());  // nothing leaves meanwhile
    return;
  }
  // Frames follow each other on the bus without a gap, even when this
  // thread woke late: several may have finished since the last turn.
  while (!txQueue_.empty() && txHeadDoneNs_ <= nowNs) {
    PutOnBus(txQueue_.front());
    txQueue_.pop_front();
    if (!txQueue_.empty()) txHeadDoneNs_ += FrameNs(txQueue_.front());
  }
}

void SimAdapter::DropTxQueue() {
  framesDropped_ += txQueue_.size();
  txQueue_.clear();
}

uint64_t SimAdapter::FramesOnBus() const { return GetField(framesOnBus_); }
std::vector<std::string> SimAdapter::BusFrames() const { return GetField(busFrames_); }
uint64_t SimAdapter::FramesRefused() const { return GetField(framesRefused_); }
uint64_t SimAdapter::FramesDropped() const { return GetField(framesDropped_); }

size_t SimAdapter::TxQueued() const {
  std::lock_guard<std::mutex> lk(mu_);
  return txQueue_.size();
}

bool SimAdapter::WaitForFramesOnBus(uint64_t count, int timeoutMs) const {
  return WaitForCount(framesOnBus_, count, timeoutMs);
}

// ---------------------------------------------------------------- link ticks

void SimAdapter::ReleaseAtTick(int64_t nowNs) {
  uint64_t queuedEnd = outBase_ + out_.size();
  if (opt_.tickMs == 0) {
    released_ = queuedEnd;
    return;
  }
  if (released_ >= queuedEnd) return;  // nothing waits: no tick is needed
  if (tickDueNs_ == 0) {
    int64_t period = int64_t{opt_.tickMs} * kNsPerMs;
    tickDueNs_ = tickBaseNs_ + ((nowNs - tickBaseNs_) / period + 1) * period;
  }
  if (nowNs < tickDueNs_) return;
  released_ = queuedEnd;
  tickDueNs_ = 0;
}

int64_t SimAdapter::WaitNs(int64_t nowNs, int trafficMs) const {
  int64_t wait = trafficMs < 0 ? -1 : int64_t{trafficMs} * kNsPerMs;
  auto sooner = [&](int64_t at) {
    int64_t left = at > nowNs ? at - nowNs : 0;
    if (wait < 0 || left < wait) wait = left;
  };
  if (!txQueue_.empty() && !state_.busOff) sooner(txHeadDoneNs_);
  if (tickDueNs_ != 0) sooner(tickDueNs_);
  return wait;
}
