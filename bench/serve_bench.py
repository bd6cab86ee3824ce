#!/usr/bin/python3
"""zepcan serve beside the direct path, against the simulated adapter on
loopback: receive throughput to 1 and 4 clients, the latency the server
adds, and how well a BCM cyclic send holds its period.

    bench/serve_bench.py [--build DIR] [--frames N] [--rate R] [--samples N]
                         [--cyclic-ms MS] [--cyclic-seconds S] [--only a,b]

- Throughput: the adapter sends N numbered frames as fast as the link takes
  them (far beyond any CAN bus), and then at R frames/s (default 20 000,
  about three saturated 1 Mbit/s buses). Direct: `zepcan dump -d TTY -n N -L` (the library, candump's log
  lines to a pipe, counted as they come). Through the server: K raw socket
  clients, each in a process of its own counting frame elements. Each rate
  runs from the first frame to the last at that reader; frames the driver
  lost before either (its receive FIFO overran) show as fewer received.
  Clients have a queue of 1 Mi frames here, so that the figure is the
  server's pace, not a drop; drops are shown if any.
- Latency: the adapter is told to send one frame; the time from that
  request to the frame in the application: python-can's zepslcan interface
  (the library in-process) directly, and a raw socket client through the
  server. And the other way: from the application's send to the line read
  by the adapter. Both include the same hops to and from the simulator, so
  the difference is what the server adds.
- Cyclic: a BCM client's `add 0 USECS ...`; the adapter stamps each line as
  it reads it (CLOCK_MONOTONIC in this script's reader of its output); the
  intervals between them.
"""
import argparse
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))


def configure(build):
    os.environ.setdefault("ZEPCAN", os.path.join(build, "tools", "zepcan", "zepcan"))
    os.environ.setdefault("ZEPSLCAN_SIM", os.path.join(build, "tools", "sim", "zepslcan-sim"))
    os.environ.setdefault("ZEPSLCAN_LIBRARY", os.path.join(build, "src", "libzepslcan.so"))


