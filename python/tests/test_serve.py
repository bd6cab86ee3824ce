"""zepcan serve against the simulated adapter, on loopback: python-can's
socketcand interface and raw socket clients receiving and sending together,
a slow client, broken and malformed input, a lost and returning adapter,
BCM jobs, statistics and the end of the server."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from serverig import BOUND, Server, collect_frames, frame_fields, wait_until, zepcan_path
from simrig import Sim, can


def numbers(frames):
    """The frame numbers of the simulator's generated traffic."""
    return [int(frame_fields(f)[1], 16) for f in frames]


def socketcand_bus(server):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel="can0")


def recv_numbers(bus, count, out):
    end = time.monotonic() + BOUND
    while len(out) < count and time.monotonic() < end:
        msg = bus.recv(1.0)
        if msg is not None:
            out.append(int.from_bytes(bytes(msg.data), "big"))
            end = time.monotonic() + BOUND


class PythonCan(unittest.TestCase):
    def test_two_clients_receive_every_frame_of_a_stream_in_order_and_send(self):
        count = 10000
        with Server() as srv:
            buses = [socketcand_bus(srv), socketcand_bus(srv)]
            try:
                got = [[], []]
                readers = [threading.Thread(target=recv_numbers, args=(b, count, g)) for b, g in zip(buses, got)]
                for r in readers:
                    r.start()
                srv.sim.command(f"traffic 5000 {count}")
                for r in readers:
                    r.join()
                self.assertEqual(got[0], list(range(count)))
                self.assertEqual(got[1], list(range(count)))
                for k, bus in enumerate(buses):
                    bus.send(can.Message(arbitration_id=0x100 + k, is_extended_id=False, data=bytes([k, 0xAB])))
                self.assertTrue(wait_until(lambda: len(srv.sim.frames_received()) >= 2))
                self.assertEqual(sorted(srv.sim.frames_received()), ["t100200AB", "t101201AB"])
            finally:
                for b in buses:
                    b.shutdown()


