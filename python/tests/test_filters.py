"""python-can's acceptance filters as the driver's reject filters: the plan
itself against python-can's own matching, then on the running bus."""
import random
import types
import unittest

from simrig import BOUND, Sim, can, open_bus, recv_all, wait_until

from can_zepslcan import filters as plan
from can_zepslcan.filtergate import FilterGate
from can_zepslcan import library as zl


def driver_takes(record, ident, extended, remote):
    """A frame matches a driver filter (mask or range mode) as the driver tests it."""
    flags = record.FilterFlags
    if flags & 0x300 == zl.FILTER_MODE_RANGE:
        id_matches = record.Code <= ident <= record.Mask
    else:
        self_check = flags & 0x300 == zl.FILTER_MODE_MASK
        id_matches = self_check and ((ident ^ record.Code) & record.Mask) == 0
    return (
        bool(flags & zl.FILTER_ENABLE)
        and bool(flags & zl.FILTER_EFF) == extended
        and bool(flags & zl.FILTER_RTR) == remote
        and id_matches
    )


def python_can_passes(filters, ident, extended):
    holder = types.SimpleNamespace(_filters=filters or None)
    return can.BusABC._matches_filters(holder, can.Message(arbitration_id=ident, is_extended_id=extended))


EXT_SAMPLES = sorted(
    {0, 1, 0x7FF, 0x800, 0x123, 0x1000, 0x12345678, 0x1FFFFFFF, 0x1FFFFF00}
    | {1 << b for b in range(29)}
    | {random.Random(7).getrandbits(29) for _ in range(300)}
)

FILTER_SETS = [
    [],
    [{"can_id": 0x123, "can_mask": 0x7FF}],
    [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}],
    [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}, {"can_id": 0x300, "can_mask": 0x700, "extended": False}],
    [{"can_id": 0x12345678, "can_mask": 0x1FFFFFFF, "extended": True}],
    [{"can_id": 0x100, "can_mask": 0x0F0}],  # a mask with a gap
    [{"can_id": 0x001, "can_mask": 0x001}, {"can_id": 0x400, "can_mask": 0x400, "extended": True}],
    [{"can_id": 0x900, "can_mask": 0xF00, "extended": False}],  # wants a bit no standard id has
    [{"can_id": 0x0, "can_mask": 0x0, "extended": True}],  # every extended frame
    [{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}, {"can_id": 0x0, "can_mask": 0x7FF, "extended": False},
     {"can_id": 0x100, "can_mask": 0x700, "extended": False}],
    [{"can_id": 0x100, "can_mask": 0x700}, {"can_id": 0x120, "can_mask": 0x7F0}],  # one block inside another
    [{"can_id": 0x100, "can_mask": 0x0F0, "extended": False}, {"can_id": 0x123, "can_mask": 0x7FF}],  # gap and exact id
]


class RejectPlan(unittest.TestCase):
    def test_a_frame_reaches_the_fifo_exactly_when_python_can_would_pass_it(self):
        for filters in FILTER_SETS:
            records = plan.reject_filters(filters)
            self.assertIsNotNone(records)
            with self.subTest(filters=filters, records=len(records)):
                for extended, ids in ((False, range(0x800)), (True, EXT_SAMPLES)):
                    for remote in (False, True):
                        wrong = [
                            hex(i) for i in ids
                            if any(driver_takes(r, i, extended, remote) for r in records)
                            == python_can_passes(filters, i, extended)
                        ]
                        self.assertEqual(wrong, [], f"extended={extended} remote={remote}")

    def test_identifier_filters_take_few_driver_filters(self):
        exact = [{"can_id": 0x12345678, "can_mask": 0x1FFFFFFF, "extended": True}]
        self.assertEqual(len(plan.reject_filters(exact)), 2 * 2 + 1 * 2)  # two gaps; no standard frame

    def test_too_many_driver_filters_leave_filtering_to_python(self):
        scattered = [{"can_id": i * 0x25, "can_mask": 0x555} for i in range(12)]
        self.assertIsNone(plan.reject_filters(scattered))


class Gate(unittest.TestCase):
    def test_messages_from_before_a_switch_are_left_to_python(self):
        gate, msg, error = FilterGate(), can.Message(), can.Message(is_error_frame=True)
        taken_before = gate.generation
        gate.to_python()
        gate.to_driver(queued=2)
        self.assertFalse(gate.judged(msg, taken_before))
        now = gate.generation
        self.assertEqual([gate.judged(msg, now) for _ in range(4)], [False, False, True, True])
        gate.to_python()
        self.assertEqual([gate.judged(m, gate.generation) for m in (msg, error)], [False, True])


