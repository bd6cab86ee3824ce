/*
 * Runs the receive, transmit and latency scenarios, each with a fresh AdapterProc. The host side
 * is either a plain raw-tty reader or writer, used as the reference, or the driver opened through
 * OpenDriver with options from DriverOptions. Each frame carries its sequence number big-endian in
 * all eight data bytes and n % 0x800 as its identifier; TxFrame builds that layout and FrameNumber
 * checks it, while SeqCheck tallies lost and out-of-order numbers. CPU figures come from getrusage
 * marks taken around the measured loop. The callback path shares the gCb globals, which
 * DriverReceive resets on each run.
 */
#include "scenarios.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "zepslcan.h"

// ---------------------------------------------------------------- helpers

void SeqCheck::See(uint64_t n) {
  // A gap counts as lost and the check jumps ahead. For example, with next 5 and 8 arriving, lost
  // grows by 3 and next becomes 9. A number below next counts only as disorder.
  ++got;
  if (n == next) {
    ++next;
  } else if (n > next) {
    lost += n - next;
    next = n + 1;
  } else {
    ++disorder;
  }
}

namespace {

// User plus system time in microseconds, for RUSAGE_SELF or RUSAGE_THREAD.
double CpuUs(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// CPU of the whole process and of the calling thread, taken together.
struct CpuMark {
  double process = CpuUs(RUSAGE_SELF);
  double thread = CpuUs(RUSAGE_THREAD);
};

// The driver's share is process time minus the calling thread's time, meaning time spent on the
// other threads. The default to marks the moment of the call, and zero frames divide by 1.
void FillCpu(RxResult& r, const CpuMark& from, const CpuMark& to = CpuMark{}) {
  double frames = r.frames > 0 ? double(r.frames) : 1;
  r.cpuProcessUs = (to.process - from.process) / frames;
  r.cpuDriverUs = ((to.process - from.process) - (to.thread - from.thread)) / frames;
}

// sound requires length 8 and an identifier equal to n % 0x800; for example, frame 0x1234 must
// carry identifier 0x234.
uint64_t FrameNumber(const CanMsg& m, bool* sound) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | m.Data[i];
  *sound = (m.Flags & CAN_FLAG_LEN_MASK) == 8 && m.Id == uint32_t(n % 0x800);
  return n;
}

void SeeFrames(SeqCheck& seq, const CanMsg* msgs, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    bool sound = false;
    uint64_t n = FrameNumber(msgs[i], &sound);
    // An unsound frame counts as disorder without advancing next.
    if (sound)
      seq.See(n);
    else
      ++seq.disorder;
  }
}

// Raw mode with VMIN 1 and VTIME 0, so read waits for at least one byte and returns what is there,
// without line editing or echo. If tcgetattr fails, the fd is still returned with its settings
// unchanged.
int OpenRawTty(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Retries on EINTR and continues after partial writes; any other error or a zero-byte write ends
// it silently.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= size_t(n);
  }
}

double Seconds(int64_t from, int64_t to) { return double(to - from) / 1e9; }

}  // namespace

// Opens the legacy driver on the adapter and starts the bus.
bool OpenDriver(const std::string& tty, const Settings& s, const char* extra, std::string* why) {
  std::string options = DriverOptions(tty, s, extra);
  if (CanInitDriver(options.c_str()) != 0) {
    *why = "CanInitDriver failed";
    return false;
  }
  // Opens device 0 and starts its bus. If either step fails, the driver is shut down again, so a
  // failed call leaves no driver up.
  int32_t r = CanDeviceOpen(0, "");
  if (r == 0) r = CanSetMode(0, OP_CAN_START, CAN_CMD_NONE);
  if (r != 0) {
    *why = "device open / bus start failed: " + std::to_string(r);
    CanDownDriver();
    return false;
  }
  return true;
}

