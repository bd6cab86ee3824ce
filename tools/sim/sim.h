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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// State of the adapter's CAN channel, as the commands "C", "O" and "L" (or
// "M0"/"M1" before "O") set it.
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

// Bits of the status-flag byte ("F" + two hex digits). Bus-off has no bit of
// its own: the bus-error bit only says that an error counter went up, which
// it does on the way to bus-off as on any bus without a second node. The
// controller's state itself is told by the "f" answer (node_sts=...).
constexpr uint8_t kSimStatusErrorWarning = 0x04;
constexpr uint8_t kSimStatusOverrun = 0x08;
constexpr uint8_t kSimStatusErrorPassive = 0x20;
constexpr uint8_t kSimStatusBusError = 0x80;

// What the host set up on the adapter, and its status flags.
struct SimState {
  SimChannel channel = SimChannel::Closed;
  std::string bitRate;     // "S0".."S8" or "sXXXX" as last accepted; "" if none
  int stampSetting = -1;   // 0 or 1 as last accepted by "Z"; -1 if none
  uint8_t statusFlags = 0; // answered to "F", set by SendStatus / SetStatusFlags
  bool busOff = false;     // the controller is bus-off (told by "f" only)
  uint8_t errorsTx = 0;    // the controller's error counters, told by "f"
  uint8_t errorsRx = 0;
  bool listenMode = false; // "M1" chosen (only where listen-only is "M1")
};

struct SimOptions {
  bool ack = false;    // answer each accepted frame line with "z" / "Z" and CR
  bool echo = false;   // send each accepted frame line back as a received frame
  bool crlf = false;   // end every line the adapter sends with CR LF instead of CR
  bool record = true;  // keep received lines for Lines(); off for long benchmark runs
  SimStamps stamps = SimStamps::Follow;
  // If not empty: a symbolic link to the tty made at this path. An existing
  // path is replaced only if it is a link to a pseudo-terminal that is gone;
  // Start fails for anything else.
  std::string link;

  // ---- how a real adapter differs (see SimAdapter::SimDialect) ----
  // No acknowledgement (CR), refusal (BEL) or "z"/"Z" for any command or
  // frame line; known lines are still executed. Answers that carry data
  // ("F", "V", "N") are still sent, so a mute adapter can still be polled.
  bool mute = false;
  bool knowsTimestamps = true;  // false: "Z" is unknown (BEL, not executed)
  bool listenM1 = false;        // listen-only is "M1" ("M0" normal) before "O"; "L" unknown
  bool statusOnPoll = false;    // status changes go out only as the answer to "F"
  // "f" is answered with the controller's state, its error counters and the
  // bus load ("f: node_sts=ER_ACTV, last_err_code=0, err_cnt_tx_rx=[0x00,
  // 0x00], est_bus_load_percent=0"); false: "f" is unknown (BEL).
  bool knowsNodeStatus = true;
  // Share of the bus (0 to 90 %) that other nodes' frames take: the queue
  // drains that much slower than the nominal rate.
  unsigned busLoadPercent = 0;
  // > 0: accepted frame lines wait in a transmit queue of this many frames
  // that drains onto the bus at the bus rate; a full queue refuses (BEL).
  // 0: frames reach the bus at once.
  unsigned txQueue = 0;
  unsigned busKbit = 0;  // bus rate of the drain; 0: from "S0".."S8" ("s...": 500)
  // > 0: bytes leave only at ticks of this period, all queued ones together,
  // as a USB-serial chip's latency timer sends them.
  unsigned tickMs = 0;
  std::string version = "V1011";  // the answer to "V"; empty: "V" refused
  std::string serial = "NSIM1";   // the answer to "N"; empty: "N" refused
};

// Bits a frame occupies on the bus, with the stuff bits to expect.
unsigned SimFrameBits(const std::string& frameLine);
// The bus rate in kbit/s for a bit-rate line ("S0".."S8", "s..." = 500).
unsigned SimBusKbit(const std::string& bitRateLine);

