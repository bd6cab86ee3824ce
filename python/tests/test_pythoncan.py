"""python-can's own machinery on the bus: Notifier, BufferedReader, the
loggers and readers of its file formats, periodic sending."""
import os
import tempfile
import unittest

from simrig import BOUND, Sim, can, open_bus, wait_until

# (a remote frame of length 0: candump's .log format keeps no remote length)
LINES = ["t1002AABB", "T123456783889900", "r7FF0", "t0000"]


def key(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc,
            b"" if msg.is_remote_frame else bytes(msg.data))


class Machinery(unittest.TestCase):
    def test_notifier_feeds_a_buffered_reader(self):
        with Sim() as sim, open_bus(sim) as bus:
            reader = can.BufferedReader()
            notifier = can.Notifier(bus, [reader], timeout=0.1)
            try:
                for line in LINES:
                    sim.command("inject " + line)
                got = []
                while len(got) < len(LINES):
                    msg = reader.get_message(BOUND)
                    if msg is None:
                        break
                    got.append(msg)
            finally:
                notifier.stop()
            self.assertEqual([m.arbitration_id for m in got], [0x100, 0x12345678, 0x7FF, 0x000])

    def test_every_log_format_reads_back_what_was_received(self):
        formats = (".asc", ".blf", ".csv", ".log")
        with tempfile.TemporaryDirectory() as tmp, Sim() as sim, open_bus(sim) as bus:
            paths = [os.path.join(tmp, "rx" + ext) for ext in formats]
            writers = [can.Logger(p) for p in paths]
            notifier = can.Notifier(bus, writers, timeout=0.1)
            counter = can.BufferedReader()
            notifier.add_listener(counter)
            for line in LINES:
                sim.command("inject " + line)
            got = [counter.get_message(BOUND) for _ in LINES]
            notifier.stop()  # stops (closes) the writers, too
            self.assertNotIn(None, got)
            for path in paths:
                with self.subTest(format=os.path.splitext(path)[1]):
                    back = list(can.LogReader(path))
                    self.assertEqual([key(m) for m in back], [key(m) for m in got])
                    # every format keeps the intervals (ASC counts from its start)
                    for a, b in zip(back, got):
                        self.assertAlmostEqual(a.timestamp - back[0].timestamp,
                                               b.timestamp - got[0].timestamp, delta=0.002)

    def test_periodic_sending_reaches_the_adapter(self):
        with Sim() as sim, open_bus(sim) as bus:
            task = bus.send_periodic(can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x01"), 0.01)
            self.assertTrue(wait_until(lambda: len(sim.frames_received()) >= 5))
            task.stop()
            self.assertTrue(all(line == "t055101" for line in sim.frames_received()))

    def test_messages_iterate_and_the_context_ends_the_bus(self):
        with Sim() as sim:
            with open_bus(sim) as bus:
                sim.command("inject t3211AA")
                first = next(iter(bus))
                self.assertEqual(first.arbitration_id, 0x321)
            self.assertRaises(can.CanOperationError, bus.recv, 0)
            with open_bus(sim) as again:  # the adapter is free again
                self.assertIsNone(again.recv(0))


if __name__ == "__main__":
    unittest.main()
