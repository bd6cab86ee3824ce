// The end-to-end measurements: each starts its own adapter process, runs
// one scenario and returns figures measured by the harness's own clock
// (CLOCK_MONOTONIC, shared with the adapter process and the peer script).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter_proc.h"
#include "zepslcan.h"

// Order check of the numbered frames a reader got.
struct SeqCheck {
  uint64_t next = 0;      // the number expected next
  uint64_t got = 0;       // frames seen
  uint64_t lost = 0;      // numbers skipped
  uint64_t disorder = 0;  // frames older than one already seen, or malformed
  void See(uint64_t n);
  uint64_t Missing(uint64_t expected) const { return expected > next ? expected - next : 0; }
};

struct RxResult {
  bool ok = false;
  std::string note;
  uint64_t frames = 0;
  uint64_t lost = 0;          // numbers missing among those read
  uint64_t unread = 0;        // not read yet when the time cap ended the run
  uint64_t disorder = 0;
  bool overrunFlag = false;   // the device status reported a FIFO overrun
  double seconds = 0;         // from the stream request to the last frame seen
  double cpuProcessUs = 0;    // user+system of this process, per frame
  double cpuDriverUs = 0;     // the same without the reading thread's own time
  double Rate() const { return seconds > 0 ? double(frames) / seconds : 0; }
};

struct TxResult {
  bool ok = false;
  std::string note;
  uint64_t frames = 0;  // frame lines the adapter read
  double seconds = 0;   // from the first CanTransmit to the last line read
  double cpuUs = 0;     // user+system of the sending process, per frame
  double Rate() const { return seconds > 0 ? double(frames) / seconds : 0; }
};

struct LatencyResult {
  bool ok = false;
  std::string note;
  std::vector<double> us;  // one figure per sample
  double Median() const;
  double P99() const;
};

enum class RxMode { Poll, Callback };

struct Settings {
  uint32_t rxFifo = 0;        // CanRxDFifoSize (0: the driver's default)
  uint32_t rxBatch = 1024;    // frames per CanReceive
  uint32_t cbBuffer = 1024;   // CanRxDBufferSize in callback mode
  uint32_t cbSleepMs = 0;     // MinEventSleepTime in callback mode
  int idleMs = 3000;          // a reader gives up after this long without a frame
  double capSeconds = 30;     // a driver receive or transmit run ends after this long
  std::string python = "/usr/bin/python3";
  std::string peerScript;
};

// The ceiling: a plain reader of the tty, 1024 bytes a read.
RxResult PlainReceive(Writer writer, uint64_t n, const Settings& s);
// The driver through the public API: CanReceive in batches, or the receive
// callback with CanRxDMode.
RxResult DriverReceive(RxMode mode, uint64_t n, const Settings& s);
// CanTransmit of n frames to an adapter that answers each line, or not.
TxResult DriverTransmit(bool ack, uint64_t n, double capSeconds, const Settings& s);
// Plain write() of n lines to the tty: the transmit reference.
TxResult PlainTransmit(uint64_t n, const Settings& s);
// Adapter write -> reader sees the frame: the driver's polling CanReceive,
// or a plain blocking read of the tty (the reference).
LatencyResult ReceiveLatency(bool driver, int samples, const Settings& s);
// Host sends one frame on an idle bus -> the adapter has read the line:
// CanTransmit, or a plain write() of the line (the reference).
LatencyResult TransmitLatency(bool driver, int samples, const Settings& s);
// The peer: python-can's slcan interface on the same adapter.
RxResult PeerReceive(uint64_t n, const Settings& s);
TxResult PeerTransmit(bool ack, uint64_t n, const Settings& s);

// Frame n as the benchmarks send it: identifier n mod 0x800, 8 bytes of n.
CanMsg TxFrame(uint64_t n);
void PauseUs(int us);
// The driver on tty: the legacy driver opened and its bus started. False
// (with *why) when it could not be.
bool OpenDriver(const std::string& tty, const Settings& s, const char* extra, std::string* why);

// Options string of the legacy driver for the adapter on tty.
std::string DriverOptions(const std::string& tty, const Settings& s, const char* extra = "");
