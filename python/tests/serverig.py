"""zepcan serve for the tests and the benchmark: the server on a simulated
adapter, and raw socket clients that speak the socketcand protocol.

ZEPCAN names the zepcan program (set by CTest), ZEPSLCAN_SIM the simulator.
Everything listens on loopback only, on a port the system picks.
"""
import logging
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from simrig import BOUND, Sim, wait_until

# python-can's socketcand client warns for every read that ends inside an
# element; that is how TCP delivers, not a fault.
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)
logging.getLogger("can.interfaces.socketcand").setLevel(logging.ERROR)


def zepcan_path():
    path = os.environ.get("ZEPCAN")
    if not path:
        raise RuntimeError("set ZEPCAN to the zepcan program")
    return path


class Server:
    """zepcan serve -d can0=<simulated adapter> on 127.0.0.1, any free port."""

    def __init__(self, *extra, sim_args=(), bitrate="500", sim_verbose=True, sim=None):
        """sim: an adapter of the caller's, with .link (its tty), .command and .close."""
        self.dir = tempfile.mkdtemp(prefix="zepserve")
        self.link = sim.link if sim else os.path.join(self.dir, "tty")
        self.sim = sim or Sim("--link", self.link, *sim_args, verbose=sim_verbose)
        self.log = []
        self.port = None
        self.clients = []
        cmd = [zepcan_path(), "serve", "-d", "can0=" + self.link, "-b", bitrate,
               "--listen", "127.0.0.1:0"] + list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(BOUND) or self.port is None:
            self.close()
            raise RuntimeError("zepcan serve did not start: " + "\n".join(self.log))

    def _read(self):
        for line in self.proc.stderr:
            line = line.rstrip("\n")
            self.log.append(line)
            m = re.search(r"serving .* port (\d+)", line)
            if m:
                self.port = int(m.group(1))
                self._ready.set()
        self._ready.set()

    def logged(self, pattern):
        return any(re.search(pattern, line) for line in list(self.log))

    def stop(self, sig=2):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def close(self):
        for c in self.clients:
            c.close()
        if self.proc.poll() is None:
            self.stop()
        self._reader.join(BOUND)
        self.proc.stderr.close()
        self.sim.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def client(self, **kwargs):
        c = Client(self.port, **kwargs)
        self.clients.append(c)
        return c


ELEMENT = re.compile(r"<([^<>]*)>")


class Client:
    """A raw socket client; elements come back without their brackets and
    outer blanks ("frame 123 1.000000 11 own")."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = ""
        self.closed = False

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def read_some(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data.decode("latin-1")
        return True

    def elements(self, timeout=0.2):
        """The whole elements received by now (waiting up to timeout for the first)."""
        out = []
        end = time.monotonic() + timeout
        while True:
            last = self.buffer.rfind(">")
            if last >= 0:
                out += [m.strip() for m in ELEMENT.findall(self.buffer[: last + 1])]
                self.buffer = self.buffer[last + 1:]
            if out or self.closed or time.monotonic() >= end:
                return out
            self.read_some(max(0.0, end - time.monotonic()))

    def expect(self, predicate, bound=BOUND):
        """Reads until an element satisfies predicate; all elements read meanwhile."""
        seen = []
        end = time.monotonic() + bound
        while time.monotonic() < end and not self.closed:
            got = self.elements(0.1)
            seen += got
            if any(predicate(e) for e in got):
                return seen
        raise AssertionError(f"not received; got {seen[-10:]}")

    def answer(self, text, bound=BOUND):
        """Sends one element and returns the first element that comes back."""
        self.send(text)
        return self.expect(lambda e: True, bound)[0]

    def handshake(self, mode="rawmode"):
        hi = self.elements(BOUND)
        assert hi == ["hi"], hi
        assert self.answer("< open can0 >") == "ok"
        if mode != "bcmmode":
            assert self.answer(f"< {mode} >") == "ok"
        return self

    def close(self):
        self.sock.close()


def frame_fields(element):
    """("123", "AABB", own) from "frame 123 1.000000 AABB own"."""
    words = element.split(" ")
    data = words[3] if len(words) > 3 and words[3] != "own" else ""
    return words[1], data, element.endswith(" own")


def collect_frames(client, count, bound=BOUND):
    """The first count frame elements (others are returned separately)."""
    frames, others = [], []
    end = time.monotonic() + bound
    while len(frames) < count and time.monotonic() < end and not client.closed:
        for e in client.elements(0.1):
            (frames if e.startswith("frame ") else others).append(e)
            end = max(end, time.monotonic() + 2)
    return frames, others


__all__ = ["BOUND", "Client", "Server", "collect_frames", "frame_fields", "wait_until"]
