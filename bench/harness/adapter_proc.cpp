/*
 * Runs the adapter side of the end-to-end benchmarks in a child process and drives it from the
 * host over a Unix seqpacket socket pair. AdapterProc::Start forks and re-executes the running
 * program with "--adapter", a writer name and the socket's descriptor number, the arguments
 * AdapterMain takes, then waits for a kReady reply that carries the tty path. After that, each
 * host call posts one fixed-size Request and, where it waits, takes one fixed-size Reply of an
 * expected kind. ServeFast serves its own pty with non-blocking buffered writes and parses
 * commands itself, while ServeSim hands each request to a SimAdapter. Stop posts kQuit, closes the
 * socket and reaps the child.
 */
#include "adapter_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/sim.h"
#include "sim/sim_protocol.h"

namespace {

// Both servers leave their loop with status 0 on kQuit or any unknown command, because neither
// switch has a case for them.
enum Cmd : uint32_t { kStream = 1, kOne, kAck, kCount, kReset, kQuit };
enum Kind : uint32_t { kReady = 1, kDone, kReply, kFailed };

// Sent as raw bytes in one datagram, so the layout must match on both sides; it does, because both
// sides run the same executable.
struct Request {
  uint32_t cmd;
  uint64_t arg;
};

// A tty path travels in a reply whole: the text holds any name ptsname_r
// gives into kPathMax, so the host never opens a cut-off path.
constexpr size_t kPathMax = 128;

struct Reply {
  uint32_t kind;
  uint64_t value;
  int64_t ns;
  char text[kPathMax];
};

// Keeps the stream this far ahead of the link: enough that the writer never
// waits on its own formatting.
constexpr size_t kAhead = 64 * 1024;

// snprintf cuts text to kPathMax - 1 characters and always ends it with a NUL. MSG_NOSIGNAL makes
// a closed host show up as an error from send rather than SIGPIPE. The send is retried only on
// EINTR; any other failure is dropped.
void SendReply(int ctl, uint32_t kind, uint64_t value = 0, int64_t ns = 0, const char* text = "") {
  Reply r{};
  r.kind = kind;
  r.value = value;
  r.ns = ns;
  std::snprintf(r.text, sizeof r.text, "%s", text);
  while (send(ctl, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Raw mode on both pty ends stops the line discipline from translating CR or echoing, so the bytes
// arrive exactly as written. VMIN=1 with VTIME=0 makes a blocking read wait for at least one byte.
// If tcgetattr fails, the terminal settings are left unchanged.
void MakeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

// The fast writer and answerer on a pty of its own.
int ServeFast(int ctl) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  char name[kPathMax];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    SendReply(ctl, kFailed, 0, 0, "pty");
    return 1;
  }
  // Held open so the master never reports a hang-up between the host's opens.
  int slave = open(name, O_RDWR | O_NOCTTY);
  MakeRaw(slave);
  MakeRaw(master);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  SendReply(ctl, kReady, 0, 0, name);

  SimState state;
  bool ack = false;
  std::string in;
  std::string out;
  size_t outPos = 0;
  uint64_t next = 0, end = 0;
  bool streaming = false;
  uint64_t lines = 0;
  int64_t lastLineNs = 0;
  char frame[32];

  for (;;) {
    if (streaming) {
      // Formats frames only while fewer than kAhead bytes are still unsent, so memory stays
      // bounded whatever count Stream asks for.
      while (next < end && out.size() - outPos < kAhead) {
        size_t n = FrameLine(next++, frame);
        out.append(frame, n);
      }
    }
    while (outPos < out.size()) {
      ssize_t n = write(master, out.data() + outPos, out.size() - outPos);
      if (n > 0) {
        outPos += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Zero or a non-EINTR error also ends the flush; the remaining bytes wait for the next
      // POLLOUT.
      break;  // EAGAIN: the link is full; poll says when it takes more
    }
    if (outPos == out.size()) {
      out.clear();
      outPos = 0;
    } else if (outPos > kAhead) {
      out.erase(0, outPos);
      outPos = 0;
    }
    // A stream counts as done only when every number is formatted and every byte is written, so
    // the kDone time marks the write of the last byte.
    if (streaming && next == end && out.empty()) {
      streaming = false;
      SendReply(ctl, kDone, end, MonoNs());
    }

    pollfd fds[2] = {{master, POLLIN, 0}, {ctl, POLLIN, 0}};
    if (!out.empty() || streaming) fds[0].events |= POLLOUT;
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;

    // Every byte of one read shares the timestamp taken after that read. Commands end at CR, LF is
    // ignored and empty commands are skipped. Replies are queued in out and go out with the next
    // flush.
    if (fds[0].revents & POLLIN) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      int64_t now = MonoNs();
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') continue;
        if (c != '\r') {
          in += c;
          continue;
        }
        if (in.empty()) continue;
        SimReply reply = SimExecute(state, in, ack);
        if (reply.frame) {
          ++lines;
          lastLineNs = now;
        }
        if (reply.kind == SimReply::Bel) out += '\a';
        if (reply.kind == SimReply::Line) out += reply.text + "\r";
        in.clear();
      }
    }
    // POLLHUP counts too, so a host that closed the socket makes recv return 0 and the server
    // ends.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      Request q{};
      ssize_t n = recv(ctl, &q, sizeof q, 0);
      if (n <= 0) return 0;
      switch (q.cmd) {
        case kStream:
          next = 0;
          end = q.arg;
          streaming = true;
          break;
        case kOne: {
          size_t len = FrameLine(q.arg, frame);
          int64_t t = MonoNs();
          // Writes at once only when nothing is queued, so this frame never overtakes bytes
          // already waiting to be written. The time t is taken before the write.
          ssize_t done = out.empty() ? write(master, frame, len) : 0;
          if (done < 0) done = 0;
          out.append(frame + done, len - size_t(done));  // the rest goes with the next flush
          SendReply(ctl, kReply, 0, t);
          break;
        }
        case kAck:
          ack = q.arg != 0;
          SendReply(ctl, kReply);
          break;
        case kCount:
          SendReply(ctl, kReply, lines, lastLineNs);
          break;
        case kReset:
          lines = 0;
          SendReply(ctl, kReply);
          break;
        default:
          return 0;
      }
    }
  }
}