class RawClients(unittest.TestCase):
    def test_frames_of_one_client_reach_the_others_marked_own(self):
        with Server() as srv:
            a, b, c = (srv.client().handshake() for _ in range(3))
            time.sleep(0.3)  # past the hold after rawmode
            a.send("< send 123 2 11 22 >< send 12345678 0  >")
            for peer in (b, c):
                frames, _ = collect_frames(peer, 2)
                self.assertEqual([frame_fields(f) for f in frames],
                                 [("123", "1122", True), ("12345678", "", True)])
            self.assertTrue(wait_until(lambda: srv.sim.frames_received() == ["t12321122", "T123456780"]))
            srv.sim.command("inject t7FF1AA")
            for peer in (a, b):
                frames, _ = collect_frames(peer, 1)
                self.assertEqual([frame_fields(f) for f in frames], [("7FF", "AA", False)])
            # The sender never gets its own frames back.
            frames, _ = collect_frames(a, 1, bound=0.5)
            self.assertEqual(frames, [])

    def test_each_clients_frames_go_out_in_its_order(self):
        # Adapters that answer at once, that answer nothing (the driver paces
        # them), and one behind a USB latency timer with a small queue.
        for dialect, per_client in (("ideal", 300), ("mute", 100), ("usb-slow", 100)):
            with self.subTest(dialect=dialect), Server(sim_args=("--dialect", dialect)) as srv:
                clients = [srv.client().handshake() for _ in range(3)]
                for n in range(per_client):
                    for k, c in enumerate(clients):
                        c.send(f"< send {0x100 + k:X} 2 {n >> 8:x} {n & 0xFF:x} >")
                total = per_client * len(clients)
                self.assertTrue(wait_until(lambda: len(srv.sim.frames_received()) >= total, bound=60))
                lines = srv.sim.frames_received()
                self.assertEqual(len(lines), total)
                for k in range(len(clients)):
                    mine = [int(line[5:9], 16) for line in lines if line.startswith(f"t{0x100 + k:03X}")]
                    self.assertEqual(mine, list(range(per_client)), k)
                for c in clients:
                    self.assertEqual([e for e in c.elements(0.2) if "not sent" in e], [])

    def test_clients_coming_and_going_abruptly_disturb_nobody(self):
        count = 4000
        with Server() as srv:
            steady = srv.client().handshake()
            time.sleep(0.3)
            srv.sim.command(f"traffic 2000 {count}")
            junk = ["< send 1", "< open can0 >< rawmode >< send 7FF 8 1 2", "\x00\x01<<<>>>", "< add 0 1000 1 0 >",
                    "< open can0 >< add 0 1000 1 1 1 >"]
            for k in range(30):
                c = socket.create_connection(("127.0.0.1", srv.port))
                c.sendall(junk[k % len(junk)].encode("latin-1"))
                # A reset instead of an orderly close, half of them.
                if k % 2:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
            frames, _ = collect_frames(steady, count, bound=60)
            # The cyclic sends of those that got as far as add went out (until
            # they left) and came by as their own.
            own = [f for f in frames if frame_fields(f)[2]]
            self.assertEqual({frame_fields(f)[:2] for f in own}, {("001", "01")} if own else set())
            frames += collect_frames(steady, len(own), bound=5)[0]
            self.assertEqual(numbers([f for f in frames if not frame_fields(f)[2]]), list(range(count)))
            self.assertIsNone(srv.proc.poll())
            self.assertEqual(srv.client().handshake().answer("< echo >"), "echo")

    def test_a_client_that_stops_reading_loses_only_its_own_frames(self):
        count = 20000
        # At about the rate of a busy 1 Mbit/s bus, which a reading client keeps up with.
        with Server("--client-queue", "2048") as srv:
            slow = srv.client(rcvbuf=4096).handshake()
            fast = srv.client().handshake()
            time.sleep(0.3)
            srv.sim.command(f"traffic 8000 {count}")
            frames, _ = collect_frames(fast, count, bound=60)
            self.assertEqual(numbers(frames), list(range(count)))
            # Now the slow one reads: what it lost is counted and told.
            seen, told = [], []
            while True:
                got = slow.elements(2.0)
                if not got:
                    break
                seen += [e for e in got if e.startswith("frame ")]
                told += [e for e in got if "dropped" in e]
            self.assertTrue(told, "no drop notice")
            dropped_total = int(told[-1].split("(")[1].split(" ")[0])
            self.assertGreater(dropped_total, 0)
            self.assertEqual(len(seen) + dropped_total, count)
            self.assertEqual(numbers(seen), sorted(numbers(seen)))
            slow.close()
            self.assertTrue(wait_until(lambda: srv.logged(r"client 1 .* left: .* [1-9]\d* frames dropped for it")))
            self.assertTrue(srv.logged(r"client 2 .*") and not srv.logged(r"client 2 .* [1-9]\d* frames dropped"))

    def test_a_client_that_only_sends_is_never_held_back_by_frames_it_does_not_read(self):
        with Server("--client-queue", "256") as srv:
            sender = srv.client(rcvbuf=4096).handshake()
            time.sleep(0.3)
            srv.sim.command("traffic 8000 8000")
            sender.sock.settimeout(BOUND)
            for n in range(400):
                sender.send(f"< send 5 2 {n >> 8:x} {n & 0xFF:x} >")
            self.assertTrue(wait_until(lambda: len(srv.sim.frames_received()) >= 400))
            self.assertEqual(srv.sim.frames_received(), [f"t0052{n:04X}" for n in range(400)])

    def test_malformed_input_gets_an_error_and_the_connection_stays(self):
        cases = [
            ("< frobnicate >", "unknown command"),
            ("hello\n", "text outside"),
            ("< " + "x" * 600 + " >", "longer than"),
            ("< send 1 0 < echo >", "not closed"),
            ("< send 20000000 0 >", "bad identifier"),
            ("< send 123 9 1 2 3 4 5 6 7 8 9 >", "bad length"),
            ("< send 123 2 11 >", "the length says 2 bytes"),
            ("< send 123 1 1FF >", "bad data byte"),
            ("< add 0 10000 123 0 >", "only in BCM mode"),
            ("< statistics 100 >", "only in control mode"),
            ("< open can0 >", "a bus is open already"),
            ("< can0 B 500000 0 0 0 0 0 0 0 >", "only before open"),
            ("< isotpmode >", "not supported"),
            ("< muxfilter 0 0 1 1 0 0 0 0 0 0 0 0 >", "not supported"),
            ("<>", "empty element"),
            ("\x00\xff\x1b[2J\n", "text outside"),
        ]
        with Server() as srv:
            c = srv.client().handshake()
            for text, want in cases:
                with self.subTest(text=text[:40]):
                    c.send(text)
                    got = c.expect(lambda e: e.startswith("error"))
                    self.assertIn(want, [e for e in got if e.startswith("error")][0])
                    self.assertEqual(c.answer("< echo >"), "echo")
            self.assertEqual(srv.sim.frames_received(), [])
            # Before open: frame commands need a bus; an unknown bus ends the connection.
            d = srv.client()
            self.assertEqual(d.elements(BOUND), ["hi"])
            self.assertIn("no bus open", d.answer("< send 123 0 >"))
            self.assertEqual(d.answer("< echo >"), "echo")
            self.assertIn("no bus nope", d.answer("< open nope >"))
            self.assertTrue(wait_until(lambda: d.read_some(0.1) is False and d.closed))
            c.send("< send 321 1 5 >")
            self.assertTrue(wait_until(lambda: srv.sim.frames_received() == ["t321105"]))
            self.assertIsNone(srv.proc.poll())

    def test_a_client_that_leaves_mid_element_or_stalls_in_one(self):
        with Server("--line-timeout", "300") as srv:
            gone = srv.client().handshake()
            gone.send("< send 123 1 4")
            gone.close()
            self.assertTrue(wait_until(lambda: srv.logged(r"left in the middle of an element")))
            stalled = srv.client().handshake()
            stalled.send("< send 12")
            got = stalled.expect(lambda e: "unfinished" in e)
            self.assertTrue(got)
            self.assertTrue(wait_until(lambda: stalled.read_some(0.1) is False and stalled.closed))
            other = srv.client().handshake()
            other.send("< send 7 1 1 >")
            self.assertTrue(wait_until(lambda: srv.sim.frames_received() == ["t007101"]))

    def test_too_many_clients_are_turned_away(self):
        with Server("--max-clients", "1") as srv:
            first = srv.client().handshake()
            second = srv.client()
            self.assertIn("too many clients", second.elements(BOUND)[0])
            self.assertTrue(wait_until(lambda: second.read_some(0.1) is False and second.closed))
            self.assertEqual(first.answer("< echo >"), "echo")