namespace {

// The device status at the end of a run: a FIFO overrun, or a device that
// no longer runs the bus.
void EndStatus(RxResult& r) {
  CanDeviceStatus st{};
  CanGetDeviceStatus(0, &st);
  r.overrunFlag = (st.FifoStatus & CAN_FIFO_SW_OVERRUN) != 0;
  // The note is written only when the device no longer runs the bus; an overrun alone sets only
  // the flag.
  if (st.DrvStatus != CAN_DRV_CAN_RUN) r.note = "device status " + std::to_string(st.DrvStatus);
}

// Receive callback state (the callback runs on the driver's call thread).
SeqCheck gCbSeq;
std::atomic<uint64_t> gCbFrames{0};
std::atomic<int64_t> gCbLastNs{0};

// Bumps the count last, with release ordering, after the tally and the time have been written.
void ZEP_CALL OnFrames(uint32_t, CanMsg* msgs, int32_t count) {
  if (msgs == nullptr || count <= 0) return;
  SeeFrames(gCbSeq, msgs, count);
  gCbLastNs.store(MonoNs(), std::memory_order_relaxed);
  gCbFrames.fetch_add(uint64_t(count), std::memory_order_release);
}

}  // namespace

// us must stay below 1000000, since the whole wait goes into the nanoseconds field.
void PauseUs(int us) {
  timespec ts{0, long(us) * 1000};
  nanosleep(&ts, nullptr);
}

// For example, tty "<tty>" with rxFifo 65536 and an empty extra gives
// "ComDrvType=0;DeviceName=<tty>;CanSpeed1=500;CanRxDFifoSize=65536".
std::string DriverOptions(const std::string& tty, const Settings& s, const char* extra) {
  std::string o = "ComDrvType=0;DeviceName=" + tty + ";CanSpeed1=500";
  if (s.rxFifo != 0) o += ";CanRxDFifoSize=" + std::to_string(s.rxFifo);
  if (extra != nullptr && extra[0] != '\0') o += std::string(";") + extra;
  return o;
}

double LatencyResult::Median() const {
  if (us.empty()) return 0;
  // Works on a copy, so us keeps its order. An even count takes the upper middle; for example, 4
  // samples give index 2.
  std::vector<double> v = us;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double LatencyResult::P99() const {
  if (us.empty()) return 0;
  std::vector<double> v = us;
  // The index is the floor of 0.99 × size, capped at size − 1: 1000 samples give index 990 and 50
  // samples give 49.
  size_t k = std::min(v.size() - 1, size_t(double(v.size()) * 0.99));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// ---------------------------------------------------------------- receive

RxResult PlainReceive(Writer writer, uint64_t n, const Settings& s) {
  RxResult r;
  AdapterProc adapter;
  if (!adapter.Start(writer)) {
    r.note = "adapter did not start";
    return r;
  }
  int fd = OpenRawTty(adapter.TtyPath());
  if (fd < 0) {
    r.note = "cannot open " + adapter.TtyPath();
    return r;
  }
  // The simulator streams only on an open channel.
  WriteAll(fd, "S6\rO\r", 5);
  char buf[1024];
  bool lineStart = true;
  uint64_t frames = 0;
  CpuMark cpu;
  int64_t t0 = MonoNs(), last = t0;
  adapter.Stream(n);
  // Counts one frame for each 't' at the start of a line, with lines ending at '\r'. It stops when
  // n frames are seen, on idleMs of silence, or on a failed read.
  while (frames < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, s.idleMs) <= 0) break;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (lineStart && buf[i] == 't') ++frames;
      lineStart = buf[i] == '\r';
    }
    last = MonoNs();
  }
  r.frames = frames;
  r.unread = n - frames;
  r.seconds = Seconds(t0, last);
  FillCpu(r, cpu);
  adapter.StreamDone(s.idleMs);
  close(fd);
  r.ok = frames == n;
  return r;
}

