"""The simulated adapter for the tests: zepslcan-sim on a pseudo-terminal.

ZEPSLCAN_SIM names the simulator, ZEPSLCAN_LIBRARY the library under test
(both set by CTest). Frame lines the simulator receives are collected from
its verbose output ("< LINE").
"""
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)
sys.path.insert(0, PACKAGE_DIR)

import can  # noqa: E402  (after the package path)

# can.Bus(interface="zepslcan") without installing the package; the
# installation test checks the entry point itself.
can.interfaces.BACKENDS.setdefault("zepslcan", ("can_zepslcan", "ZepSlcanBus"))
for _module in (can, can.util, can.interfaces):
    _module.VALID_INTERFACES = frozenset(can.interfaces.BACKENDS)

BOUND = 20.0  # seconds any awaited condition may take on a loaded machine


def sim_path():
    path = os.environ.get("ZEPSLCAN_SIM")
    if not path:
        raise RuntimeError("set ZEPSLCAN_SIM to the zepslcan-sim program")
    return path


def wait_until(condition, bound=BOUND, step=0.01):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Sim:
    def __init__(self, *args, verbose=True):
        cmd = [sim_path()] + list(args) + (["-v"] if verbose else [])
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self.tty = self.proc.stdout.readline().strip()
        if not self.tty.startswith("/"):
            self.close()
            raise RuntimeError(f"zepslcan-sim did not start: {self.tty!r}")
        self._lines = queue.Queue()
        self.received = []  # frame and command lines the adapter got, in order
        self.said = []  # its other output (answers to "state", complaints)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))

    def _drain(self):
        while True:
            try:
                line = self._lines.get_nowait()
            except queue.Empty:
                return
            if line.startswith("< "):
                self.received.append(line[2:])
            elif line:
                self.said.append(line)

    def frames_received(self):
        """The frame lines the adapter got (t, T, r, R)."""
        self._drain()
        return [line for line in self.received if line[:1] in "tTrR"]

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def sync(self):
        """Returns once the simulator has carried out the commands sent before."""
        self._drain()
        before = len(self.said)
        self.command("state")
        return wait_until(lambda: self._drain() or len(self.said) > before)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if f:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_bus(sim, **kwargs):
    kwargs.setdefault("bitrate", 500000)
    return can.Bus(interface="zepslcan", channel=sim.tty, **kwargs)


def recv_all(bus, count, bound=BOUND):
    """Up to ``count`` messages, each awaited for at most ``bound`` seconds."""
    got = []
    while len(got) < count:
        msg = bus.recv(bound)
        if msg is None:
            break
        got.append(msg)
    return got