struct SimReply;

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

  // ---- dialect: the options of that name, switchable while running ----
  // Fills the dialect fields of `options` (ack, mute, knowsTimestamps,
  // listenM1, statusOnPoll, knowsNodeStatus, txQueue, busKbit, tickMs) with a
  // named profile;
  // the other fields stay. False for an unknown name. Names:
  //   ideal          answers everything, no queue, no ticks (the default)
  //   mute           answers nothing, no "Z", "M1" listen-only, status only
  //                  on "F", a 16-frame queue
  //   no-timestamps  as ideal, but "Z" is unknown
  //   listen-m1      as ideal, but listen-only is "M1"
  //   polled         acknowledges frames, status only on "F", a 16-frame
  //                  queue, 1 ms ticks
  //   usb            ideal + acknowledges frames + a 16-frame queue + 1 ms ticks
  //   usb-slow       as usb with 16 ms ticks (a latency timer left at default)
  //   canable2       acknowledges frames, status only on "F" (whose 0x80 is a
  //                  bus error, never bus-off), the controller's state on
  //                  "f", a 16-frame queue, 1 ms ticks
  static bool SimDialect(const std::string& name, SimOptions* options);
  static std::vector<std::string> DialectNames();
  SimOptions Options() const;
  void SetMute(bool on);
  void SetKnowsTimestamps(bool on);
  void SetListenM1(bool on);
  void SetStatusOnPoll(bool on);
  // Frames beyond a smaller size stay queued; 0 puts the queued ones on the bus.
  void SetTxQueue(unsigned frames);
  void SetBusKbit(unsigned kbit);
  void SetTickMs(unsigned ms);  // 0 sends what waits at once
  void SetVersion(const std::string& text);
  void SetSerial(const std::string& text);

  // ---- bus state ----
  // Sets the status flags; unless statusOnPoll, sends the status line when
  // they change. The bus-off bit makes frame lines refused until cleared
  // (a channel reopened with "C"/"O" stays bus-off); the queue waits meanwhile.
  void SetStatusFlags(uint8_t flags);
  // Bus-off on: frame lines are refused, "f" says BUS_OFF, the transmit
  // error counter reads 0xFF and the bus-error flag is set. Off: all cleared.
  void SetBusOff(bool on);
  bool BusOff() const;
  void SetErrorCounters(uint8_t tx, uint8_t rx);
  void SetKnowsNodeStatus(bool on);
  void SetBusLoadPercent(unsigned percent);  // at most 90

  // ---- the simulated bus ----
  uint64_t FramesOnBus() const;              // frames that reached the bus
  std::vector<std::string> BusFrames() const;  // their lines in bus order (while recording)
  bool WaitForFramesOnBus(uint64_t count, int timeoutMs) const;
  // Frame lines refused (BEL), or silently not taken when mute.
  uint64_t FramesRefused() const;
  // Queued frames thrown away by "C" (or by a reconnect, a power cycle).
  uint64_t FramesDropped() const;
  size_t TxQueued() const;  // frames waiting in the transmit queue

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
  // arrived; it may call the adapter's methods. The one hook object is
  // kept: state it holds lasts from line to line.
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
  // Bytes the host can read now from the tty (its input queue); -1 for a
  // descriptor handed in. Bytes written are not there at once: the kernel
  // moves them into the queue on a worker of its own.
  int HostInputQueued() const;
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
  void Answer(const SimReply& reply);
  void TakeFrame(const std::string& line, const SimReply& reply);
  void PutOnBus(const std::string& frameLine);
  int64_t FrameNs(const std::string& frameLine) const;
  void DrainTxQueue(int64_t nowNs);
  void DropTxQueue();
  void ReleaseAtTick(int64_t nowNs);
  int64_t WaitNs(int64_t nowNs, int trafficMs) const;
  void SetStatusLocked(uint8_t flags, bool send);
  SimAnswer TakeRule(const std::string& line);
  void QueueBytes(const std::string& bytes, bool isFrame);
  void QueueLine(const std::string& text, bool isFrame);
  void QueueFrame(const std::string& frameLine);
  void GenerateTraffic(int64_t nowMs);
  int TrafficTimeoutMs(int64_t nowMs) const;
  size_t WritableEnd() const;  // out_ index up to which the link may take bytes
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
  // Shared, so the hook runs unlocked on a reference instead of a copy: a
  // copy per call would lose the state a hook keeps between lines.
  std::shared_ptr<std::function<void(const std::string&)>> lineHook_;

  // output: out_[outPos_..] is not written yet; out_[0] is byte number
  // outBase_ of everything queued; frame ends are such byte numbers
  std::string out_;
  size_t outPos_ = 0;
  uint64_t outBase_ = 0;
  uint64_t bytesSent_ = 0;
  std::deque<uint64_t> frameEnds_;
  uint64_t framesSent_ = 0;

  // the simulated bus and the transmit queue before it
  std::deque<std::string> txQueue_;
  int64_t txHeadDoneNs_ = 0;  // when the queue's first frame is on the bus
  uint64_t framesOnBus_ = 0;
  uint64_t framesRefused_ = 0;
  uint64_t framesDropped_ = 0;
  std::vector<std::string> busFrames_;

  // link ticks: output up to byte number released_ may be written
  uint64_t released_ = 0;
  int64_t tickBaseNs_ = 0;
  int64_t tickDueNs_ = 0;  // the tick that sends what waits; 0: none due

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