// The simulated adapter itself as the writer.
int ServeSim(int ctl) {
  SimOptions opt;
  opt.record = false;
  SimAdapter sim(opt);
  if (!sim.Start()) {
    SendReply(ctl, kFailed, 0, 0, sim.Error().c_str());
    return 1;
  }
  SendReply(ctl, kReady, 0, 0, sim.TtyPath().c_str());
  for (;;) {
    Request q{};
    ssize_t n = recv(ctl, &q, sizeof q, 0);
    if (n <= 0) return 0;
    switch (q.cmd) {
      case kStream:
        sim.StartTraffic(0, q.arg);
        // Blocks until the simulator reports the frames sent or its wait gives up, so a request
        // that arrives meanwhile is not read until this returns.
        sim.WaitForFramesSent(q.arg, 600000);
        SendReply(ctl, kDone, sim.FramesSent(), MonoNs());
        break;
      case kOne: {
        char frame[32];
        size_t len = FrameLine(q.arg, frame);
        int64_t t = MonoNs();
        // len - 1 drops the trailing CR, so Inject receives the 21-character line.
        sim.Inject(std::string(frame, len - 1));
        SendReply(ctl, kReply, 0, t);
        break;
      }
      case kAck:
        sim.SetAck(q.arg != 0);
        SendReply(ctl, kReply);
        break;
      case kCount:  // the simulator keeps no arrival times: the time of asking
        SendReply(ctl, kReply, sim.LineCount(), MonoNs());
        break;
      case kReset:
        sim.ClearLines();
        SendReply(ctl, kReply);
        break;
      default:
        return 0;
    }
  }
}

}  // namespace

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500 ns give 2000000500.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Frame 0x801 gives id 1 and the line "t0018" followed by "0000000000000801" and CR, 22 bytes. The
// number modulo 0x800 keeps the identifier below 0x800.
size_t FrameLine(uint64_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned id = unsigned(n % 0x800);
  out[0] = 't';
  out[1] = kHex[(id >> 8) & 0xF];
  out[2] = kHex[(id >> 4) & 0xF];
  out[3] = kHex[id & 0xF];
  out[4] = '8';
  for (int i = 0; i < 16; ++i) out[5 + i] = kHex[(n >> (60 - 4 * i)) & 0xF];
  out[21] = '\r';
  return 22;
}

