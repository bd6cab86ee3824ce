/*
 * Runs a simulated adapter that answers host command lines on a pseudo-terminal it opens itself or
 * on a descriptor handed in. One worker thread owns the link. Each turn it runs queued tasks,
 * makes traffic and flushes output, then polls the link and a self-pipe, reading bytes into
 * CR-ended lines that rules or SimExecute answer. Public methods take mu_, change state or queue
 * output, then call Wake so the thread rebuilds its poll; Disconnect and Reconnect run their work
 * on that thread through RunInThread. cv_ wakes callers waiting for lines, sent frames or finished
 * tasks. Start must come before serving, and Stop joins the thread and frees the link, symlink and
 * pipe.
 */
#include "sim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "sim/sim_protocol.h"

namespace {

// The longest line the adapter takes; a longer one is refused at its CR.
constexpr size_t kMaxLine = 1024;
// Generated traffic is made only while less than this waits for the link,
// so a slow reader holds the generator back instead of piling up memory.
constexpr size_t kTrafficBacklog = 4096;
// A peer that has closed its side is looked for again after this time.
constexpr int kPeerRetryMs = 20;

// SimNowNs counts nanoseconds, so this yields milliseconds on the same clock.
int64_t NowMs() { return SimNowNs() / 1000000; }

bool IsFrameLine(const std::string& line) {
  // An empty line yields '\0' and so never counts as a frame.
  char kind = line.empty() ? '\0' : line[0];
  return kind == 't' || kind == 'T' || kind == 'r' || kind == 'R';
}

bool SetFlags(int fd) {
  // Both flag sets are read and ORed into, so existing flags are kept. Any failing fcntl returns
  // false with errno set for ErrnoText.
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fcntl(fd, F_GETFD);
  return fl >= 0 && fdfl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A symbolic link to "/dev/pts/N" where no such terminal exists any more.
bool IsStalePtyLink(const std::string& path) {
  char target[256];
  // One byte is kept back because readlink does not terminate the string.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  constexpr char kPts[] = "/dev/pts/";
  const char* number = target + sizeof kPts - 1;
  // Only "/dev/pts/" followed by digits counts. For example "/dev/pts/7" qualifies once stat fails
  // with ENOENT, while "/dev/pts/", "/dev/pts/7a" or any path that is not a link (readlink fails)
  // do not.
  if (std::strncmp(target, kPts, sizeof kPts - 1) != 0 || *number == '\0' ||
      std::strspn(number, "0123456789") != std::strlen(number))
    return false;
  struct stat st;
  return stat(target, &st) != 0 && errno == ENOENT;
}

void MakeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;  // not a tty: nothing to set
  cfmakeraw(&t);
  // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there, and raw mode removes
  // line editing and echo.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

const char* SimChannelName(SimChannel channel) {
  switch (channel) {
    case SimChannel::Open: return "open";
    case SimChannel::ListenOnly: return "listen-only";
    // Any value other than Open or ListenOnly reads as "closed".
    default: return "closed";
  }
}

SimAdapter::SimAdapter(SimOptions options)
    : opt_(std::move(options)), clockBaseMs_(NowMs()), tickBaseNs_(SimNowNs()) {}

// With ownPty_ false, Start only makes the descriptor non-blocking and raw, and Reconnect refuses
// to run.
SimAdapter::SimAdapter(int fd, SimOptions options)
    : opt_(std::move(options)), fd_(fd), ownPty_(false), clockBaseMs_(NowMs()),
      tickBaseNs_(SimNowNs()) {}

SimAdapter::~SimAdapter() { Stop(); }

// ---------------------------------------------------------------- lifecycle

bool SimAdapter::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  // A second Start while running succeeds and does nothing.
  if (running_) return true;
  error_.clear();
  // For a handed-in descriptor, fd_ below zero means CloseLink already closed it; a pty adapter
  // opens a new pty instead.
  if (fd_ < 0) {
    if (!ownPty_) {
      error_ = "the descriptor was closed";
      return false;
    }
    if (!OpenPty()) return false;
  } else if (!ownPty_) {
    if (!SetFlags(fd_)) {
      error_ = ErrnoText("fcntl");
      return false;
    }
    MakeRaw(fd_);
  }
  int p[2];
  // Both pipe ends are non-blocking, so Wake never blocks on a full pipe and the drain loop in
  // ThreadMain stops once the pipe is empty.
  if (pipe(p) != 0 || !SetFlags(p[0]) || !SetFlags(p[1])) {
    error_ = ErrnoText("pipe");
    return false;
  }
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  MakeSymlink();
  // MakeSymlink reports failure only through error_, which is why it is checked here.
  if (!error_.empty()) {
    close(wakeRead_);
    close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
    return false;
  }
  // Cleared before the thread starts, so a flag left by an earlier Stop cannot end the new loop at
  // once.
  stopping_ = false;
  try {
    thread_ = std::thread(&SimAdapter::ThreadMain, this);
  } catch (const std::system_error& e) {
    error_ = std::string("thread: ") + e.what();
    close(wakeRead_);
    close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
    RemoveSymlink();
    return false;
  }
  // Set only once the thread exists; until then RunInThread runs tasks inline.
  running_ = true;
  return true;
}

void SimAdapter::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_) {
      stopping_ = true;
      // The lock is released before the join below, because the thread's loop takes mu_.
      Wake();
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
  // Also releases RunInThread callers still waiting on their tickets.
  RunTasks();  // whatever was handed over while the thread ended
  DropOutput();
  CloseLink();
  RemoveSymlink();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  // Wakes the WaitFor callers so they check their conditions again.
  cv_.notify_all();
}