class Adapter(unittest.TestCase):
    def test_bus_states_arrive_as_error_frames_and_refusals_are_told(self):
        with Server() as srv:
            c = srv.client().handshake()
            time.sleep(0.3)
            srv.sim.command("busoff on")
            c.expect(lambda e: e.startswith("error 040 "))
            c.send("< send 123 0 >")
            got = c.expect(lambda e: e.startswith("error not sent"))
            self.assertTrue(any(e.startswith("error 004 ") for e in got), got)
            srv.sim.command("busoff off")
            c.expect(lambda e: e.startswith("error 004 "))  # back to error-active

    def test_frames_refused_or_never_answered_are_told_to_their_sender_only(self):
        cases = [("refuse t", "refused by the adapter", "004"), ("ignore t", "never answered", "001")]
        for rule, words, cls in cases:
            with self.subTest(rule=rule), Server(sim_args=("--ack",)) as srv:
                sender, other = srv.client().handshake(), srv.client().handshake()
                time.sleep(0.3)
                sender.send("< send 100 0 >")  # the driver learns that the adapter answers frames
                frames, _ = collect_frames(other, 1)
                self.assertEqual([frame_fields(f) for f in frames], [("100", "", True)])
                srv.sim.command(rule)
                self.assertTrue(srv.sim.sync())
                sender.send("< send 101 0 >< send 102 0 >")
                got = sender.expect(lambda e: e.startswith("error not sent"))
                self.assertIn(f"error {cls} ", " ".join(got))
                told = [e for e in got if e.startswith("error not sent")]
                self.assertIn(words, told[0])
                # Not passed on as if on the bus, and not told to the others.
                frames, others = collect_frames(other, 1, bound=1.0)
                self.assertEqual(frames, [])
                self.assertFalse([e for e in others if "not sent" in e])

    def test_a_lost_adapter_is_told_and_reopened_when_it_returns(self):
        with Server() as srv:
            c = srv.client().handshake()
            time.sleep(0.3)
            srv.sim.command("disconnect")
            c.expect(lambda e: "lost" in e and "reopens" in e)
            c.send("< send 123 0 >")
            c.expect(lambda e: e.startswith("error not sent") and "lost" in e)
            srv.sim.command("reconnect")
            c.expect(lambda e: "is back" in e)
            c.send("< send 456 1 7 >")
            self.assertTrue(wait_until(lambda: "t456107" in srv.sim.frames_received()))
            srv.sim.command("inject t1112AABB")
            frames, _ = collect_frames(c, 1)
            self.assertEqual([frame_fields(f)[:2] for f in frames], [("111", "AABB")])


