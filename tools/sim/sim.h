// The simulated SLCAN adapter: serves the adapter's side of the SLCAN line
// protocol on a pseudo-terminal (or on a descriptor handed in), so that
// applications, tests and benchmarks run without hardware.
//
// It knows nothing of the driver; only POSIX and the standard library.
// All methods are thread-safe; the adapter does its I/O on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// State of the adapter's CAN channel, as the commands "C", "O" and "L" set it.
enum class SimChannel { Closed, Open, ListenOnly };

// How the adapter answers lines that begin with a chosen prefix.
enum class SimAnswer {
  Normal,  // execute the line and answer as the protocol says
  Refuse,  // answer BEL without executing it
  Ignore,  // answer nothing and do not execute it
};

// Whether frame lines the adapter sends (injected, generated, echoed) carry
// a 4-digit time stamp of the adapter clock.
enum class SimStamps {
  Follow,  // as the host chose with "Z0"/"Z1" (none before either arrived)
  Always,
  Never,
};

// What the host set up on the adapter, and its status flags.
struct SimState {
  SimChannel channel = SimChannel::Closed;
  std::string bitRate;     // "S0".."S8" or "sXXXX" as last accepted; "" if none
  int stampSetting = -1;   // 0 or 1 as last accepted by "Z"; -1 if none
  uint8_t statusFlags = 0; // answered to "F", set by SendStatus
};

struct SimOptions {
  bool ack = false;    // answer each accepted frame line with "z" / "Z" and CR
  bool echo = false;   // send each accepted frame line back as a received frame
  bool crlf = false;   // end every line the adapter sends with CR LF instead of CR
  bool record = true;  // keep received lines for Lines(); off for long benchmark runs
  SimStamps stamps = SimStamps::Follow;
  std::string link;    // if not empty: a symbolic link to the tty made at this path
};

class SimAdapter {
 public:
  explicit SimAdapter(SimOptions options = {});
  // Serves `fd` (an open tty or pty master) instead of a pty of its own.
  // The adapter takes the descriptor over and closes it on Disconnect/Stop.
  SimAdapter(int fd, SimOptions options = {});
  ~SimAdapter();
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  // Creates the pty (unless a descriptor was given), the link and the thread.
  // False on failure; Error() then says why.
  bool Start();
  // Ends the thread, closes the link's descriptors and removes the symlink.
  void Stop();
  std::string Error() const;
  // The path the host opens: the pty's slave path (empty for a given fd).
  std::string TtyPath() const;

  // ---- behaviour ----
  void SetAck(bool on);
  void SetEcho(bool on);
  void SetCrLf(bool on);
  void SetStamps(SimStamps stamps);
  // While silent the adapter answers nothing and executes nothing; received
  // lines are still recorded, generated traffic pauses, Inject/Send still go.
  void SetSilent(bool on);
  // Lines beginning with `prefix` get `answer`; `times` > 0 limits the rule to
  // that many lines, after which it is dropped. A newer rule for the same
  // prefix replaces the older; the longest matching prefix wins.
  void SetAnswer(const std::string& prefix, SimAnswer answer, int times = -1);
  void ClearAnswers();
  // Sets the adapter clock (milliseconds, wraps at 60000) to `ms` now.
  void SetClock(uint32_t ms);
  uint16_t Clock() const;

  // ---- state the host gave ----
  SimState State() const;
  SimChannel Channel() const;
  std::string BitRate() const;
  int TimeStampSetting() const;

  // ---- lines received (without their CR) ----
  std::vector<std::string> Lines() const;
  size_t LineCount() const;  // counts also the lines not kept while recording is off
  void ClearLines();
  // True as soon as `line` is among the received lines from index `from` on;
  // false after `timeoutMs` without it (and always while recording is off).
  bool WaitForLine(const std::string& line, int timeoutMs, size_t from = 0) const;
  // True as soon as at least `count` lines were received.
  bool WaitForLineCount(size_t count, int timeoutMs) const;
  // Called on the adapter's thread for every received line, soon after it
  // arrived; it may call the adapter's methods.
  void SetLineHook(std::function<void(const std::string&)> hook);