// Entry of the re-executed harness: "--adapter fast|sim FD".
int AdapterMain(const char* writer, int ctl) {
  signal(SIGPIPE, SIG_IGN);
  // "sim" selects the simulator writer; any other string selects ServeFast.
  return std::strcmp(writer, "sim") == 0 ? ServeSim(ctl) : ServeFast(ctl);
}

// Checks every 10 ms, so graceMs 2000 allows up to 200 checks before SIGKILL and a blocking wait.
// A pid of zero or below means there is nothing to reap.
void ReapChild(pid_t* pid, int graceMs) {
  if (*pid <= 0) return;
  int status = 0;
  for (int waited = 0; waited < graceMs; waited += 10) {
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    usleep(10000);
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
}

bool AdapterProc::Start(Writer writer) {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each recv returns exactly one Request or Reply.
  // Close-on-exec keeps these descriptors out of any other program the harness starts.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // A fresh program, not a fork of this one: the driver's threads may run here.
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The dup has close-on-exec cleared, so this descriptor survives execl and its number is
    // passed as the last argument.
    int fd = dup(sv[1]);  // without close-on-exec
    char num[16];
    std::snprintf(num, sizeof num, "%d", fd);
    execl("/proc/self/exe", "zep_perf", "--adapter", writer == Writer::Sim ? "sim" : "fast", num,
          (char*)nullptr);
    _exit(127);
  }
  close(sv[1]);
  ctl_ = sv[0];
  Reply r{};
  pollfd p{ctl_, POLLIN, 0};
  // Allows the child 10 s to open its pty and answer. Any other reply, such as kFailed, or a
  // timeout makes Stop end the child.
  if (poll(&p, 1, 10000) <= 0 || recv(ctl_, &r, sizeof r, 0) != sizeof r || r.kind != kReady) {
    Stop();
    return false;
  }
  tty_ = r.text;
  return true;
}

void AdapterProc::Stop() {
  if (ctl_ >= 0) {
    Request q{kQuit, 0};
    // kQuit ends the server loop, and closing the socket also makes its recv return 0. The child
    // then gets 2 s to exit before it is killed.
    send(ctl_, &q, sizeof q, MSG_NOSIGNAL);
    close(ctl_);
    ctl_ = -1;
  }
  ReapChild(&pid_, 2000);
}

bool AdapterProc::Post(uint32_t cmd, uint64_t arg) {
  Request q{cmd, arg};
  return send(ctl_, &q, sizeof q, MSG_NOSIGNAL) == sizeof q;
}

bool AdapterProc::Take(uint32_t kind, uint64_t* value, int64_t* ns, int timeoutMs) {
  Reply r{};
  pollfd p{ctl_, POLLIN, 0};
  // A reply of another kind is still consumed, so a mismatch loses that reply.
  if (poll(&p, 1, timeoutMs) <= 0 || recv(ctl_, &r, sizeof r, 0) != sizeof r || r.kind != kind)
    return false;
  if (value) *value = r.value;
  if (ns) *ns = r.ns;
  return true;
}

bool AdapterProc::Ask(uint32_t cmd, uint64_t arg, uint64_t* value, int64_t* ns) {
  // Allows 30 s for the reply.
  return Post(cmd, arg) && Take(kReply, value, ns, 30000);
}

bool AdapterProc::Stream(uint64_t count) { return Post(kStream, count); }
bool AdapterProc::StreamDone(int timeoutMs) { return Take(kDone, nullptr, nullptr, timeoutMs); }
bool AdapterProc::WriteOne(uint64_t n) { return Post(kOne, n); }
bool AdapterProc::OneWritten(int64_t* writeNs) { return Take(kReply, nullptr, writeNs, 30000); }
bool AdapterProc::SetAck(bool on) { return Ask(kAck, on ? 1 : 0, nullptr, nullptr); }
bool AdapterProc::LineCount(uint64_t* count, int64_t* lastNs) { return Ask(kCount, 0, count, lastNs); }
bool AdapterProc::ResetLines() { return Ask(kReset, 0, nullptr, nullptr); }