std::string SimAdapter::Error() const { return GetField(error_); }
std::string SimAdapter::TtyPath() const { return GetField(ttyPath_); }

bool SimAdapter::OpenPty() {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) {
    error_ = ErrnoText("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0 || !SetFlags(m)) {
    error_ = ErrnoText("pty setup");
    close(m);
    return false;
  }
  // Holding the slave open keeps the master from reporting a hang-up while
  // no host has the tty open, and keeps the line settings between opens.
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    error_ = ErrnoText(name);
    close(m);
    return false;
  }
  // The master is made raw as well, so neither side translates bytes.
  MakeRaw(s);
  MakeRaw(m);
  // ttyPath_ holds the slave's name, which is the path a host opens.
  fd_ = m;
  slaveFd_ = s;
  ttyPath_ = name;
  peerGone_ = false;
  return true;
}

void SimAdapter::CloseLink() {
  // The slave first: once the master closes, the host must see the hang-up.
  if (slaveFd_ >= 0) close(slaveFd_);
  if (fd_ >= 0) close(fd_);
  slaveFd_ = fd_ = -1;
  // The partial line and the overlong state are dropped, so a new connection starts on a fresh
  // line.
  inLine_.clear();
  inOverlong_ = false;
  // Makes GenerateTraffic take a new rate base on its next turn.
  trafficFlowing_ = false;
}

void SimAdapter::MakeSymlink() {
  if (opt_.link.empty() || ttyPath_.empty()) return;
  struct stat st;
  // lstat is used so that a dangling link still counts as present.
  if (lstat(opt_.link.c_str(), &st) == 0) {
    // Only the link an earlier run left behind is replaced: one to a
    // pseudo-terminal that is gone with that run. Anything else may be
    // another program's, or another running adapter's.
    if (!IsStalePtyLink(opt_.link)) {
      error_ = opt_.link + ": exists and is not a stale link to a pseudo-terminal; not replaced";
      return;
    }
    unlink(opt_.link.c_str());
  }
  if (symlink(ttyPath_.c_str(), opt_.link.c_str()) != 0) error_ = ErrnoText(opt_.link.c_str());
}