  // ---- what the adapter sends ----
  // A frame line ("t1232AABB"); a time stamp is appended as SimStamps says.
  // Sent whatever the channel state, exactly as given otherwise.
  void Inject(const std::string& frameLine);
  // A frame line with this exact 16-bit time stamp appended.
  void InjectStamped(const std::string& frameLine, uint16_t stamp);
  // Any text followed by the line end.
  void SendLine(const std::string& text);
  // Bytes exactly as given.
  void SendBytes(const std::string& bytes);
  // A status line "F" + two hex digits; also what an "F" command answers.
  void SendStatus(uint8_t flags);
  // Generated frames while the channel is open or listen-only: `rate` frames
  // per second, or as fast as the link takes them when `rate` is 0; stops
  // after `count` frames (0: no end). Frame n is "t" + (n mod 0x800) as 3
  // digits + "8" + n as 16 hex digits, so a reader can check order and loss.
  void StartTraffic(double rate, uint64_t count = 0);
  void StopTraffic();
  // Frame lines written out completely (injected, generated, echoed).
  uint64_t FramesSent() const;
  uint64_t BytesSent() const;
  // True as soon as FramesSent() reaches `count`.
  bool WaitForFramesSent(uint64_t count, int timeoutMs) const;

  // ---- faults ----
  // Closes the adapter's side: the host sees a hang-up. Pending output is lost.
  void Disconnect();
  // After Disconnect: a fresh pty (new TtyPath, the symlink follows) and a
  // power-on state (channel closed, no bit rate, no "Z"). False for a given fd.
  bool Reconnect();
  bool Connected() const;

 private:
  struct Rule {
    std::string prefix;
    SimAnswer answer;
    int times;
  };

  template <class T>
  void SetField(T& field, T value) {
    std::lock_guard<std::mutex> lk(mu_);
    field = value;
  }
  template <class T>
  T GetField(const T& field) const {
    std::lock_guard<std::mutex> lk(mu_);
    return field;
  }
  template <class T>
  bool WaitForCount(const T& counter, T count, int timeoutMs) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
  }
  bool OpenPty();
  void CloseLink();
  void MakeSymlink();
  void RemoveSymlink();
  void Wake();
  void RunInThread(const std::function<void()>& task);
  void RunTasks();
  void ThreadMain();
  void ReadInput();
  void TakeByte(char c);
  void HandleLine(const std::string& line);
  SimAnswer TakeRule(const std::string& line);
  void QueueBytes(const std::string& bytes, bool isFrame);
  void QueueLine(const std::string& text, bool isFrame);
  void QueueFrame(const std::string& frameLine);
  void GenerateTraffic(int64_t nowMs);
  int TrafficTimeoutMs(int64_t nowMs) const;
  void Flush();
  void DropOutput();
  uint16_t ClockLocked() const;
  bool StampsOnLocked() const;

  SimOptions opt_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // lines, frames sent, tasks done
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  int wakeRead_ = -1;  // self-pipe that ends the thread's poll
  int wakeWrite_ = -1;
  int fd_ = -1;        // the descriptor served (pty master or given fd)
  int slaveFd_ = -1;   // held open so the master never sees a hang-up of its own
  bool ownPty_ = true;
  bool peerGone_ = false;
  std::string ttyPath_;
  std::string error_;

  std::deque<std::function<void()>> tasks_;
  uint64_t tasksDone_ = 0;
  uint64_t tasksQueued_ = 0;

  // protocol state
  SimState state_;
  bool silent_ = false;
  std::vector<Rule> rules_;
  std::string inLine_;
  bool inOverlong_ = false;
  int64_t clockBaseMs_ = 0;  // steady ms at which the clock read 0
  std::vector<std::string> lines_;
  size_t lineCount_ = 0;
  std::vector<std::string> hookLines_;  // received since the hook last ran
  std::function<void(const std::string&)> lineHook_;

  // output: out_[outPos_..] is not written yet; out_[0] is byte number
  // outBase_ of everything queued; frame ends are such byte numbers
  std::string out_;
  size_t outPos_ = 0;
  uint64_t outBase_ = 0;
  uint64_t bytesSent_ = 0;
  std::deque<uint64_t> frameEnds_;
  uint64_t framesSent_ = 0;

  // generated traffic
  bool traffic_ = false;
  double trafficRate_ = 0;
  uint64_t trafficLimit_ = 0;
  uint64_t trafficMade_ = 0;
  int64_t trafficBaseMs_ = 0;
  uint64_t trafficBaseCount_ = 0;
  bool trafficFlowing_ = false;
};

const char* SimChannelName(SimChannel channel);  // "closed", "open", "listen-only"
