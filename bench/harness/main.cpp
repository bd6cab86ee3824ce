// zep_perf: the end-to-end benchmarks of the driver on a pseudo-terminal.
// Every figure is measured in this run beside its reference, so the ratios
// hold even on a busy machine; see the README's "Benchmarks" part.
//
//   zep_perf [--frames=100000,2000000] [--peer-frames=N] [--tx-frames=N]
//            [--latency-samples=N] [--rx-fifo=N] [--cap=SECONDS] [--no-peer]
//            [--link-frames=N] [--only=receive,transmit,latency,link] [--quick]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "link_bench.h"
#include "scenarios.h"

// Entry point of the adapter role. main hands control to it only when the program gets exactly
// three arguments and the first is --adapter; the third argument is parsed with atoi.
int AdapterMain(const char* writer, int ctl);

namespace {

// Command-line settings with their defaults. s holds the options passed down to every scenario;
// the other fields set how many frames or samples each part runs.
struct Args {
  std::vector<uint64_t> frames{100000, 2000000};
  uint64_t peerFrames = 100000;  // python-can reads one byte a call: see below
  uint64_t txFrames = 100000;
  uint64_t linkFrames = 3000;
  int latencySamples = 1000;
  bool peer = true;
  std::string only;  // comma list of receive, transmit, latency, link; empty: all
  Settings s;
  // A substring match on the --only text, so a part runs when its name appears anywhere in it. For
  // example, --only=receive,link runs receive and link but not transmit or latency.
  bool Runs(const char* part) const { return only.empty() || only.find(part) != std::string::npos; }
};

// Splits on commas and skips empty items, so "100000,,2000000," gives two numbers; an item that is
// not a number becomes 0 through strtoull.
std::vector<uint64_t> ParseList(const char* text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

// Matches only the exact form name=value, because the character right after the name must be '='.
// So "--frames" does not match "--framesX=1", and "--peer-frames=1" never matches "--frames". On a
// match, value points just past the '='.
bool Value(const char* arg, const char* name, const char** value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// Options apply left to right. --quick resets counts set before it and is overridden by those
// after it, so "--frames=5 --quick" runs 20000 and 200000. Returns false on any unknown argument
// or when --frames left an empty list; main turns that into exit status 2.
bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (Value(argv[i], "--frames", &v)) {
      a.frames = ParseList(v);
    } else if (Value(argv[i], "--peer-frames", &v)) {
      a.peerFrames = std::strtoull(v, nullptr, 10);
    } else if (Value(argv[i], "--tx-frames", &v)) {
      a.txFrames = std::strtoull(v, nullptr, 10);
    } else if (Value(argv[i], "--link-frames", &v)) {
      a.linkFrames = std::strtoull(v, nullptr, 10);
    } else if (Value(argv[i], "--latency-samples", &v)) {
      a.latencySamples = std::atoi(v);
    } else if (Value(argv[i], "--rx-fifo", &v)) {
      a.s.rxFifo = uint32_t(std::strtoul(v, nullptr, 10));
    } else if (Value(argv[i], "--cap", &v)) {
      a.s.capSeconds = std::strtod(v, nullptr);
    } else if (Value(argv[i], "--python", &v)) {
      a.s.python = v;
    } else if (Value(argv[i], "--peer-script", &v)) {
      a.s.peerScript = v;
    } else if (Value(argv[i], "--only", &v)) {
      a.only = v;
    } else if (std::strcmp(argv[i], "--no-peer") == 0) {
      a.peer = false;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      a.frames = {20000, 200000};
      a.peerFrames = 20000;
      a.txFrames = 20000;
      a.linkFrames = 1000;
      a.latencySamples = 300;
    } else {
      std::fprintf(stderr,
                   "usage: zep_perf [--frames=N,N...] [--peer-frames=N] [--tx-frames=N] [--link-frames=N]\n"
                   "                [--latency-samples=N] [--rx-fifo=N] [--cap=SECONDS] [--no-peer]\n"
                   "                [--only=receive,transmit,latency,link]\n"
                   "                [--quick] [--python=PATH] [--peer-script=PATH]\n");
      return false;
    }
  }
  return !a.frames.empty();
}

const char* Mark(bool ok) { return ok ? "ok" : "MISSED"; }

// A run with no frames but a note prints as failed. Otherwise the ceiling column is this run's
// rate over the given ceiling, shown as 0 when the ceiling is 0.
void RxRow(const char* name, uint64_t n, const RxResult& r, double ceiling) {
  if (r.frames == 0 && !r.note.empty()) {
    std::printf("  %-36s %8llu  failed: %s\n", name, (unsigned long long)n, r.note.c_str());
    return;
  }
  std::string note;
  if (r.overrunFlag) note += "  FIFO overrun reported";
  if (!r.note.empty()) note += "  (" + r.note + ")";
  std::printf("  %-36s %8llu %10.0f %7.3f %7llu %8llu %5llu %8.2f %8.2f%s\n", name, (unsigned long long)n,
              r.Rate(), ceiling > 0 ? r.Rate() / ceiling : 0, (unsigned long long)r.lost,
              (unsigned long long)r.unread, (unsigned long long)r.disorder, r.cpuProcessUs, r.cpuDriverUs,
              note.c_str());
}

// The us/frame column spreads the run's seconds over the frames that arrived; for example, 0.2 s
// for 100000 frames prints 2.0.
void TxRow(const char* name, uint64_t n, const TxResult& r) {
  if (r.frames == 0 && !r.note.empty()) {
    std::printf("  %-44s %9llu  failed: %s\n", name, (unsigned long long)n, r.note.c_str());
    return;
  }
  std::printf("  %-44s %9llu %9llu %11.0f %9.1f %9.2f%s%s\n", name, (unsigned long long)n,
              (unsigned long long)r.frames, r.Rate(), r.frames > 0 ? r.seconds * 1e6 / double(r.frames) : 0,
              r.cpuUs, r.note.empty() ? "" : "  ", r.note.c_str());
}

// Prints failed only when no sample was taken. A run that stopped early still prints its median
// and 99th of the samples it has, followed by its note.
void LatRow(const char* name, const LatencyResult& r) {
  if (!r.ok && r.us.empty()) {
    std::printf("  %-44s failed: %s\n", name, r.note.c_str());
    return;
  }
  std::printf("  %-44s %8zu %10.1f %10.1f%s%s\n", name, r.us.size(), r.Median(), r.P99(), r.ok ? "" : "  ",
              r.note.c_str());
}

}  // namespace