class TimedSim:
    """zepslcan-sim with every line it reads stamped on arrival."""

    def __init__(self, verbose=True):
        self.dir = tempfile.mkdtemp(prefix="zepbench")
        self.link = os.path.join(self.dir, "tty")
        args = [os.environ["ZEPSLCAN_SIM"], "--link", self.link] + (["-v"] if verbose else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.tty = self.proc.stdout.readline().strip()
        self.lines = []  # (monotonic, line)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            if line.startswith("< "):
                with self.cond:
                    self.lines.append((now, line[2:].rstrip("\n")))
                    self.cond.notify_all()

    def wait_line(self, text, since, bound=10.0):
        end = time.monotonic() + bound
        with self.cond:
            while True:
                for t, line in self.lines[since:]:
                    if line == text:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.command("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


# ---- throughput ----------------------------------------------------------

def count_reader(port, n, ready, go, result):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    assert s.recv(256) == b"< hi >"
    s.sendall(b"< open can0 >")
    assert s.recv(256) == b"< ok >"
    s.sendall(b"< rawmode >")
    assert s.recv(256) == b"< ok >"
    ready.set()
    go.wait()
    got, dropped, first, last = 0, 0, None, None
    tail = b""
    s.settimeout(10)
    try:
        while got + dropped < n:
            data = s.recv(1 << 20)
            if not data:
                break
            last = time.monotonic()
            first = first or last
            chunk = tail + data
            cut = chunk.rfind(b">") + 1
            whole, tail = chunk[:cut], chunk[cut:]
            got += whole.count(b"< frame ")
            for m in re.finditer(rb"dropped (\d+) frames", whole):
                dropped += int(m.group(1))
    except socket.timeout:
        pass
    result.put((got, dropped, first, last))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def through_server(n, clients, rate):
    from serverig import Server

    ctx = multiprocessing.get_context("fork")
    sim = TimedSim(verbose=False)
    try:
        with Server("--client-queue", str(1 << 20), sim=sim) as srv:
            readies = [ctx.Event() for _ in range(clients)]
            go = ctx.Event()
            result = ctx.Queue()
            procs = [ctx.Process(target=count_reader, args=(srv.port, n, r, go, result)) for r in readies]
            for p in procs:
                p.start()
            for r in readies:
                r.wait(30)
            time.sleep(0.4)  # past the hold after rawmode
            go.set()
            cpu0 = cpu_seconds(srv.proc.pid)
            sim.command(f"traffic {rate} {n}")
            rows = [result.get(timeout=120) for _ in procs]
            cpu = cpu_seconds(srv.proc.pid) - cpu0
            for p in procs:
                p.join(10)
    finally:
        sim.close()
    rates = [got / (last - first) if last and last > first else 0.0 for got, _d, first, last in rows]
    return min(rates), sum(r[1] for r in rows), min(r[0] for r in rows), cpu


def direct(n, rate):
    """zepcan dump -L to a pipe, its lines counted as they come; stops after
    n frames or 5 s without any (frames lost before it)."""
    sim = TimedSim(verbose=False)
    try:
        sim.command(f"traffic {rate} {n}")
        p = subprocess.Popen([os.environ["ZEPCAN"], "dump", "-d", sim.link, "-b", "500", "-n", str(n), "-L"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        got, first, last = 0, None, None
        fd = p.stdout.fileno()
        import select
        while got < n:
            ready, _, _ = select.select([fd], [], [], 5.0)
            if not ready:
                break
            data = os.read(fd, 1 << 20)
            if not data:
                break
            now = time.monotonic()
            first = first or now
            last = now
            got += data.count(b"\n")
        p.send_signal(2)
        _pid, _status, usage = os.wait4(p.pid, 0)
    finally:
        sim.close()
    return (got / (last - first) if last and last > first else 0.0), got, usage.ru_utime + usage.ru_stime


# ---- latency ---------------------------------------------------------------

def latency(samples):
    from serverig import Server
    from simrig import can

    out = {}
    sim = TimedSim()
    try:
        bus = can.Bus(interface="zepslcan", channel=sim.link, bitrate=500000)
        rx, tx = [], []
        for i in range(samples):
            t0 = time.monotonic()
            sim.command(f"inject t{i % 0x800:03X}0")
            msg = bus.recv(5)
            if msg is not None:
                rx.append(time.monotonic() - t0)
            since = len(sim.lines)
            t0 = time.monotonic()
            bus.send(can.Message(arbitration_id=0x321, is_extended_id=False, data=bytes([i & 0xFF])))
            t1 = sim.wait_line(f"t3211{i & 0xFF:02X}", since)
            if t1:
                tx.append(t1 - t0)
            time.sleep(0.003)
        bus.shutdown()
        out["direct"] = (rx, tx)
    finally:
        sim.close()
    sim = TimedSim()
    try:
        with Server(sim=sim) as srv:
            c = srv.client().handshake()
            time.sleep(0.4)
            c.sock.setblocking(True)
            rx, tx = [], []
            for i in range(samples):
                t0 = time.monotonic()
                sim.command(f"inject t{i % 0x800:03X}0")
                buf = b""
                c.sock.settimeout(5)
                while b"< frame " not in buf or not buf.rstrip().endswith(b">"):
                    buf += c.sock.recv(4096)
                rx.append(time.monotonic() - t0)
                since = len(sim.lines)
                t0 = time.monotonic()
                c.sock.sendall(f"< send 321 1 {i & 0xFF:x} >".encode())
                t1 = sim.wait_line(f"t3211{i & 0xFF:02X}", since)
                if t1:
                    tx.append(t1 - t0)
                time.sleep(0.003)
            out["server"] = (rx, tx)
    finally:
        sim.close()
    return out


# ---- cyclic ----------------------------------------------------------------

WARMUP_S = 0.2


def cyclic(period_ms, seconds):
    from serverig import Server

    sim = TimedSim()
    try:
        with Server(sim=sim) as srv:
            c = srv.client().handshake("bcmmode")
            since = len(sim.lines)
            c.send(f"< add 0 {period_ms * 1000} 5A5 2 be ef >")
            time.sleep(seconds)
            c.send("< delete 5A5 >")
            time.sleep(0.1)
            stamps = [t for t, line in sim.lines[since:] if line == "t5A52BEEF"]
    finally:
        sim.close()
    # The driver learns from the first frame after the start whether the
    # adapter answers frames, and holds the next ones meanwhile: the warm-up
    # is left out of the periods.
    settled = [t for t in stamps if t - stamps[0] >= WARMUP_S]
    gaps = [(b - a) * 1000.0 for a, b in zip(settled, settled[1:])]
    return len(stamps), gaps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--frames", type=int, default=100000)
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--samples", type=int, default=300)
    ap.add_argument("--cyclic-ms", type=int, default=10)
    ap.add_argument("--cyclic-seconds", type=float, default=10.0)
    ap.add_argument("--only", default="throughput,latency,cyclic")
    args = ap.parse_args()
    configure(os.path.abspath(args.build))
    only = args.only.split(",")

    if "throughput" in only:
        n = args.frames
        for rate in (0, args.rate):
            what = "as fast as the link takes them" if rate == 0 else f"at {rate} frames/s"
            print(f"receive, {n} frames from the adapter {what}:")
            r, got, cpu = direct(n, rate)
            print(f"  direct (zepcan dump -L)     {r:10,.0f} frames/s, {got} frames received,"
                  f" {cpu / max(got, 1) * 1e6:.2f} µs CPU a frame (the whole process)")
            for k in (1, 4):
                slowest, dropped, least, cpu = through_server(n, k, rate)
                print(f"  through serve, {k} client{'s' if k > 1 else ' '}   {slowest:10,.0f} frames/s at the slowest"
                      f" ({slowest / r if r else 0:.2f} of direct), fewest received {least}, {dropped} dropped,"
                      f" {cpu / max(least, 1) * 1e6:.2f} µs server CPU a frame")
    if "latency" in only:
        out = latency(args.samples)
        print(f"latency, {args.samples} single frames, µs (median / 99th percentile):")
        for name in ("direct", "server"):
            rx, tx = out[name]
            label = "python-can zepslcan (direct)" if name == "direct" else "raw socket through serve"
            print(f"  {label:30s} adapter -> app {statistics.median(rx) * 1e6:7.0f} / {pct(rx, 99) * 1e6:7.0f}"
                  f"   app -> adapter {statistics.median(tx) * 1e6:7.0f} / {pct(tx, 99) * 1e6:7.0f}")
        drx = statistics.median(out["server"][0]) - statistics.median(out["direct"][0])
        dtx = statistics.median(out["server"][1]) - statistics.median(out["direct"][1])
        print(f"  added by the server (medians): receive {drx * 1e6:.0f} µs, send {dtx * 1e6:.0f} µs")
    if "cyclic" in only:
        count, gaps = cyclic(args.cyclic_ms, args.cyclic_seconds)
        med = statistics.median(gaps)
        print(f"cyclic send every {args.cyclic_ms} ms for {args.cyclic_seconds:.0f} s: {count} frames "
              f"(expected {args.cyclic_seconds * 1000 / args.cyclic_ms:.0f})")
        print(f"  periods after the first {WARMUP_S} s (the driver's warm-up), {len(gaps)} of them;"
              f" off by more than 1 ms: {sum(1 for g in gaps if abs(g - args.cyclic_ms) > 1)}")
        print(f"  period ms: median {med:.3f} (off by {abs(med - args.cyclic_ms):.3f}), mean {statistics.mean(gaps):.3f}, "
              f"1st/99th percentile {pct(gaps, 1):.3f} / {pct(gaps, 99):.3f}, min {min(gaps):.3f}, max {max(gaps):.3f}")


if __name__ == "__main__":
    main()
