"""The device status as python-can sees it: bus state and error frames.

Error frames follow the SocketCAN layout that python-can's other interfaces
and its loggers use: the error class in the identifier, details in the data.
"""
import can

from . import library as zl

ERR_CRTL = 0x00000004
ERR_BUSOFF = 0x00000040
ERR_CRTL_RX_OVERFLOW = 0x01
ERR_CRTL_WARNING = 0x04 | 0x08  # receive and transmit warning
ERR_CRTL_PASSIVE = 0x10 | 0x20  # receive and transmit passive
ERR_CRTL_ACTIVE = 0x40

_OVERRUNS = (zl.FIFO_HW_OVERRUN, zl.FIFO_SW_OVERRUN, zl.FIFO_HW_SW_OVERRUN)


def bus_state(status, listen_only):
    if status.DrvStatus != zl.DRV_CAN_RUN or status.CanStatus == zl.STATUS_BUS_OFF:
        return can.BusState.ERROR
    if listen_only or status.CanStatus == zl.STATUS_PASSIVE:
        return can.BusState.PASSIVE
    return can.BusState.ACTIVE


def _frame(ident, detail, timestamp, channel):
    data = bytearray(8)
    data[1] = detail
    return can.Message(
        timestamp=timestamp, arbitration_id=ident, is_extended_id=False,
        is_error_frame=True, channel=channel, dlc=8, data=data,
    )


def error_frames(old, new, timestamp, channel):
    """The error frames for a change of the device status from ``old`` to ``new``."""
    frames = []
    if new.CanStatus != old.CanStatus:
        if new.CanStatus == zl.STATUS_BUS_OFF:
            frames.append(_frame(ERR_BUSOFF, 0, timestamp, channel))
        elif new.CanStatus == zl.STATUS_PASSIVE:
            frames.append(_frame(ERR_CRTL, ERR_CRTL_PASSIVE, timestamp, channel))
        elif new.CanStatus == zl.STATUS_WARNING:
            frames.append(_frame(ERR_CRTL, ERR_CRTL_WARNING, timestamp, channel))
        elif new.CanStatus == zl.STATUS_OK and old.CanStatus in (
            zl.STATUS_WARNING, zl.STATUS_PASSIVE, zl.STATUS_BUS_OFF
        ):
            frames.append(_frame(ERR_CRTL, ERR_CRTL_ACTIVE, timestamp, channel))
    if new.FifoStatus in _OVERRUNS and old.FifoStatus not in _OVERRUNS:
        frames.append(_frame(ERR_CRTL, ERR_CRTL_RX_OVERFLOW, timestamp, channel))
    return frames


def overrun_started(old, new):
    return new.FifoStatus in _OVERRUNS and old.FifoStatus not in _OVERRUNS