class OnTheBus(unittest.TestCase):
    FILTERS = [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}, {"can_id": 0x12345678, "can_mask": 0x1FFFFFFF}]
    LINES = ["t1201AA", "t1301BB", "T123456781CC", "T123456791DD", "t12F1EE", "r1200", "t0001FF"]
    WANTED = {"t1201AA", "T123456781CC", "t12F1EE", "r1200"}

    def received_lines(self, sim, bus):
        for line in self.LINES:
            sim.command("inject " + line)
        sim.command("inject t7FF0")  # the end marker passes no filter: ask for it after
        got = []
        while True:
            raw = bus._recv_internal(BOUND)  # (message, filtered by the driver)
            if raw[0] is None:
                break
            msg, hw = raw
            if hw or bus._matches_filters(msg):
                got.append((msg, hw))
            if len(got) == len(self.WANTED):
                break
        return got

    def test_the_driver_filters_a_lone_bus(self):
        with Sim() as sim, open_bus(sim, can_filters=self.FILTERS) as bus:
            self.assertTrue(bus._is_filtered)
            got = self.received_lines(sim, bus)
            self.assertEqual(len(got), len(self.WANTED))
            self.assertTrue(all(hw for _msg, hw in got))
            self.assertEqual({m.arbitration_id for m, _hw in got}, {0x120, 0x12345678, 0x12F})
            self.assertIsNone(bus.recv(0.1))  # nothing unwanted behind them

    def test_the_ends_of_every_range(self):
        """The driver's filters at the edges of what they pass and reject,
        the last identifier of each range and of the identifier space among
        them: a reject range that let its top identifier through, or a pass
        range that lost it, shows here."""
        std, ext = False, True
        cases = [
            # (filters, [(identifier, extended, passes)])
            ([{"can_id": 0x120, "can_mask": 0x7F0, "extended": std}],
             [(0x11F, std, False), (0x120, std, True), (0x12F, std, True), (0x130, std, False),
              (0x000, std, False), (0x7FF, std, False), (0x120, ext, False), (0x1FFFFFFF, ext, False)]),
            ([{"can_id": 0x7F0, "can_mask": 0x7F0, "extended": std}],
             [(0x7EF, std, False), (0x7F0, std, True), (0x7FF, std, True), (0x000, std, False)]),
            ([{"can_id": 0x000, "can_mask": 0x7F0, "extended": std}],
             [(0x000, std, True), (0x00F, std, True), (0x010, std, False), (0x7FF, std, False)]),
            ([{"can_id": 0x12345678, "can_mask": 0x1FFFFFFF, "extended": ext}],
             [(0x12345677, ext, False), (0x12345678, ext, True), (0x12345679, ext, False),
              (0x0, ext, False), (0x1FFFFFFF, ext, False), (0x678, std, False), (0x7FF, std, False)]),
            ([{"can_id": 0x1FFFFF00, "can_mask": 0x1FFFFF00, "extended": ext}],
             [(0x1FFFFEFF, ext, False), (0x1FFFFF00, ext, True), (0x1FFFFFFF, ext, True)]),
            ([{"can_id": 0x100, "can_mask": 0x700, "extended": std}, {"can_id": 0x300, "can_mask": 0x700, "extended": std}],
             [(0x0FF, std, False), (0x100, std, True), (0x1FF, std, True), (0x200, std, False),
              (0x2FF, std, False), (0x300, std, True), (0x3FF, std, True), (0x400, std, False), (0x7FF, std, False)]),
        ]
        for filters, frames in cases:
            with self.subTest(filters=filters), Sim() as sim, open_bus(sim, can_filters=filters) as bus:
                self.assertTrue(bus._is_filtered)
                lines = []
                for n, (ident, extended, _passes) in enumerate(frames):
                    lines.append(f"T{ident:08X}1{n:02X}" if extended else f"t{ident:03X}1{n:02X}")
                    sim.command("inject " + lines[-1])
                marker = next(n for n, f in enumerate(frames) if f[2])
                sim.command("inject " + lines[marker][:-2] + "FF")  # passes: all before it have arrived
                arrived = []
                while True:
                    msg, _hw = bus._recv_internal(BOUND)  # what the driver let through, unchecked
                    self.assertIsNotNone(msg, f"after {arrived}")
                    if msg.data[0] == 0xFF:
                        break
                    arrived.append(msg.data[0])
                want = [n for n, f in enumerate(frames) if f[2]]
                self.assertEqual(
                    arrived, want,
                    [(hex(frames[n][0]), frames[n][1], frames[n][2]) for n in set(arrived) ^ set(want)])

    def test_a_second_bus_moves_filtering_into_python_and_back(self):
        with Sim() as sim, open_bus(sim, can_filters=self.FILTERS) as bus:
            with Sim() as other_sim, open_bus(other_sim) as other:
                self.assertFalse(bus._is_filtered)
                for line in self.LINES:
                    sim.command("inject " + line)
                    other_sim.command("inject " + line)
                # the other bus still gets every frame, this one only the wanted
                self.assertEqual(len(recv_all(other, len(self.LINES))), len(self.LINES))
                got = recv_all(bus, len(self.WANTED))
                self.assertEqual({m.arbitration_id for m in got}, {0x120, 0x12345678, 0x12F})
                self.assertIsNone(bus.recv(0.1))
            self.assertTrue(bus._is_filtered)
            for line in self.LINES:
                sim.command("inject " + line)
            got = recv_all(bus, len(self.WANTED))
            self.assertEqual(len(got), len(self.WANTED))
            self.assertIsNone(bus.recv(0.1))
            self.assertTrue(bus._is_filtered)

    def test_frames_queued_before_new_filters_are_checked_too(self):
        with Sim() as sim, open_bus(sim) as bus:
            for line in self.LINES:
                sim.command("inject " + line)
            self.assertTrue(wait_until(lambda: bus._lib.CanReceiveGetCount(bus._dev) == len(self.LINES)))
            bus.set_filters(self.FILTERS)
            got = recv_all(bus, len(self.WANTED))
            self.assertEqual(len(got), len(self.WANTED))
            self.assertIsNone(bus.recv(0.1))
            bus.set_filters(None)
            sim.command("inject t1301BB")
            self.assertEqual(bus.recv(BOUND).arbitration_id, 0x130)

    def test_filters_beyond_the_driver_are_checked_in_python(self):
        scattered = [{"can_id": i * 0x25, "can_mask": 0x555} for i in range(12)]
        with Sim() as sim, open_bus(sim, can_filters=scattered) as bus:
            self.assertFalse(bus._is_filtered)
            for ident in range(0x20):
                sim.command(f"inject t{ident:03X}0")
            want = [i for i in range(0x20) if python_can_passes(scattered, i, False)]
            got = recv_all(bus, len(want))
            self.assertEqual([m.arbitration_id for m in got], want)


if __name__ == "__main__":
    unittest.main()
