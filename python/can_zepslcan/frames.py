"""CanMsg records to python-can messages and back, with their time stamps."""
import ctypes
import struct
import time

import can

from . import library as zl

_RECORD = struct.Struct("<II8sII")

# Adapter time runs in milliseconds from the bus start and wraps after 2**32
# ms (50 days); a larger value of seconds is the PC's clock (seconds since
# 1970), which the driver gives where the adapter sends no time stamp.
_PC_TIME_FROM = 100_000_000


class Stamps:
    """Turns the driver's time stamps into python-can's seconds since 1970.

    Adapter time counts from the bus start; it is moved onto the PC's clock
    by the offset seen at the first adapter-stamped frame, so differences
    between frames stay the adapter's own.
    """

    def __init__(self, source):
        self.source = source  # "adapter", "pc" or "none"
        self.offset = None

    def restart(self):
        self.offset = None

    def seconds(self, sec, usec):
        t = sec + usec * 1e-6
        if t >= _PC_TIME_FROM or self.source == "pc":
            return t
        if self.source == "none":
            return 0.0
        if self.offset is None:
            self.offset = time.time() - t
        return t + self.offset


def to_messages(buf, count, channel, stamps, out):
    """Appends the first ``count`` records of ``buf`` as messages to ``out``."""
    raw = memoryview(buf).cast("B")[: count * _RECORD.size]
    seconds = stamps.seconds
    for ident, flags, data, sec, usec in _RECORD.iter_unpack(raw):
        n = flags & zl.FLAG_LEN_MASK
        if n > 8:
            n = 8
        remote = bool(flags & zl.FLAG_RTR)
        out.append(
            can.Message(
                timestamp=seconds(sec, usec),
                arbitration_id=ident,
                is_extended_id=bool(flags & zl.FLAG_EFF),
                is_remote_frame=remote,
                channel=channel,
                dlc=n,
                data=None if remote else data[:n],
            )
        )


def to_record(msg, record):
    """Fills ``record`` with ``msg``; raises for what the bus cannot carry."""
    if msg.is_fd:
        raise can.CanOperationError("CAN FD frames are not supported by zepslcan")
    if msg.is_error_frame:
        raise can.CanOperationError("error frames cannot be sent")
    ident = msg.arbitration_id
    if msg.is_extended_id:
        if not 0 <= ident <= 0x1FFFFFFF:
            raise ValueError(f"extended identifier out of range: 0x{ident:X}")
    elif not 0 <= ident <= 0x7FF:
        raise ValueError(f"standard identifier out of range: 0x{ident:X}")
    data = bytes(msg.data) if msg.data is not None else b""
    dlc = msg.dlc if msg.is_remote_frame else len(data)
    if not 0 <= dlc <= 8:
        raise ValueError(f"a classic CAN frame carries 0 to 8 bytes, not {dlc}")
    record.Id = ident
    record.Flags = (
        dlc
        | (zl.FLAG_EFF if msg.is_extended_id else 0)
        | (zl.FLAG_RTR if msg.is_remote_frame else 0)
    )
    if not msg.is_remote_frame:
        ctypes.memmove(record.Data, data, dlc)