class TwoAdapters(unittest.TestCase):
    def test_each_bus_is_its_own_and_a_lost_one_leaves_the_other_running(self):
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "tty1")
            with Sim("--link", link) as sim1, Server("-d", "can1=" + link) as srv:
                c0 = srv.client().handshake()
                c1 = srv.client()
                self.assertEqual(c1.elements(BOUND), ["hi"])
                self.assertEqual(c1.answer("< open can1 >"), "ok")
                self.assertEqual(c1.answer("< rawmode >"), "ok")
                time.sleep(0.3)
                srv.sim.command("inject t00111A")
                sim1.command("inject t00211B")
                self.assertEqual([frame_fields(f)[:2] for f in collect_frames(c0, 1)[0]], [("001", "1A")])
                self.assertEqual([frame_fields(f)[:2] for f in collect_frames(c1, 1)[0]], [("002", "1B")])
                c0.send("< send 10 0 >")
                c1.send("< send 11 0 >")
                self.assertTrue(wait_until(lambda: srv.sim.frames_received() == ["t0100"]))
                self.assertTrue(wait_until(lambda: sim1.frames_received() == ["t0110"]))
                sim1.command("disconnect")
                c1.expect(lambda e: "lost" in e)
                srv.sim.command("inject t00311C")
                frames, others = collect_frames(c0, 1)
                self.assertEqual([frame_fields(f)[:2] for f in frames], [("003", "1C")])
                self.assertFalse([e for e in others if "lost" in e])


