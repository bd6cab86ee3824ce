#!/usr/bin/python3
"""The peer of the end-to-end benchmarks: python-can's slcan interface on the
same simulated adapter. Driven by the harness (bench/harness):

    pycan_peer.py rx TTY N [INTERFACE [BITRATE]]
        prints "ready", then receives N numbered frames and prints
        "done GOT LOST DISORDER LAST_NS CPU_US" (LOST: numbers missing among
        the frames received)
    pycan_peer.py tx TTY N [INTERFACE [BITRATE]]
        prints "ready", waits for a line on stdin, sends N frames and prints
        "sent FIRST_NS LAST_NS CPU_US"

INTERFACE is python-can's "slcan" (the default) or "zepslcan" (this
project's interface: the package in python/ unless installed, the library
from ZEPSLCAN_LIBRARY); BITRATE defaults to 500000.

Times are CLOCK_MONOTONIC in ns, the clock the harness uses; CPU_US is the
user+system time of the receive or send loop alone (not the interpreter's start). A receive that
sees nothing for IDLE seconds ends early (the harness reports the loss).
"""
import os
import resource
import sys
import time

import can

HERE = os.path.dirname(os.path.abspath(__file__))

IDLE = 3.0


def cpu_us():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1e6


def frame_number(msg):
    n = int.from_bytes(bytes(msg.data), "big")
    sound = msg.dlc == 8 and msg.arbitration_id == n % 0x800 and not msg.is_extended_id
    return n, sound


def receive(bus, count):
    expected = got = lost = disorder = 0
    cpu = cpu_us()
    last = time.monotonic_ns()
    while got < count:
        msg = bus.recv(timeout=IDLE)
        if msg is None:
            break
        last = time.monotonic_ns()
        n, sound = frame_number(msg)
        got += 1
        if not sound or n < expected:
            disorder += 1
        else:
            lost += n - expected
            expected = n + 1
    print("done", got, lost, disorder, last, int(cpu_us() - cpu), flush=True)


def transmit(bus, count):
    sys.stdin.readline()
    cpu = cpu_us()
    first = time.monotonic_ns()
    for n in range(count):
        bus.send(can.Message(arbitration_id=n % 0x800, is_extended_id=False,
                             data=n.to_bytes(8, "big")))
    print("sent", first, time.monotonic_ns(), int(cpu_us() - cpu), flush=True)


def open_bus(interface, tty, bitrate):
    if interface == "slcan":
        # No settling pause: the simulated adapter is ready at once.
        return can.Bus(interface="slcan", channel=tty, bitrate=bitrate, sleep_after_open=0)
    if interface != "zepslcan":
        raise SystemExit(f"unknown interface {interface}")
    try:
        from can_zepslcan import ZepSlcanBus
    except ImportError:
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
        from can_zepslcan import ZepSlcanBus
    # Room for the whole run: the driver reads the link faster than Python takes frames.
    return ZepSlcanBus(channel=tty, bitrate=bitrate, rx_queue_size=1 << 20)


def main():
    mode, tty, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    interface = sys.argv[4] if len(sys.argv) > 4 else "slcan"
    bitrate = int(sys.argv[5]) if len(sys.argv) > 5 else 500000
    bus = open_bus(interface, tty, bitrate)
    try:
        print("ready", flush=True)
        if mode == "rx":
            receive(bus, count)
        else:
            transmit(bus, count)
    finally:
        bus.shutdown()


if __name__ == "__main__":
    main()
