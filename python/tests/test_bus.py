"""The bus against the simulated adapter: frames both ways, time-outs, time
stamps, state, transmit flow control and the bus's lifetime."""
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from simrig import BOUND, PACKAGE_DIR, Sim, can, open_bus, recv_all, wait_until

import can_zepslcan

# (message, the line the adapter gets)
FRAMES = [
    (dict(arbitration_id=0x123, is_extended_id=False, data=b""), "t1230"),
    (dict(arbitration_id=0x001, is_extended_id=False, data=b"\x11"), "t001111"),
    (dict(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(8))), "t7FF80001020304050607"),
    (dict(arbitration_id=0x0, is_extended_id=True, data=b"\xAA\xBB\xCC"), "T000000003AABBCC"),
    (dict(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\xFF" * 8), "T1FFFFFFF8FFFFFFFFFFFFFFFF"),
    (dict(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=4), "r4564"),
    (dict(arbitration_id=0x12345, is_extended_id=True, is_remote_frame=True, dlc=0), "R000123450"),
    (dict(arbitration_id=0x12345, is_extended_id=True, is_remote_frame=True, dlc=8), "R000123458"),
]


def same_frame(msg, want):
    return (
        msg.arbitration_id == want["arbitration_id"]
        and msg.is_extended_id == want["is_extended_id"]
        and msg.is_remote_frame == want.get("is_remote_frame", False)
        and msg.dlc == want.get("dlc", len(want.get("data", b"")))
        and (msg.is_remote_frame or bytes(msg.data) == want["data"])
    )


class FramesBothWays(unittest.TestCase):
    def test_sent_frames_reach_the_adapter_as_their_lines(self):
        with Sim() as sim, open_bus(sim) as bus:
            for fields, _line in FRAMES:
                bus.send(can.Message(**fields))
            want = [line for _fields, line in FRAMES]
            self.assertTrue(wait_until(lambda: len(sim.frames_received()) >= len(want)))
            self.assertEqual(sim.frames_received(), want)

    def test_adapter_frames_arrive_as_messages(self):
        with Sim() as sim, open_bus(sim) as bus:
            for _fields, line in FRAMES:
                sim.command("inject " + line)
            got = recv_all(bus, len(FRAMES))
            self.assertEqual(len(got), len(FRAMES))
            for msg, (fields, line) in zip(got, FRAMES):
                with self.subTest(line=line):
                    self.assertTrue(same_frame(msg, fields), msg)
                    self.assertTrue(msg.is_rx)
                    self.assertFalse(msg.is_error_frame or msg.is_fd)
                    self.assertEqual(msg.channel, sim.tty)

    def test_echoed_frames_come_back_unaltered(self):
        with Sim("--echo") as sim, open_bus(sim) as bus:
            for fields, _line in FRAMES:
                bus.send(can.Message(**fields))
            got = recv_all(bus, len(FRAMES))
            self.assertEqual([same_frame(m, f) for m, (f, _l) in zip(got, FRAMES)], [True] * len(FRAMES))

    def test_frames_the_bus_cannot_carry_are_refused_before_queueing(self):
        cases = [
            (can.Message(arbitration_id=0x800, is_extended_id=False), ValueError),
            (can.Message(arbitration_id=0x20000000, is_extended_id=True), ValueError),
            (can.Message(arbitration_id=1, is_fd=True, data=bytes(12)), can.CanOperationError),
            (can.Message(arbitration_id=1, is_error_frame=True), can.CanOperationError),
            (can.Message(arbitration_id=1, data=bytes(9)), ValueError),
        ]
        with Sim() as sim, open_bus(sim) as bus:
            for msg, error in cases:
                with self.subTest(msg=str(msg)):
                    self.assertRaises(error, bus.send, msg)
            bus.send(can.Message(arbitration_id=0x10, is_extended_id=False))
            self.assertTrue(wait_until(lambda: sim.frames_received() == ["t0100"]))


class Timeouts(unittest.TestCase):
    def test_recv_returns_none_after_its_timeout(self):
        with Sim() as sim, open_bus(sim) as bus:
            for timeout in (0, 0.05, 0.3):
                with self.subTest(timeout=timeout):
                    start = time.monotonic()
                    self.assertIsNone(bus.recv(timeout))
                    self.assertGreaterEqual(time.monotonic() - start, timeout)

    def test_a_waiting_recv_wakes_for_a_frame(self):
        with Sim() as sim, open_bus(sim) as bus:
            got = []
            waiter = threading.Thread(target=lambda: got.append(bus.recv(None)))
            waiter.start()
            time.sleep(0.1)  # let it block; the frame wakes it in any case
            sim.command("inject t3212ABCD")
            waiter.join(BOUND)
            self.assertFalse(waiter.is_alive())
            self.assertEqual(got[0].arbitration_id, 0x321)

    def test_shutdown_ends_a_waiting_recv(self):
        with Sim() as sim:
            bus = open_bus(sim)
            errors = []

            def receive():
                try:
                    bus.recv(None)
                except can.CanOperationError as err:
                    errors.append(err)

            waiter = threading.Thread(target=receive)
            waiter.start()
            time.sleep(0.1)
            bus.shutdown()
            waiter.join(BOUND)
            self.assertFalse(waiter.is_alive())
            self.assertEqual(len(errors), 1)


class TimeStamps(unittest.TestCase):
    def test_adapter_time_keeps_the_adapters_intervals(self):
        with Sim() as sim, open_bus(sim, timestamps="adapter") as bus:
            for line, ms in (("t1001AA", 1000), ("t1001BB", 1250), ("t1001CC", 59990), ("t1001DD", 10)):
                sim.command(f"stamped {line} {ms}")
            got = recv_all(bus, 4)
            self.assertEqual(len(got), 4)
            steps = [round(b.timestamp - a.timestamp, 6) for a, b in zip(got, got[1:])]
            # the adapter's clock wraps at 60 s: 59.990 s -> 0.010 s is 20 ms on
            self.assertEqual(steps, [0.25, 58.74, 0.02])
            self.assertLess(abs(got[0].timestamp - time.time()), 60)

    def test_pc_time_is_seconds_since_1970(self):
        with Sim() as sim, open_bus(sim, timestamps="pc") as bus:
            before = time.time()
            sim.command("inject t1001AA")
            msg = bus.recv(BOUND)
            self.assertLessEqual(before - 1, msg.timestamp)
            self.assertLessEqual(msg.timestamp, time.time() + 1)

    def test_an_adapter_without_time_stamps_gets_pc_time(self):
        with Sim("--dialect", "no-timestamps") as sim, open_bus(sim) as bus:
            before = time.time()
            sim.command("inject t1001AA")
            msg = bus.recv(BOUND)
            self.assertLessEqual(before - 1, msg.timestamp)
            self.assertLessEqual(msg.timestamp, time.time() + 1)


class State(unittest.TestCase):
    def test_state_follows_the_adapters_status(self):
        # 0x80 in the flag byte is a bus error, not bus-off: only "f" tells that.
        cases = [
            ("flags 20", can.BusState.PASSIVE),
            ("flags 80", can.BusState.ACTIVE),
            ("busoff on", can.BusState.ERROR),
            ("busoff off", can.BusState.ACTIVE),
        ]
        with Sim() as sim, open_bus(sim) as bus:
            self.assertEqual(bus.state, can.BusState.ACTIVE)
            for command, state in cases:
                with self.subTest(command=command):
                    sim.command(command)
                    self.assertTrue(wait_until(lambda: bus.state == state), bus.state)

    def test_status_changes_as_error_frames(self):
        with Sim() as sim, open_bus(sim, error_frames=True) as bus:
            sim.command("flags 20")
            msg = bus.recv(BOUND)
            self.assertTrue(msg.is_error_frame)
            self.assertEqual((msg.arbitration_id, msg.data[1]), (0x4, 0x30))
            sim.command("busoff on")
            msg = bus.recv(BOUND)
            self.assertTrue(msg.is_error_frame)
            self.assertEqual(msg.arbitration_id, 0x40)

    def test_a_full_receive_queue_is_reported(self):
        with Sim() as sim, open_bus(sim, rx_queue_size=4, error_frames=True) as bus:
            with self.assertLogs("can.zepslcan", "WARNING") as logged:
                for n in range(10):
                    sim.command(f"inject t{n:03X}0")
                self.assertTrue(wait_until(lambda: bus._lib.CanReceiveGetCount(bus._dev) == 4))
                got = recv_all(bus, 20, bound=1)  # until the adapter is quiet
            ids = [m.arbitration_id for m in got if not m.is_error_frame]
            # the oldest frames are kept, in order; frames arriving while full are lost
            self.assertEqual(ids[:4], [0, 1, 2, 3])
            self.assertEqual(ids, sorted(set(ids)))
            self.assertLess(len(ids), 10)
            overflow = [m for m in got if m.is_error_frame]
            self.assertEqual([(m.arbitration_id, m.data[1]) for m in overflow], [(0x4, 0x01)])
            self.assertIn("receive overrun", logged.output[0])

    def test_passive_state_listens_only(self):
        with Sim() as sim, open_bus(sim) as bus:
            bus.state = can.BusState.PASSIVE
            self.assertEqual(bus.state, can.BusState.PASSIVE)
            sim.command("inject t1001AA")
            self.assertIsNotNone(bus.recv(BOUND))
            # a frame it cannot send is an error, not dropped without a word
            with self.assertRaises(can.CanOperationError) as raised:
                bus.send(can.Message(arbitration_id=0x200, is_extended_id=False))
            self.assertIn("listens only", str(raised.exception))
            bus.state = can.BusState.ACTIVE
            self.assertEqual(bus.state, can.BusState.ACTIVE)
            self.assertRaises(ValueError, setattr, bus, "state", can.BusState.ERROR)
        sim.frames_received()
        self.assertIn("L", sim.received)

    def test_a_listen_only_bus_refuses_to_send(self):
        with Sim() as sim, open_bus(sim, listen_only=True) as bus:
            self.assertRaises(can.CanOperationError, bus.send, can.Message(arbitration_id=0x200))
            bus.state = can.BusState.ACTIVE
            bus.send(can.Message(arbitration_id=0x201, is_extended_id=False))
            self.assertTrue(wait_until(lambda: sim.frames_received() == ["t2010"]))

    def test_a_lost_link_ends_recv_with_an_error(self):
        with Sim() as sim, open_bus(sim) as bus:
            sim.command("inject t1001AA")
            # (a frame still in the pty when it hangs up may be lost by the kernel)
            self.assertTrue(wait_until(lambda: bus._lib.CanReceiveGetCount(bus._dev) == 1))
            sim.command("disconnect")
            self.assertTrue(wait_until(lambda: bus.state == can.BusState.ERROR))
            self.assertEqual(bus.recv(BOUND).arbitration_id, 0x100)  # what came before is kept
            self.assertRaises(can.CanOperationError, bus.recv, BOUND)
            self.assertRaises(can.CanOperationError, bus.recv, 0)  # and stays so
            self.assertEqual(bus.state, can.BusState.ERROR)


class FlowControl(unittest.TestCase):
    def test_a_full_transmit_queue_waits_then_raises(self):
        # A silent adapter takes no frames: the queue of 4 stays full.
        with Sim("--ack", "--tx-queue", "1", "--bus-kbit", "10") as sim:
            with open_bus(sim, bitrate=10000, tx_queue_size=4) as bus:
                sim.command("silent")
                msg = can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes(8))
                with self.assertRaises(can.CanOperationError) as raised:
                    for _ in range(64):
                        bus.send(msg, timeout=0.05)
                self.assertIsInstance(raised.exception, can.CanTimeoutError)
                sim.command("talk")
                bus.flush_tx_buffer()
                bus.send(msg, timeout=BOUND)