class BcmAndControl(unittest.TestCase):
    def test_cyclic_send_update_and_delete(self):
        with Server() as srv:
            c = srv.client().handshake("bcmmode")
            c.send("< add 0 20000 123 1 1 >")
            self.assertTrue(wait_until(lambda: srv.sim.frames_received().count("t123101") >= 5))
            c.send("< update 123 1 2 >")
            self.assertTrue(wait_until(lambda: srv.sim.frames_received().count("t123102") >= 3))
            c.send("< delete 123 >")
            time.sleep(0.2)
            n = len(srv.sim.frames_received())
            time.sleep(0.3)
            self.assertEqual(len(srv.sim.frames_received()), n)
            self.assertEqual(srv.sim.frames_received()[0], "t123101")
            self.assertIn("no cyclic send", c.answer("< delete 123 >"))
            self.assertIn("at least 1 ms", c.answer("< add 0 999 7FF 0 >"))
            c.send("< add 0 0 7FF 0 >")  # once
            self.assertTrue(wait_until(lambda: srv.sim.frames_received().count("t7FF0") == 1))

    def test_subscriptions_and_filters_choose_what_a_bcm_client_gets(self):
        with Server() as srv:
            c = srv.client().handshake("bcmmode")
            c.send("< subscribe 0 0 100 >< filter 0 0 200 1 F0 >")
            self.assertEqual(c.answer("< echo >"), "echo")
            for line in ("t1001AA", "t3001BB", "t2001A1", "t2001A2", "t2001B2", "t1001CC"):
                srv.sim.command("inject " + line)
            frames, _ = collect_frames(c, 4)
            self.assertEqual([frame_fields(f)[:2] for f in frames],
                             [("100", "AA"), ("200", "A1"), ("200", "B2"), ("100", "CC")])
            c.send("< unsubscribe 100 >")
            self.assertEqual(c.answer("< echo >"), "echo")
            srv.sim.command("inject t1001DD")
            frames, _ = collect_frames(c, 1, bound=0.5)
            self.assertEqual(frames, [])

    def test_statistics_in_control_mode(self):
        with Server() as srv:
            c = srv.client().handshake("controlmode")
            srv.sim.command("inject t1002AABB")
            c.send("< statistics 100 >")
            got = c.expect(lambda e: e.startswith("stat ") and e.split(" ")[2] == "1")
            self.assertEqual([e for e in got if e.startswith("stat ")][-1].split(" ")[1:3], ["2", "1"])
            c.send("< statistics 0 >")


class Lifetime(unittest.TestCase):
    def test_stop_signals_end_it_with_their_exit_codes_after_the_frames_handed_over_went_out(self):
        for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(sig=sig), Server() as srv:
                c = srv.client().handshake()
                for n in range(50):
                    c.send(f"< send 1 1 {n:x} >")
                self.assertEqual(c.answer("< echo >"), "echo")  # the server has them all
                self.assertEqual(srv.stop(sig), code)
                # The last ones may still be on their way through the tty.
                self.assertTrue(wait_until(lambda: len(srv.sim.frames_received()) == 50))
                self.assertEqual(srv.sim.frames_received(), [f"t0011{n:02X}" for n in range(50)])
                self.assertTrue(srv.logged(r"clients served"))

    def test_listening_beyond_loopback_needs_an_allow_list(self):
        r = subprocess.run([zepcan_path(), "serve", "-d", "can0=/nonexistent", "--listen", "0.0.0.0:0"],
                           capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--allow", r.stderr)
        r = subprocess.run([zepcan_path(), "serve", "-d", "can0=/nonexistent", "--allow", "10.0.0.0/33"],
                           capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(r.returncode, 2)

    def test_clients_outside_the_allow_list_are_refused(self):
        own = own_address()
        if own is None:
            self.skipTest("no address besides loopback")
        with Server("--listen", "0.0.0.0:0", "--allow", "198.51.100.0/24") as srv:
            s = socket.create_connection((own, srv.port), timeout=BOUND)
            s.settimeout(BOUND)
            self.assertEqual(s.recv(256), b"")
            s.close()
            self.assertTrue(wait_until(lambda: srv.logged(r"refused .*not in --allow")))
            self.assertEqual(srv.client().elements(BOUND), ["hi"])  # loopback is always let in


def own_address():
    """An address of this machine other than loopback, if it has one."""
    try:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.connect(("192.0.2.1", 9))  # no packet is sent
        addr = probe.getsockname()[0]
        probe.close()
    except OSError:
        return None
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


if __name__ == "__main__":
    unittest.main()