RxResult DriverReceive(RxMode mode, uint64_t n, const Settings& s) {
  RxResult r;
  AdapterProc adapter;
  if (!adapter.Start(Writer::Fast)) {
    r.note = "adapter did not start";
    return r;
  }
  char extra[128] = "";
  if (mode == RxMode::Callback)
    std::snprintf(extra, sizeof extra, "CanRxDMode=1;CanRxDBufferSize=%u;MinEventSleepTime=%u", s.cbBuffer,
                  s.cbSleepMs);
  if (!OpenDriver(adapter.TtyPath(), s, extra, &r.note)) return r;

  SeqCheck seq;
  std::vector<CanMsg> buf(s.rxBatch);
  // The globals are reset before the callback is registered, so no tally carries over from a
  // previous run.
  gCbSeq = SeqCheck{};
  gCbFrames.store(0);
  if (mode == RxMode::Callback) {
    CanSetRxEventCallback(OnFrames);
    CanSetEvents(CAN_EVENT_RX);
  }
  CpuMark cpu;
  int64_t t0 = MonoNs(), last = t0;
  bool capped = false;
  adapter.Stream(n);
  if (mode == RxMode::Poll) {
    while (seq.got < n) {
      int32_t got = CanReceive(0, buf.data(), int32_t(buf.size()));
      if (got < 0) {
        r.note = "CanReceive: " + std::to_string(got);
        break;
      }
      if (got > 0) {
        SeeFrames(seq, buf.data(), got);
        last = MonoNs();
        // The time cap is checked after each batch and on each empty poll. An empty poll that
        // follows idleMs without data ends the run as idle.
        if (Seconds(t0, last) > s.capSeconds) {
          capped = true;
          break;
        }
      } else if (MonoNs() - last > int64_t(s.idleMs) * 1000000) {
        break;
      } else {
        if (Seconds(t0, MonoNs()) > s.capSeconds) {
          capped = true;
          break;
        }
        PauseUs(50);  // an application that keeps reading without spinning a core
      }
    }
  } else {
    uint64_t seen = 0;
    int64_t progress = t0;
    // This thread only watches the callback's count, ending on idleMs without progress or on the
    // cap.
    while (gCbFrames.load(std::memory_order_acquire) < n) {
      PauseUs(500);
      uint64_t now = gCbFrames.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        progress = MonoNs();
      } else if (MonoNs() - progress > int64_t(s.idleMs) * 1000000) {
        break;
      }
      if (Seconds(t0, MonoNs()) > s.capSeconds) {
        capped = true;
        break;
      }
    }
  }
  CpuMark cpuEnd;
  EndStatus(r);
  CanDownDriver();
  if (mode == RxMode::Callback) {
    // No callback runs once the driver is down: the tally is whole.
    seq = gCbSeq;
    last = gCbLastNs.load();
    CanSetEvents(0);
    CanSetRxEventCallback(nullptr);
  }
  r.frames = seq.got;
  r.lost = seq.lost;
  r.unread = seq.Missing(n);
  if (r.unread > 0 && r.note.empty()) r.note = capped ? "time cap" : "nothing for " + std::to_string(s.idleMs) + " ms";
  r.disorder = seq.disorder;
  r.seconds = Seconds(t0, last);
  FillCpu(r, cpu, cpuEnd);
  if (!capped) adapter.StreamDone(s.idleMs);
  r.ok = r.note.empty() && r.lost == 0 && r.disorder == 0 && r.unread == 0;
  return r;
}

// ---------------------------------------------------------------- transmit

namespace {

// Waits until the adapter has read `n` frame lines, or nothing came for
// idleMs, or capSeconds passed since t0. The time of the last line read.
int64_t AwaitLines(AdapterProc& adapter, uint64_t n, int64_t t0, double capSeconds, int idleMs,
                   uint64_t* got) {
  uint64_t count = 0, before = 0;
  int64_t lastNs = t0, progress = MonoNs();
  for (;;) {
    // A failing LineCount also ends the wait.
    if (!adapter.LineCount(&count, &lastNs)) break;
    if (count >= n) break;
    int64_t now = MonoNs();
    if (count != before) {
      before = count;
      progress = now;
    } else if (now - progress > int64_t(idleMs) * 1000000) {
      break;
    }
    if (capSeconds > 0 && Seconds(t0, now) > capSeconds) break;
    PauseUs(1000);
  }
  *got = count;
  // With no line read, t0 is returned, so the caller computes zero seconds.
  return count > 0 ? lastNs : t0;
}

}  // namespace