class Lifetime(unittest.TestCase):
    def test_shutdown_twice_and_use_after_shutdown(self):
        with Sim() as sim:
            bus = open_bus(sim)
            bus.shutdown()
            bus.shutdown()
            self.assertRaises(can.CanOperationError, bus.send, can.Message(arbitration_id=1))
            self.assertRaises(can.CanOperationError, bus.recv, 0)
            with open_bus(sim) as again:  # the tty is free again
                sim.command("inject t1001AA")
                self.assertIsNotNone(again.recv(BOUND))

    def test_frames_queued_before_shutdown_are_sent(self):
        with Sim() as sim:
            bus = open_bus(sim)
            for n in range(50):
                bus.send(can.Message(arbitration_id=n, is_extended_id=False))
            bus.shutdown()
            self.assertTrue(wait_until(lambda: len(sim.frames_received()) == 50))

    def test_two_buses_at_once(self):
        with Sim() as a, Sim() as b, open_bus(a) as bus_a, open_bus(b) as bus_b:
            a.command("inject t1001AA")
            b.command("inject t2001BB")
            self.assertEqual(bus_a.recv(BOUND).arbitration_id, 0x100)
            self.assertEqual(bus_b.recv(BOUND).arbitration_id, 0x200)
            self.assertIsNone(bus_a.recv(0.05))


