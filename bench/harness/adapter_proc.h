// The adapter side of the end-to-end benchmarks, run in a process of its own
// so that its CPU time never counts as the driver's. It serves a pty master:
// commands are answered as the simulated adapter answers them (SimExecute),
// and on request it streams numbered frames as fast as the link takes them,
// writes single frames with the time of the write, and reports the time at
// which each frame line from the host was read.
//
// Frame n is "t" + (n mod 0x800) as 3 hex digits + "8" + n as 16 hex digits,
// the same lines the simulator's generated traffic carries, so the reader
// can check order and loss from the payload alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Which writer serves the stream.
enum class Writer {
  Fast,  // this process's own writer: whole buffers of precomputed lines
  Sim,   // the simulated adapter's generated traffic (StartTraffic(0, N))
};

class AdapterProc {
 public:
  // Forks the adapter process; TtyPath() then names the slave side.
  bool Start(Writer writer);
  // Asks the process to end and reaps it.
  void Stop();
  ~AdapterProc() { Stop(); }

  const std::string& TtyPath() const { return tty_; }

  // Streams frames 0..count-1 as fast as the link takes them. Returns at
  // once; StreamDone waits (up to timeoutMs) for the last byte to be written.
  bool Stream(uint64_t count);
  bool StreamDone(int timeoutMs);
  // Asks for frame `n` to be written now and returns at once; OneWritten
  // then gives CLOCK_MONOTONIC (ns) taken just before the write.
  bool WriteOne(uint64_t n);
  bool OneWritten(int64_t* writeNs);
  // Answer each frame line from the host with "z"/"Z" (on) or nothing.
  bool SetAck(bool on);
  // Frame lines from the host so far, and the time the last one was read.
  bool LineCount(uint64_t* count, int64_t* lastNs);
  // Forget the lines counted so far.
  bool ResetLines();

 private:
  bool Post(uint32_t cmd, uint64_t arg);
  bool Take(uint32_t kind, uint64_t* value, int64_t* ns, int timeoutMs);
  bool Ask(uint32_t cmd, uint64_t arg, uint64_t* value, int64_t* ns);
  pid_t pid_ = -1;
  int ctl_ = -1;
  std::string tty_;
};

// Waits up to graceMs for the child to end, then kills it; *pid becomes -1.
void ReapChild(pid_t* pid, int graceMs);
// CLOCK_MONOTONIC in ns; the same clock in every process of the machine.
int64_t MonoNs();
// Formats frame n as its line with CR; returns the length (22).
size_t FrameLine(uint64_t n, char* out);