// Flags 8 is the length of 8 that FrameNumber requires, and the bytes are big-endian, so
// FrameNumber(TxFrame(n)) gives back n.
CanMsg TxFrame(uint64_t n) {
  CanMsg m{};
  m.Id = uint32_t(n % 0x800);
  m.Flags = 8;
  for (int i = 0; i < 8; ++i) m.Data[i] = uint8_t(n >> (56 - 8 * i));
  return m;
}

TxResult DriverTransmit(bool ack, uint64_t n, double capSeconds, const Settings& s) {
  TxResult r;
  AdapterProc adapter;
  if (!adapter.Start(Writer::Fast)) {
    r.note = "adapter did not start";
    return r;
  }
  if (capSeconds <= 0) capSeconds = s.capSeconds;
  if (!OpenDriver(adapter.TtyPath(), s, "", &r.note)) return r;
  adapter.SetAck(ack);
  adapter.ResetLines();
  std::vector<CanMsg> frames(1024);
  double cpu0 = CpuUs(RUSAGE_SELF);
  int64_t t0 = MonoNs();
  uint64_t queued = 0;
  while (queued < n) {
    if (capSeconds > 0 && Seconds(t0, MonoNs()) > capSeconds) break;
    uint64_t k = std::min<uint64_t>(frames.size(), n - queued);
    for (uint64_t i = 0; i < k; ++i) frames[i] = TxFrame(queued + i);
    // Batches of up to 1024 frames. q can be smaller than k, in which case the rest of that batch
    // is rebuilt and offered again on the next pass.
    int32_t q = CanTransmit(0, frames.data(), int32_t(k));
    // A completely full transmit FIFO refuses the whole call with -1.
    if (q == -1 && CanTransmitGetCount(0) > 0) q = 0;
    if (q < 0) {
      r.note = "CanTransmit: " + std::to_string(q);
      break;
    }
    queued += uint64_t(q);
    if (uint64_t(q) < k) PauseUs(200);  // the transmit FIFO is full
  }
  uint64_t got = 0;
  int64_t last = AwaitLines(adapter, n, t0, capSeconds, s.idleMs, &got);
  // The CPU time covers the whole process, including the wait for the adapter's lines.
  r.cpuUs = (CpuUs(RUSAGE_SELF) - cpu0) / double(got > 0 ? got : 1);
  r.frames = got;
  r.seconds = Seconds(t0, last);
  CanDownDriver();
  r.ok = r.note.empty() && got == n;
  if (r.note.empty() && got < n) r.note = "time cap";
  return r;
}

TxResult PlainTransmit(uint64_t n, const Settings& s) {
  TxResult r;
  AdapterProc adapter;
  if (!adapter.Start(Writer::Fast)) {
    r.note = "adapter did not start";
    return r;
  }
  int fd = OpenRawTty(adapter.TtyPath());
  WriteAll(fd, "S6\rO\r", 5);
  adapter.SetAck(true);
  // The 20 ms pause comes before ResetLines, so the adapter takes the opening lines first and
  // counting starts from the frame lines.
  PauseUs(20000);
  adapter.ResetLines();
  // The line of each frame on its own write, as a driver without batching does.
  double cpu0 = CpuUs(RUSAGE_SELF);
  int64_t t0 = MonoNs();
  for (uint64_t i = 0; i < n; ++i) {
    char line[32];
    size_t len = FrameLine(i, line);
    WriteAll(fd, line, len);
  }
  uint64_t got = 0;
  int64_t last = AwaitLines(adapter, n, t0, 0, s.idleMs, &got);
  r.cpuUs = (CpuUs(RUSAGE_SELF) - cpu0) / double(got > 0 ? got : 1);
  r.frames = got;
  r.seconds = Seconds(t0, last);
  close(fd);
  r.ok = got == n;
  return r;
}

// ---------------------------------------------------------------- latency

namespace {

// A latency run's adapter and host side: the driver, or the tty opened
// plainly. The host closes before the adapter ends.
struct LatencyHost {
  bool driver;
  AdapterProc adapter;
  int fd = -1;
  bool open = false;