class Channels(unittest.TestCase):
    def test_a_tty_path_with_option_characters_stays_one_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "tty;ComDrvType=1;Snr=X")
            with Sim("--link", link) as sim, can.Bus(interface="zepslcan", channel=link, bitrate=500000) as bus:
                sim.command("inject t1001AA")
                self.assertEqual(bus.recv(BOUND).arbitration_id, 0x100)

    def test_the_library_argument(self):
        loaded = os.environ["ZEPSLCAN_LIBRARY"]
        with Sim() as sim:
            with open_bus(sim, library=loaded) as bus:
                self.assertEqual(bus.state, can.BusState.ACTIVE)
            with self.assertRaises(ValueError) as raised:
                open_bus(sim, library="/nonexistent/other/libzepslcan.so")
            self.assertIn("already loaded", str(raised.exception))


class OpenFailures(unittest.TestCase):
    def test_open_failures_say_why(self):
        with Sim() as sim, open_bus(sim):
            cases = [
                (dict(channel="/dev/zepslcan-no-such-tty"), can.CanInitializationError, "no such adapter"),
                (dict(channel=sim.tty), can.CanInitializationError, "in use by another process"),
                (dict(channel=sim.tty, bitrate=300000), ValueError, "not supported"),
                (dict(channel=sim.tty, timestamps="sometimes"), ValueError, "timestamps"),
                (dict(channel=sim.tty, fd=True), ValueError, "classic CAN"),
                (dict(channel="ZEPNOSUCH1"), can.CanInitializationError, "USB adapter ZEPNOSUCH1"),
                # a path that is no terminal is called so
                (dict(channel="/dev/null"), can.CanInitializationError, "not a tty (a character device"),
                (dict(channel=PACKAGE_DIR), can.CanInitializationError, "not a tty (a directory)"),
                # the tty named in the options, but the USB transport left chosen
                (dict(driver_options="DeviceName=/dev/ttyACM0"), can.CanInitializationError, "ComDrvType=0"),
                # cut at the NUL it would name the tty before it
                (dict(channel=sim.tty + "\0/other"), ValueError, "NUL"),
                (dict(channel=sim.tty, btr="s031C\0S8"), ValueError, "NUL"),
                (dict(channel=sim.tty, driver_options="BaudRate=9600\0;x"), ValueError, "NUL"),
            ]
            for kwargs, error, words in cases:
                with self.subTest(kwargs=kwargs):
                    with self.assertRaises(error) as raised:
                        can.Bus(interface="zepslcan", **kwargs)
                    self.assertIn(words, str(raised.exception))

    @unittest.skipUnless(hasattr(os, "mknod") and os.geteuid() == 0, "needs root to make a device node")
    def test_a_denied_tty_names_its_group(self):
        import grp
        from can_zepslcan.errors import tty_path_problem
        try:
            dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("no group dialout")
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            node = os.path.join(tmp, "ttyX")
            os.mknod(node, 0o660 | stat.S_IFCHR, os.makedev(5, 0))
            os.chown(node, 0, dialout)
            child = os.fork()
            if child == 0:
                code = 2
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    code = 0 if tty_path_problem(node).startswith(
                        "permission denied: the tty belongs to group dialout") else 1
                finally:
                    os._exit(code)
            _pid, status = os.waitpid(child, 0)
            self.assertEqual(status, 0, "the message lacks the group")

    def test_a_refused_start_names_the_line(self):
        with Sim("--refuse", "S6") as sim:
            with self.assertRaises(can.CanInitializationError) as raised:
                open_bus(sim)
            self.assertIn('refused "S6"', str(raised.exception))

    def test_a_missing_library_names_what_was_tried(self):
        env = dict(os.environ, ZEPSLCAN_LIBRARY="/nonexistent/libzepslcan.so")
        code = (
            "import sys; sys.path.insert(0, %r)\n"
            "import can_zepslcan, can\n"
            "try:\n"
            "    can_zepslcan.ZepSlcanBus(channel='/dev/null')\n"
            "except can.CanInterfaceNotImplementedError as e:\n"
            "    print(e)\n" % PACKAGE_DIR
        )
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        self.assertIn("/nonexistent/libzepslcan.so (ZEPSLCAN_LIBRARY)", out.stdout)
        self.assertIn("libzepslcan.so.1", out.stdout)


class Discovery(unittest.TestCase):
    def test_detect_available_configs_lists_usb_adapters_only(self):
        with Sim():
            configs = can.detect_available_configs(interfaces=["zepslcan"])
        self.assertIsInstance(configs, list)
        for config in configs:  # a test machine may have real adapters
            self.assertEqual(config["interface"], "zepslcan")
            self.assertTrue(config["channel"])

    def test_configs_are_built_from_the_device_list(self):
        original = can_zepslcan.driver.device_list
        can_zepslcan.driver.device_list = lambda lib: [
            ("FT12AB34A", "Dual RS232-HS A", "/dev/ttyUSB0", False),
            ("FT12AB34B", "Dual RS232-HS B", "", True),
        ]
        try:
            configs = can_zepslcan.ZepSlcanBus._detect_available_configs()
        finally:
            can_zepslcan.driver.device_list = original
        self.assertEqual(
            configs,
            [
                {"interface": "zepslcan", "channel": "FT12AB34A", "tty": "/dev/ttyUSB0", "description": "Dual RS232-HS A"},
                {"interface": "zepslcan", "channel": "FT12AB34B", "tty": "", "description": "Dual RS232-HS B"},
            ],
        )


if __name__ == "__main__":
    unittest.main()
