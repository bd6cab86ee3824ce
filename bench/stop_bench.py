#!/usr/bin/env python3
"""How long a stop takes with a transmit backlog: 300 eight-byte frames queued
at 10 kbit/s against the simulated adapter (dialect usb: answers each frame,
16-frame queue, 1 ms ticks), then CanSetMode(stop). Prints the stop's time,
the frames sent and those left in the FIFO, for a few runs.

    /usr/bin/python3 bench/stop_bench.py [--build build] [--runs 3]
"""
import argparse
import ctypes
import os
import subprocess
import time


class Msg(ctypes.Structure):
    _fields_ = [("Id", ctypes.c_uint32), ("Flags", ctypes.c_uint32), ("Data", ctypes.c_uint8 * 8),
                ("TimeSec", ctypes.c_uint32), ("TimeUSec", ctypes.c_uint32)]


def run(build, frames):
    sim = subprocess.Popen([os.path.join(build, "tools/sim/zepslcan-sim"), "--dialect", "usb"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        tty = sim.stdout.readline().strip().split()[-1]
        lib = ctypes.CDLL(os.path.join(build, "src/libzepslcan.so"))
        assert lib.CanExInitDriver(b"") == 0
        dev = ctypes.c_uint32(0)
        assert lib.CanExCreateDevice(ctypes.byref(dev), b"CanTxDFifoSize=512;CanRxDFifoSize=512") == 0
        lib.CanExSetAsLong(dev.value, b"ComDrvType", 0)
        lib.CanExSetAsString(dev.value, b"DeviceName", tty.encode())
        lib.CanSetSpeed(dev.value, 10)
        assert lib.CanDeviceOpen(dev.value, b"") == 0
        assert lib.CanSetMode(dev.value, 1, 0) == 0
        msgs = (Msg * frames)()
        for i, m in enumerate(msgs):
            m.Id, m.Flags = i, 8
        lib.CanTransmit(dev.value, msgs, frames)
        time.sleep(0.3)
        t0 = time.monotonic()
        r = lib.CanSetMode(dev.value, 2, 0)
        took = (time.monotonic() - t0) * 1000
        sent = ctypes.c_uint32()
        lib.CanExGetAsULong(dev.value, b"TxSent", ctypes.byref(sent))
        left = lib.CanTransmitGetCount(dev.value)
        lib.CanDeviceClose(dev.value)
        lib.CanDownDriver()
        print(f"stop result {r}, {took:.1f} ms; sent {sent.value}, left in the FIFO {left}")
    finally:
        sim.terminate()
        sim.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--frames", type=int, default=300)
    a = p.parse_args()
    for _ in range(a.runs):
        run(a.build, a.frames)


if __name__ == "__main__":
    main()