  bool Open(const Settings& s, std::string* why) {
    if (!adapter.Start(Writer::Fast)) {
      *why = "adapter did not start";
      return false;
    }
    if (driver) {
      open = OpenDriver(adapter.TtyPath(), s, "", why);
      return open;
    }
    fd = OpenRawTty(adapter.TtyPath());
    if (fd < 0) {
      *why = "cannot open " + adapter.TtyPath();
      return false;
    }
    WriteAll(fd, "S6\rO\r", 5);
    PauseUs(20000);
    tcflush(fd, TCIFLUSH);  // the answers
    return open = true;
  }
  // Takes down the driver only when Open brought it up, and closes the plain fd if one was opened.
  ~LatencyHost() {
    if (driver && open) CanDownDriver();
    if (fd >= 0) close(fd);
  }
};

}  // namespace

LatencyResult ReceiveLatency(bool driver, int samples, const Settings& s) {
  LatencyResult r;
  LatencyHost host{driver, {}};
  if (!host.Open(s, &r.note)) return r;
  AdapterProc& adapter = host.adapter;
  int fd = host.fd;
  // A fixed seed gives the same 0.5–1.5 ms gaps on every run, and 9 is used for transmit.
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> gap(500, 1500);
  CanMsg buf[16];
  for (int i = 0; i < samples; ++i) {
    PauseUs(gap(rng));  // an idle bus between frames
    adapter.WriteOne(uint64_t(i));
    int64_t seen = 0;
    int64_t start = MonoNs();
    for (;;) {
      if (driver) {
        // Polls without sleeping, but yields the core to the driver's
        // thread when both want it.
        int32_t got = CanReceive(0, buf, 16);
        if (got > 0) {
          seen = MonoNs();
          break;
        }
        sched_yield();
      } else {
        char line[64];
        pollfd p{fd, POLLIN, 0};
        // Any bytes read count as the frame seen; each poll waits at most 100 ms within the 2 s
        // limit.
        if (poll(&p, 1, 100) > 0 && read(fd, line, sizeof line) > 0) {
          seen = MonoNs();
          break;
        }
      }
      if (MonoNs() - start > 2000000000LL) break;
    }
    int64_t written = 0;
    if (!adapter.OneWritten(&written) || seen == 0) {
      r.note = "frame " + std::to_string(i) + " not seen";
      break;
    }
    // Latency is the host's time seen minus the adapter's own write time from OneWritten.
    r.us.push_back(double(seen - written) / 1000.0);
  }
  r.ok = r.note.empty();
  return r;
}

LatencyResult TransmitLatency(bool driver, int samples, const Settings& s) {
  LatencyResult r;
  LatencyHost host{driver, {}};
  if (!host.Open(s, &r.note)) return r;
  AdapterProc& adapter = host.adapter;
  int fd = host.fd;
  adapter.SetAck(true);
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> gap(500, 1500);
  uint64_t before = 0;
  int64_t lastNs = 0;
  // before is the adapter's line count before the first sample; each sample waits for the count to
  // move past it.
  adapter.LineCount(&before, &lastNs);
  for (int i = 0; i < samples; ++i) {
    PauseUs(gap(rng));
    CanMsg m = TxFrame(uint64_t(i));
    char line[32];
    size_t len = FrameLine(uint64_t(i), line);
    int64_t t0 = MonoNs();
    if (driver)
      CanTransmit(0, &m, 1);
    else
      WriteAll(fd, line, len);
    uint64_t count = before;
    while (count == before && MonoNs() - t0 < 2000000000LL) {
      PauseUs(100);
      adapter.LineCount(&count, &lastNs);
    }
    if (count == before) {
      r.note = "line " + std::to_string(i) + " not seen";
      break;
    }
    before = count;
    // Measured to the adapter's time for its last line, with the count checked every 100 µs.
    r.us.push_back(double(lastNs - t0) / 1000.0);
    if (!driver) tcflush(fd, TCIFLUSH);  // the answers
  }
  r.ok = r.note.empty();
  return r;
}