void SimAdapter::RemoveSymlink() {
  if (opt_.link.empty() || ttyPath_.empty()) return;
  char target[256];
  ssize_t n = readlink(opt_.link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (ttyPath_ == target) unlink(opt_.link.c_str());  // only our own link
}

// ---------------------------------------------------------------- thread

void SimAdapter::Wake() {
  // Before Start and after Stop there is no pipe, and Wake does nothing.
  if (wakeWrite_ < 0) return;
  char c = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  ssize_t n = write(wakeWrite_, &c, 1);
  (void)n;
}

void SimAdapter::RunInThread(const std::function<void()>& task) {
  std::unique_lock<std::mutex> lk(mu_);
  // The task runs inline when no thread is serving, while stopping, or when called from the thread
  // itself, which would otherwise wait on itself.
  if (!running_ || stopping_ || std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  tasks_.push_back(task);
  uint64_t ticket = ++tasksQueued_;
  Wake();
  // Tasks run in queue order, so ticket t is done once tasksDone_ reaches t. For example, tickets
  // 5 and 6 both pass after one RunTasks call brings tasksDone_ to 6.
  cv_.wait(lk, [&] { return tasksDone_ >= ticket; });
}

void SimAdapter::RunTasks() {
  while (!tasks_.empty()) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Tasks run with mu_ held, so a task that calls a locking public method would deadlock on the
    // non-recursive mutex.
    task();
    ++tasksDone_;
  }
  cv_.notify_all();
}

void SimAdapter::ThreadMain() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // The hook runs unlocked and may call back into the adapter, even to
    // disconnect it, so it runs before the poll set is made.
    if (!hookLines_.empty() && lineHook_) {
      std::vector<std::string> fresh;
      // Lines are swapped out under the lock and the hook is copied as a shared_ptr, so
      // SetLineHook can replace the hook while the old one is still running.
      fresh.swap(hookLines_);
      auto hook = lineHook_;
      lk.unlock();
      for (const std::string& line : fresh) (*hook)(line);
      lk.lock();
      // Starts the loop over so that stopping_, and any lines the hook itself caused, are checked
      // before the normal turn.
      continue;
    }
    RunTasks();
    int64_t nowNs = SimNowNs();
    int64_t now = nowNs / 1000000;
    DrainTxQueue(nowNs);
    GenerateTraffic(now);
    ReleaseAtTick(nowNs);
    // Flush comes last and writes whatever the steps above queued and released.
    Flush();

    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int count = 1;
    int64_t waitNs = WaitNs(nowNs, TrafficTimeoutMs(now));
    bool watch = fd_ >= 0 && !peerGone_;
    if (watch) {
      // POLLOUT is asked for only while released bytes remain unwritten; otherwise a writable tty
      // would wake the loop on every turn.
      if (outPos_ < WritableEnd()) fds[1].events |= POLLOUT;
      count = 2;
    } else if (fd_ >= 0) {
      // A closed peer makes the descriptor report a hang-up at once; look
      // again later instead of spinning.
      waitNs = int64_t{kPeerRetryMs} * 1000000;
    }
    // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns; a negative waitNs instead
    // passes null, which means no timeout.
    timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};

    lk.unlock();
    int r = ppoll(fds, static_cast<nfds_t>(count), waitNs < 0 ? nullptr : &ts, nullptr);
    lk.lock();

    if (r > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      // Reads until the pipe is empty, so several Wakes fold into a single turn.
      while (read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (!watch) {
      // The next turn polls the link again, and a peer that is still gone sets this flag once
      // more.
      peerGone_ = false;
      continue;
    }
    if (r <= 0 || fd_ < 0) continue;
    short re = fds[1].revents;
    if (re & POLLNVAL) {
      // The descriptor is invalid, so it is dropped without a close.
      fd_ = -1;  // closed under us; there is nothing left to serve
    } else if (re & POLLIN) {
      // Input is checked before hang-up, so bytes sent just before a close are still read;
      // ReadInput then notices the EOF.
      ReadInput();
    } else if (re & (POLLHUP | POLLERR)) {
      peerGone_ = true;
    }
  }
  // Runs tasks queued just before stopping_ was set, so their callers are not left waiting.
  RunTasks();
  cv_.notify_all();
}

void SimAdapter::ReadInput() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) TakeByte(buf[i]);
      // A short read means the queue is empty; a full 4096-byte read means more may be waiting.
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file, or EIO from a pty master whose slave is closed: the host
    // is gone for now.
    peerGone_ = true;
    return;
  }
}

void SimAdapter::TakeByte(char c) {
  if (c == '\n') return;  // hosts that end lines with CR LF are served too
  if (c != '\r') {
    // Once a line passes 1024 bytes, the rest of it is dropped up to its CR. A line of exactly
    // 1024 bytes is still accepted.
    if (inOverlong_) return;
    if (inLine_.size() >= kMaxLine) {
      inOverlong_ = true;
      inLine_.clear();
      return;
    }
    inLine_ += c;
    return;
  }
  if (inOverlong_) {
    inOverlong_ = false;
    // The overlong line is answered with a single BEL unless the adapter is silent or mute.
    if (!silent_ && !opt_.mute) QueueBytes("\a", false);
    return;
  }
  std::string line;
  line.swap(inLine_);
  // A bare CR produces no line and gets no answer.
  if (!line.empty()) HandleLine(line);
}

