#!/usr/bin/python3
"""Receive and transmit through python-can: this project's interface
"zepslcan" beside python-can's own "slcan", in one run, against the same
simulated adapter (zepslcan-sim on a pseudo-terminal).

    bench/pycan_compare.py [--build DIR] [--frames N] [--tx-frames N]
                           [--bitrate B] [--runs R]

Each measurement runs bench/pycan_peer.py in a fresh interpreter (Debian's
/usr/bin/python3 with python-can). Receive: the adapter sends N numbered
eight-byte frames as fast as the link takes them, without adapter time
stamps (same bytes for both); the rate runs from the request to the last
frame received. Transmit: N eight-byte frames through bus.send(); the
adapter answers each (z) and counts what reaches its bus; the rate runs from
the first send to the last frame counted. CPU is the peer process's user +
system time over its receive or send loop (for zepslcan including the
driver's threads), per frame. Of R runs the best rate is shown.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEER = os.path.join(HERE, "pycan_peer.py")
PYTHON = "/usr/bin/python3"
INTERFACES = ("zepslcan", "slcan")


class Sim:
    """zepslcan-sim, driven through its standard input."""

    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.tty = self.proc.stdout.readline().strip()
        if not self.tty.startswith("/"):
            raise RuntimeError(f"zepslcan-sim did not start: {self.tty!r}")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def on_bus(self):
        self.command("state")
        for field in self.proc.stdout.readline().split():
            if field.startswith("on-bus="):
                return int(field[7:])
        return 0

    def close(self):
        self.command("quit")
        self.proc.wait(30)


class Peer:
    def __init__(self, mode, tty, count, interface, bitrate, env):
        self.proc = subprocess.Popen([PYTHON, PEER, mode, tty, str(count), interface, str(bitrate)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self._got = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._got:
                self.lines.append(line.split())
                self._got.notify_all()
        with self._got:
            self.lines.append(None)
            self._got.notify_all()

    def line(self, timeout):
        end = time.monotonic() + timeout
        with self._got:
            while not self.lines and time.monotonic() < end:
                self._got.wait(end - time.monotonic())
            return self.lines.pop(0) if self.lines else None

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def end(self):
        self.proc.stdin.close()
        self.proc.wait(60)


def receive(interface, n, a, env):
    sim = Sim(a.sim, "--no-timestamps")
    try:
        peer = Peer("rx", sim.tty, n, interface, a.bitrate, env)
        if peer.line(60) != ["ready"]:
            return {"note": "did not open the adapter"}
        t0 = time.monotonic_ns()
        sim.command(f"traffic 0 {n}")
        done = peer.line(3600)
        peer.end()
    finally:
        sim.close()
    if not done or done[0] != "done":
        return {"note": "no result"}
    got, lost, disorder, last, cpu = (int(x) for x in done[1:6])
    return {"frames": got, "lost": lost + (n - got - lost), "disorder": disorder,
            "rate": got / max(1e-9, (last - t0) / 1e9), "cpu": cpu / max(1, got)}


def transmit(interface, n, a, env):
    sim = Sim(a.sim, "--ack")
    try:
        peer = Peer("tx", sim.tty, n, interface, a.bitrate, env)
        if peer.line(60) != ["ready"]:
            return {"note": "did not open the adapter"}
        before = sim.on_bus()
        peer.go()
        seen, last_change, last_ns = before, time.monotonic(), time.monotonic_ns()
        while seen < before + n and time.monotonic() - last_change < 3.0:
            time.sleep(0.002)
            now = sim.on_bus()
            if now != seen:
                seen, last_change, last_ns = now, time.monotonic(), time.monotonic_ns()
        sent = peer.line(60)
        peer.end()
    finally:
        sim.close()
    if not sent or sent[0] != "sent":
        return {"note": "no result"}
    first, returned, cpu = (int(x) for x in sent[1:4])
    arrived = seen - before
    return {"frames": arrived, "lost": n - arrived, "rate": arrived / max(1e-9, (last_ns - first) / 1e9),
            "cpu": cpu / max(1, n), "send_rate": n / max(1e-9, (returned - first) / 1e9)}


def best(results):
    good = [r for r in results if "rate" in r]
    return max(good, key=lambda r: r["rate"]) if good else results[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="the CMake build tree (default build/)")
    p.add_argument("--frames", type=int, default=20000, help="frames received per run")
    p.add_argument("--tx-frames", type=int, default=20000, help="frames sent per run")
    p.add_argument("--bitrate", type=int, default=1000000, help="CAN bit rate (paces zepslcan's transmit)")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    a.sim = os.path.join(a.build, "tools", "sim", "zepslcan-sim")
    env = dict(os.environ)
    env.setdefault("ZEPSLCAN_LIBRARY", os.path.join(a.build, "src", "libzepslcan.so"))

    print(f"python-can {version()} on {PYTHON}; simulated adapter on a pty; {a.runs} runs each, best shown")
    print(f"\nReceive {a.frames} eight-byte frames, as fast as the link takes them:")
    print(f"  {'interface':<10} {'received':>9} {'lost':>6} {'frames/s':>10} {'CPU us/frame':>13}")
    for interface in INTERFACES:
        r = best([receive(interface, a.frames, a, env) for _ in range(a.runs)])
        row(interface, r, f"{r.get('frames', 0):>9} {r.get('lost', 0):>6} {r.get('rate', 0):>10.0f} "
                          f"{r.get('cpu', 0):>13.2f}")
    print(f"\nTransmit {a.tx_frames} eight-byte frames with bus.send(), {a.bitrate // 1000} kbit/s:")
    print(f"  {'interface':<10} {'on the bus':>10} {'lost':>6} {'frames/s':>10} {'CPU us/frame':>13} "
          f"{'send() calls/s':>15}")
    for interface in INTERFACES:
        r = best([transmit(interface, a.tx_frames, a, env) for _ in range(a.runs)])
        row(interface, r, f"{r.get('frames', 0):>10} {r.get('lost', 0):>6} {r.get('rate', 0):>10.0f} "
                          f"{r.get('cpu', 0):>13.2f} {r.get('send_rate', 0):>15.0f}")


def row(interface, r, text):
    print(f"  {interface:<10} " + (f"failed: {r['note']}" if "note" in r else text))


def version():
    out = subprocess.run([PYTHON, "-c", "import can; print(can.__version__)"], capture_output=True, text=True)
    return out.stdout.strip() or "?"


if __name__ == "__main__":
    sys.exit(main())