// Runs the chosen parts in a fixed order (receive, transmit, latency, link) and keeps their
// results, then judges those results against the targets. A part that did not run leaves empty
// results, and its targets are skipped.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--adapter") == 0) return AdapterMain(argv[2], std::atoi(argv[3]));
  Args a;
  // Room for about 20 ms of frames at the pty's pace: the driver's default
  // of 2048 frames is about one millisecond, one scheduler time slice of the
  // application on a busy machine (the row with the default shows it).
  a.s.rxFifo = 65536;
#ifdef ZEP_BENCH_DIR
  a.s.peerScript = ZEP_BENCH_DIR "/pycan_peer.py";
#endif
  if (!Parse(argc, argv, a)) return 2;
  // Line buffering prints each row as soon as its run ends, even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf("zepslcan end-to-end benchmarks: simulated adapter on a pseudo-terminal, adapter in a\n"
              "process of its own; frames/s and ratios measured in this run.\n"
              "Driver options: %s\n\n",
              DriverOptions("<tty>", a.s).c_str());

  // Results for one burst length, kept for the targets. ceiling ends up as the better plain run,
  // and poll is the run the targets judge.
  struct RxRun {
    uint64_t n;
    RxResult ceiling, sim, poll, cb;
  };
  std::vector<RxRun> runs;
  std::vector<RxResult> peers;
  TxResult txAck, txSilent, txPlain, txPeer, txPeerSilent;
  LatencyResult rxLat, rxRef, txLat, txRef;
  if (a.Runs("receive")) {
    // ---- receive
    std::printf("Receive: the adapter streams N frames as fast as the link takes them.\n"
                "  %-36s %8s %10s %7s %7s %8s %5s %8s %8s\n", "reader", "N", "frames/s", "ceiling", "lost",
                "unread", "order", "CPU us/f", "drv us/f");
    for (uint64_t n : a.frames) {
      RxRun run{n, {}, {}, {}, {}};
      // The plain reader runs before and after the driver, and the better
      // of its two runs is the ceiling: one short run on a busy machine can
      // come out several times too low.
      run.ceiling = PlainReceive(Writer::Fast, n, a.s);
      // Every row of this N uses the first plain run as its ratio base, even if a later plain run
      // replaces the kept ceiling.
      double c = run.ceiling.Rate();
      RxRow("plain tty reader", n, run.ceiling, c);
      run.sim = PlainReceive(Writer::Sim, n, a.s);
      RxRow("plain tty reader, simulator writing", n, run.sim, c);
      run.poll = DriverReceive(RxMode::Poll, n, a.s);
      RxRow("CanReceive, batches of 1024", n, run.poll, c);
      // Only the first length gets the default-FIFO row. Setting rxFifo to 0 makes DriverOptions
      // leave CanRxDFifoSize out, so the driver's own default applies.
      if (n == a.frames.front()) {
        Settings d = a.s;
        d.rxFifo = 0;
        RxRow("CanReceive, default FIFO of 2048", n, DriverReceive(RxMode::Poll, n, d), c);
      }
      run.cb = DriverReceive(RxMode::Callback, n, a.s);
      RxRow("receive callback, CanRxDMode=1", n, run.cb, c);
      RxResult again = PlainReceive(Writer::Fast, n, a.s);
      RxRow("plain tty reader, again", n, again, c);
      // Only the ceiling kept for the targets takes the better run; rows already printed keep c.
      if (again.Rate() > c) run.ceiling = again;
      std::printf("  %-36s %8llu %10.0f   (ratios above are to the first plain run)\n", "ceiling: the better plain run",
                  (unsigned long long)n, run.ceiling.Rate());
      runs.push_back(run);
    }
    if (a.peer) {
      std::vector<uint64_t> peerNs;
      for (uint64_t n : a.frames) {
        // Each peer run is capped at peerFrames, and only consecutive repeats are dropped. For
        // example, frames 100000,2000000 with peerFrames 100000 give a single peer run of 100000.
        uint64_t m = n < a.peerFrames ? n : a.peerFrames;
        if (peerNs.empty() || peerNs.back() != m) peerNs.push_back(m);
      }
      for (uint64_t m : peerNs) {
        RxResult p = PeerReceive(m, a.s);
        // runs is never empty here, because Parse rejects an empty frames list. Every peer row is
        // compared with the first length's ceiling.
        RxRow("python-can slcan, bus.recv()", m, p, runs.front().ceiling.Rate());
        peers.push_back(p);
      }
      if (a.peerFrames < a.frames.back())
        std::printf("  python-can reads the tty one byte per call: it runs with N = %llu at most.\n",
                    (unsigned long long)a.peerFrames);
    }
    std::printf("  (ceiling: frames/s over the plain reader's of the same N; lost: numbers missing among the\n"
                "   frames read; unread: frames not read when the run ended; CPU us/f: user+system time of the\n"
                "   reading process per frame; drv us/f: the same without the reading thread)\n\n");
  }
  if (a.Runs("transmit")) {
    // ---- transmit
    std::printf("Transmit: N frames handed over at once, as far as the transmit FIFO takes them.\n"
                "  %-44s %9s %9s %11s %9s %9s\n", "writer", "N", "arrived", "frames/s", "us/frame", "CPU us/f");
    // A cap of 0 makes DriverTransmit fall back to the --cap setting.
    txAck = DriverTransmit(true, a.txFrames, 0, a.s);
    TxRow("CanTransmit, adapter answers each line", a.txFrames, txAck);
    txSilent = DriverTransmit(false, a.txFrames, 0, a.s);
    TxRow("CanTransmit, adapter answers nothing", a.txFrames, txSilent);
    txPlain = PlainTransmit(a.txFrames, a.s);
    TxRow("plain write() of each line (reference)", a.txFrames, txPlain);
    if (a.peer) {
      txPeer = PeerTransmit(true, a.txFrames, a.s);
      TxRow("python-can bus.send(), adapter answers", a.txFrames, txPeer);
      txPeerSilent = PeerTransmit(false, a.txFrames, a.s);
      TxRow("python-can bus.send(), adapter silent", a.txFrames, txPeerSilent);
    }
    std::printf("\n");
  }
  if (a.Runs("latency")) {
    // ---- latency
    std::printf("Latency on an idle bus, %d samples 0.5-1.5 ms apart (us).\n"
                "  %-44s %8s %10s %10s\n", a.latencySamples, "path", "samples", "median", "99th");
    rxLat = ReceiveLatency(true, a.latencySamples, a.s);
    LatRow("adapter write -> polling CanReceive has it", rxLat);
    rxRef = ReceiveLatency(false, a.latencySamples, a.s);
    LatRow("adapter write -> plain read() (reference)", rxRef);
    txLat = TransmitLatency(true, a.latencySamples, a.s);
    LatRow("CanTransmit -> adapter has read the line", txLat);
    txRef = TransmitLatency(false, a.latencySamples, a.s);
    LatRow("plain write() -> adapter (reference)", txRef);
    std::printf("\n");
  }

  if (a.Runs("link")) LinkReport(a.linkFrames, a.latencySamples, a.peer, a.s);

  // ---- targets
  std::printf("Targets:\n");
  // Stays 0 under --no-peer or when receive did not run, which skips the python-can target below.
  double peerBest = 0;
  for (const RxResult& p : peers)
    if (p.Rate() > peerBest) peerBest = p.Rate();
  for (const RxRun& run : runs) {
    // For example, 300000/s polled against a 600000/s ceiling gives 0.5. That passes only if
    // poll.ok also holds, meaning nothing was lost, unread or out of order.
    double ratio = run.ceiling.Rate() > 0 ? run.poll.Rate() / run.ceiling.Rate() : 0;
    bool ok = ratio >= 0.40 && run.poll.ok;
    std::printf("  %-6s receive N=%-8llu >= 40%% of the ceiling, all read, none lost: %.1f%% of %.0f/s, "
                "lost %llu, unread %llu\n",
                Mark(ok), (unsigned long long)run.n, ratio * 100, run.ceiling.Rate(),
                (unsigned long long)run.poll.lost, (unsigned long long)run.poll.unread);
    if (peerBest > 0) {
      double x = run.poll.Rate() / peerBest;
      std::printf("  %-6s receive N=%-8llu >= 10 x python-can's best (%.0f/s): %.1f x\n", Mark(x >= 10),
                  (unsigned long long)run.n, peerBest, x);
    }
  }
  if (runs.size() > 1) {
    // Only runs that read everything say anything about long bursts. The
    // pty itself is slower on long bursts, so each burst is judged against
    // the ceiling of its own length.
    auto share = [](const RxRun& run) { return run.ceiling.Rate() > 0 ? run.poll.Rate() / run.ceiling.Rate() : 0; };
    double first = share(runs.front()), last = share(runs.back());
    // Compares shares rather than rates. For example, a first share of 0.70 and a last share of
    // 0.60 pass, since 0.60 is at least 0.56.
    bool ok = runs.front().poll.ok && runs.back().poll.ok && last >= 0.8 * first;
    std::printf("  %-6s no collapse on long bursts (N=%llu within 80%% of N=%llu, as shares of their ceilings):"
                " %.1f%% vs %.1f%%\n",
                Mark(ok), (unsigned long long)runs.back().n, (unsigned long long)runs.front().n, last * 100,
                first * 100);
  }
  if (txAck.frames > 0) {
    // The driver writes no faster than the bus carries the frames (the
    // options' 500 kbit/s), so that no adapter queue overflows; a pty
    // itself would take them faster.
    LinkModel bus;
    bus.busKbit = 500;
    // The answering run's rate over the frame rate that LinkBusCapacity gives for a 500 kbit/s
    // bus.
    double share = txAck.Rate() / LinkBusCapacity(bus);
    std::printf("  %-6s transmit to an answering adapter >= 0.9 of the 500 kbit/s bus it is paced at: %.3f\n",
                Mark(txAck.ok && share >= 0.9), share);
  }
  // The latency targets print only when the latency part collected samples.
  if (!txLat.us.empty())
    std::printf("  %-6s transmit latency median < 1 ms: %.1f us\n", Mark(txLat.ok && txLat.Median() < 1000),
                txLat.Median());
  if (!rxLat.us.empty())
    std::printf("  %-6s receive latency median < 200 us, 99th < 2 ms: %.1f / %.1f us\n",
                Mark(rxLat.ok && rxLat.Median() < 200 && rxLat.P99() < 2000), rxLat.Median(), rxLat.P99());
  return 0;
}