void SimAdapter::HandleLine(const std::string& line) {
  // The line is counted, recorded and handed to the hook even when silent; only the answer is
  // skipped.
  ++lineCount_;
  if (opt_.record) lines_.push_back(line);
  if (lineHook_) hookLines_.push_back(line);  // handed over by the thread loop
  cv_.notify_all();
  if (silent_) return;
  SimAnswer rule = TakeRule(line);
  if (rule == SimAnswer::Ignore) return;
  if (rule == SimAnswer::Refuse) {
    if (IsFrameLine(line)) ++framesRefused_;
    QueueBytes("\a", false);
    return;
  }
  // The bus drains the queue by itself, also while this thread was late to
  // read the line: what is done by now is on the bus before a "C" empties it.
  DrainTxQueue(SimNowNs());
  SimReply reply = SimExecute(state_, line, opt_);
  // A closed channel has no transmit queue any more.
  if (state_.channel != SimChannel::Open) DropTxQueue();
  if (reply.frame) {
    TakeFrame(line, reply);
    return;
  }
  // A frame line that is answered with BEL also counts as refused.
  if (reply.kind == SimReply::Bel && IsFrameLine(line)) ++framesRefused_;
  Answer(reply);
}

void SimAdapter::Answer(const SimReply& reply) {
  // A mute adapter still says what was asked for: a status, a version.
  bool bare = reply.kind == SimReply::Bel || reply.text.empty() || reply.frame;
  // Mute drops BELs, empty replies and frame replies, but keeps text answers.
  if (opt_.mute && bare) return;
  if (reply.kind == SimReply::Bel) QueueBytes("\a", false);
  if (reply.kind == SimReply::Line) QueueLine(reply.text, false);
}

SimAnswer SimAdapter::TakeRule(const std::string& line) {
  // The longest matching prefix wins: for rules "T" and "T12", the line "T123" takes "T12", and an
  // empty prefix matches every line. A positive times counts down and removes the rule at zero,
  // while -1 never expires.
  auto best = rules_.end();
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if (line.compare(0, it->prefix.size(), it->prefix) == 0 &&
        (best == rules_.end() || it->prefix.size() > best->prefix.size()))
      best = it;
  if (best == rules_.end()) return SimAnswer::Normal;
  SimAnswer answer = best->answer;
  if (best->times > 0 && --best->times == 0) rules_.erase(best);
  return answer;
}

// ---------------------------------------------------------------- output

void SimAdapter::QueueBytes(const std::string& bytes, bool isFrame) {
  out_ += bytes;
  // Frame ends are stored as stream offsets (outBase_ plus size), so they stay valid when Flush
  // trims the front of out_.
  if (isFrame) frameEnds_.push_back(outBase_ + out_.size());
}

void SimAdapter::QueueLine(const std::string& text, bool isFrame) {
  QueueBytes(text + (opt_.crlf ? "\r\n" : "\r"), isFrame);
}

void SimAdapter::QueueFrame(const std::string& frameLine) {
  // The stamp from the adapter clock goes before the line end.
  if (StampsOnLocked())
    QueueLine(frameLine + SimStampText(ClockLocked()), true);
  else
    QueueLine(frameLine, true);
}

size_t SimAdapter::WritableEnd() const {
  // released_ is a stream offset, turned here into an index capped at out_'s size. With outBase_
  // 100 and 20 bytes queued, released_ 130 gives 20 and released_ 90 gives 0.
  if (released_ <= outBase_) return 0;
  uint64_t end = released_ - outBase_;
  return end < out_.size() ? static_cast<size_t>(end) : out_.size();
}

