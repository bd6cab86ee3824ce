// The peer runs as a child process; it measures its own CPU time over the
// receive or send loop, so neither its start nor the adapter's time mixes in.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "link_bench.h"
#include "scenarios.h"

namespace {

// Child process running the python-can script, with pipes on its standard input and output. Call
// Start, then Line to read its reports, then End; End closes both pipes before reaping, so a child
// reading its input sees end of file.
struct Peer {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  // Bytes already read that do not yet form a full line.
  std::string pending;

  bool Start(const Settings& s, const char* mode, const std::string& tty, uint64_t n) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    // In the child, the pipe ends become stdin and stdout, and execl replaces the process with the
    // interpreter running the script with mode, tty path and count. The child exits with 127 if
    // exec fails.
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::string count = std::to_string(n);
      execl(s.python.c_str(), s.python.c_str(), s.peerScript.c_str(), mode, tty.c_str(), count.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return true;
  }

  // The next line of its output, or "" after timeoutMs.
  std::string Line(int timeoutMs) {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      // A timeout, a poll error or a closed pipe all return "", which callers treat as no answer;
      // a partial line stays in pending.
      if (poll(&p, 1, timeoutMs) <= 0) return "";
      char buf[256];
      ssize_t got = read(out, buf, sizeof buf);
      if (got <= 0) return "";
      pending.append(buf, size_t(got));
    }
  }

  void End() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    ReapChild(&pid, 5000);
  }
};

// The adapter, then the peer on its tty, up to the peer's "ready".
bool StartPeer(AdapterProc& adapter, Peer& peer, const Settings& s, const char* mode, uint64_t n,
               std::string* why) {
  if (!adapter.Start(Writer::Fast) || !peer.Start(s, mode, adapter.TtyPath(), n)) {
    *why = "could not start";
    return false;
  }
  // Allows up to 30 s for the script's first line to be "ready".
  if (peer.Line(30000) != "ready") {
    *why = "python-can did not open the adapter";
    peer.End();
    return false;
  }
  return true;
}

}  // namespace

// t0 is taken before the adapter streams. The script's reply "done frames lost disorder lastNs
// cpuUs" supplies the end time, so seconds treats the script's lastNs as being on the same clock
// as MonoNs.
RxResult PeerReceive(uint64_t n, const Settings& s) {
  RxResult r;
  AdapterProc adapter;
  Peer peer;
  if (!StartPeer(adapter, peer, s, "rx", n, &r.note)) return r;
  int64_t t0 = MonoNs();
  adapter.Stream(n);
  std::istringstream done(peer.Line(3600 * 1000));
  std::string word;
  int64_t last = 0;
  double cpu = 0;
  done >> word >> r.frames >> r.lost >> r.disorder >> last >> cpu;
  peer.End();
  // The peer's own CPU time per frame fills both CPU columns.
  r.cpuProcessUs = r.cpuDriverUs = cpu / double(r.frames > 0 ? r.frames : 1);
  if (word != "done") {
    r.note = "no result from python-can";
    return r;
  }
  r.seconds = double(last - t0) / 1e9;
  adapter.StreamDone(s.idleMs);
  // For example, n 100000 with 99000 read and 500 lost leaves 500 unread; the value never goes
  // below 0.
  r.unread = n > r.frames + r.lost ? n - r.frames - r.lost : 0;
  r.ok = r.lost == 0 && r.disorder == 0 && r.unread == 0;
  return r;
}

// The script sends only after "go" and replies "sent firstNs lastSendNs cpuUs". The adapter's line
// count is then polled for up to about 3 s. seconds runs from the first send to the adapter's last
// line.
TxResult PeerTransmit(bool ack, uint64_t n, const Settings& s) {
  TxResult r;
  AdapterProc adapter;
  Peer peer;
  if (!StartPeer(adapter, peer, s, "tx", n, &r.note)) return r;
  adapter.SetAck(ack);
  adapter.ResetLines();
  (void)!write(peer.in, "go\n", 3);
  std::istringstream sent(peer.Line(3600 * 1000));
  std::string word;
  int64_t first = 0, lastSend = 0;
  double cpu = 0;
  sent >> word >> first >> lastSend >> cpu;
  // The adapter has read every line shortly after the last send returned.
  uint64_t count = 0;
  int64_t lastLine = 0;
  // Up to 3000 polls 1 ms apart, stopping as soon as all n lines have arrived.
  for (int i = 0; i < 3000; ++i) {
    adapter.LineCount(&count, &lastLine);
    if (count >= n) break;
    usleep(1000);
  }
  r.frames = count;
  peer.End();
  r.cpuUs = cpu / double(count > 0 ? count : 1);
  if (word != "sent") {
    r.note = "no result from python-can";
    return r;
  }
  r.seconds = double(lastLine - first) / 1e9;
  r.ok = count == n;
  return r;
}

// The same ready/go handshake on a tty the caller already runs. It returns only the first send's
// time, through firstNs, and returns true only when the reply starts with "sent".
bool PeerSendOnTty(const Settings& s, const std::string& tty, uint64_t n, int64_t* firstNs, std::string* why) {
  Peer peer;
  if (!peer.Start(s, "tx", tty, n)) {
    *why = "could not start python-can";
    return false;
  }
  if (peer.Line(30000) != "ready") {
    *why = "python-can did not open the adapter";
    peer.End();
    return false;
  }
  (void)!write(peer.in, "go\n", 3);
  std::istringstream sent(peer.Line(3600 * 1000));
  std::string word;
  int64_t lastSend = 0;
  double cpu = 0;
  sent >> word >> *firstNs >> lastSend >> cpu;
  peer.End();
  if (word != "sent") *why = "no result from python-can";
  return word == "sent";
}