void SimAdapter::Flush() {
  bool failed = false;
  size_t end = WritableEnd();
  while (fd_ >= 0 && outPos_ < end) {
    ssize_t n = write(fd_, out_.data() + outPos_, end - outPos_);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      bytesSent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN is ordinary back-pressure, while any other error or a zero-byte write marks the link
    // as broken.
    failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  bool counted = false;
  // A frame counts as sent once every byte up to its end offset has been written.
  while (!frameEnds_.empty() && frameEnds_.front() <= outBase_ + outPos_) {
    frameEnds_.pop_front();
    ++framesSent_;
    counted = true;
  }
  if (counted) cv_.notify_all();
  if (failed) {
    DropOutput();  // the link is broken; what waits would never arrive
  } else if (outPos_ == out_.size()) {
    outBase_ += out_.size();
    out_.clear();
    outPos_ = 0;
  } else if (outPos_ > 65536) {
    outBase_ += outPos_;
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
}

void SimAdapter::DropOutput() {
  // outBase_ moves past the dropped bytes so that later offsets keep growing. released_ is pulled
  // back to it, so nothing stale can be released.
  outBase_ += out_.size();
  out_.clear();
  outPos_ = 0;
  frameEnds_.clear();
  released_ = outBase_;
  tickDueNs_ = 0;
}

// ---------------------------------------------------------------- traffic

void SimAdapter::GenerateTraffic(int64_t nowMs) {
  // A limit of 0 means no limit.
  bool more = trafficLimit_ == 0 || trafficMade_ < trafficLimit_;
  bool flow = traffic_ && more && !silent_ && fd_ >= 0 && state_.channel != SimChannel::Closed;
  if (!flow) {
    trafficFlowing_ = false;
    return;
  }
  if (!trafficFlowing_) {
    // When flow begins, the rate is counted from now.
    trafficFlowing_ = true;
    trafficBaseMs_ = nowMs;
    trafficBaseCount_ = trafficMade_;
  }
  uint64_t due = UINT64_MAX;
  if (trafficRate_ > 0) {
    double elapsed = static_cast<double>(nowMs - trafficBaseMs_);
    // For example, at 100 frames/s and 250 ms past the base with a base count of 0, due is 0 + 25
    // + 1 = 26, so frames 0 to 25 are queued.
    due = trafficBaseCount_ + static_cast<uint64_t>(elapsed * trafficRate_ / 1000.0) + 1;
    // A link that lagged for long does not get the whole backlog at once.
    if (due > trafficMade_ && static_cast<double>(due - trafficMade_) > trafficRate_ + 1) {
      trafficBaseMs_ = nowMs;
      trafficBaseCount_ = trafficMade_;
      due = trafficMade_ + 1;
    }
  }
  if (trafficLimit_ != 0 && due > trafficLimit_) due = trafficLimit_;
  // The loop also stops once 4096 unwritten bytes are waiting, and POLLOUT resumes it.
  while (trafficMade_ < due && out_.size() - outPos_ < kTrafficBacklog) {
    QueueFrame(SimTrafficFrame(trafficMade_));
    ++trafficMade_;
  }
}

int SimAdapter::TrafficTimeoutMs(int64_t nowMs) const {
  // -1 sets no traffic timeout.
  if (!trafficFlowing_ || (trafficLimit_ != 0 && trafficMade_ >= trafficLimit_)) return -1;
  if (out_.size() - outPos_ >= kTrafficBacklog) return -1;  // POLLOUT wakes us
  // Rate 0 means as fast as the backlog allows, so the poll returns at once.
  if (trafficRate_ <= 0) return 0;
  double next = static_cast<double>(trafficBaseMs_) +
                std::ceil(static_cast<double>(trafficMade_ - trafficBaseCount_) * 1000.0 / trafficRate_);
  double wait = next - static_cast<double>(nowMs);
  if (wait <= 0) return 0;
  return wait > 1000 ? 1000 : static_cast<int>(wait);
}

void SimAdapter::StartTraffic(double rate, uint64_t count) {
  std::lock_guard<std::mutex> lk(mu_);
  traffic_ = true;
  // A rate of zero or less becomes 0, which means unpaced.
  trafficRate_ = rate > 0 ? rate : 0;
  trafficLimit_ = count;
  trafficMade_ = 0;
  trafficFlowing_ = false;
  Wake();
}

void SimAdapter::StopTraffic() {
  std::lock_guard<std::mutex> lk(mu_);
  traffic_ = false;
  trafficFlowing_ = false;
}

// ---------------------------------------------------------------- clock

uint16_t SimAdapter::ClockLocked() const {
  int64_t ms = (NowMs() - clockBaseMs_) % kSimClockWrapMs;
  // Guards against a negative remainder, which C++ keeps for a negative difference.
  if (ms < 0) ms += kSimClockWrapMs;
  return static_cast<uint16_t>(ms);
}

bool SimAdapter::StampsOnLocked() const {
  if (opt_.stamps == SimStamps::Always) return true;
  if (opt_.stamps == SimStamps::Never) return false;
  // Otherwise the stamps follow the host's own setting.
  return state_.stampSetting == 1;
}

void SimAdapter::SetClock(uint32_t ms) {
  std::lock_guard<std::mutex> lk(mu_);
  // For example, SetClock(500) moves the base 500 ms back, so Clock reads 500 right away.
  clockBaseMs_ = NowMs() - static_cast<int64_t>(ms % kSimClockWrapMs);
}

uint16_t SimAdapter::Clock() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ClockLocked();
}

// ---------------------------------------------------------------- settings

void SimAdapter::SetAck(bool on) { SetField(opt_.ack, on); }
void SimAdapter::SetEcho(bool on) { SetField(opt_.echo, on); }
void SimAdapter::SetCrLf(bool on) { SetField(opt_.crlf, on); }
void SimAdapter::SetStamps(SimStamps stamps) { SetField(opt_.stamps, stamps); }

void SimAdapter::SetSilent(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = on;
  // The Wake makes the loop recheck traffic, which does not flow while silent.
  Wake();
}

void SimAdapter::SetAnswer(const std::string& prefix, SimAnswer answer, int times) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if (it->prefix == prefix) {
      rules_.erase(it);
      break;
    }
  // Any earlier rule for the same prefix has been replaced, and a times of 0 or less is stored as
  // -1 so the rule never expires.
  rules_.push_back({prefix, answer, times > 0 ? times : -1});
}

void SimAdapter::ClearAnswers() {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.clear();
}

void SimAdapter::SetLineHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  // A shared_ptr, so the copy ThreadMain is running stays valid; clearing the hook also drops
  // lines not yet handed over.
  lineHook_ = hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
  if (!lineHook_) hookLines_.clear();
}

// ---------------------------------------------------------------- state

SimState SimAdapter::State() const { return GetField(state_); }

SimChannel SimAdapter::Channel() const { return State().channel; }
std::string SimAdapter::BitRate() const { return State().bitRate; }
int SimAdapter::TimeStampSetting() const { return State().stampSetting; }

std::vector<std::string> SimAdapter::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

size_t SimAdapter::LineCount() const { return GetField(lineCount_); }

void SimAdapter::ClearLines() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
  lineCount_ = 0;
}

bool SimAdapter::WaitForLine(const std::string& line, int timeoutMs, size_t from) const {
  std::unique_lock<std::mutex> lk(mu_);
  size_t next = from;
  // next keeps its place between predicate calls, so each line is compared once; from lets a
  // caller skip earlier lines.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    for (; next < lines_.size(); ++next)
      if (lines_[next] == line) return true;
    return false;
  });
}

bool SimAdapter::WaitForLineCount(size_t count, int timeoutMs) const {
  return WaitForCount(lineCount_, count, timeoutMs);
}

uint64_t SimAdapter::FramesSent() const { return GetField(framesSent_); }
uint64_t SimAdapter::BytesSent() const { return GetField(bytesSent_); }

bool SimAdapter::WaitForFramesSent(uint64_t count, int timeoutMs) const {
  return WaitForCount(framesSent_, count, timeoutMs);
}

bool SimAdapter::Connected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_ >= 0;
}

int SimAdapter::HostInputQueued() const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  // The slave side held open here is the host's tty: same input queue.
  if (slaveFd_ < 0 || ioctl(slaveFd_, FIONREAD, &n) != 0) return -1;
  return n;
}

// ---------------------------------------------------------------- sending

void SimAdapter::Inject(const std::string& frameLine) {
  std::lock_guard<std::mutex> lk(mu_);
  QueueFrame(frameLine);
  Wake();
}

void SimAdapter::InjectStamped(const std::string& frameLine, uint16_t stamp) {
  std::lock_guard<std::mutex> lk(mu_);
  // The given stamp is used instead of the adapter clock.
  QueueLine(frameLine + SimStampText(stamp), true);
  Wake();
}

void SimAdapter::SendLine(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  QueueLine(text, false);
  Wake();
}

void SimAdapter::SendBytes(const std::string& bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  QueueBytes(bytes, false);
  Wake();
}

void SimAdapter::SendStatus(uint8_t flags) {
  std::lock_guard<std::mutex> lk(mu_);
  SetStatusLocked(flags, true);
  Wake();
}

// ---------------------------------------------------------------- faults

void SimAdapter::Disconnect() {
  // The work runs on the adapter thread, so descriptors are not closed between its poll and its
  // reads or writes.
  RunInThread([this] {
    DropOutput();
    RemoveSymlink();
    CloseLink();
  });
}

bool SimAdapter::Reconnect() {
  bool ok = false;
  RunInThread([this, &ok] {
    if (!ownPty_) {
      error_ = "a descriptor handed in cannot be reopened";
      // Reconnect then returns false, with the reason in error_.
      return;
    }
    DropOutput();
    RemoveSymlink();
    CloseLink();
    DropTxQueue();  // a power cycle
    // Protocol state starts over from its defaults.
    state_ = SimState{};
    error_.clear();
    if (!OpenPty()) return;
    MakeSymlink();
    // A failed symlink also makes the result false, even though the pty itself opened.
    ok = error_.empty();
  });
  return ok;
}
