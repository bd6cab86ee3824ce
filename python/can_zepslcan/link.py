"""Creating, opening and starting the driver device behind one bus."""
import ctypes
import os
import re
import sys
import time

import can

from . import library as zl
from .errors import code_text, open_failure_text, start_failure_text, tty_path_problem

# CanSpeed1 takes these rates, in kbit/s.
BIT_RATES_KBIT = (10, 20, 50, 100, 125, 250, 500, 800, 1000)

TIMESTAMP_MODES = {"none": 0, "pc": 1, "adapter": 4}  # 4: adapter clock, else PC time

_WINDOWS_PORT = re.compile(r"(\\\\\.\\)?COM\d+", re.IGNORECASE)


def link_of(channel):
    """("tty", path), ("usb", serial number) or ("usb", None) for the first USB adapter."""
    if channel is None or str(channel) == "":
        return "usb", None
    text = os.fspath(channel) if isinstance(channel, os.PathLike) else str(channel)
    if sys.platform == "win32":
        if _WINDOWS_PORT.fullmatch(text):
            return "tty", text
    elif "/" in text or os.path.exists(text):
        return "tty", text
    return "usb", text


def kbit_of(bitrate):
    if bitrate is None:
        return None
    kbit, rest = divmod(int(bitrate), 1000)
    if rest or kbit not in BIT_RATES_KBIT:
        rates = ", ".join(str(k * 1000) for k in BIT_RATES_KBIT)
        raise ValueError(f"bitrate {bitrate} is not supported; choose one of {rates} (or btr)")
    return kbit


def _get_ulong(lib, dev, name):
    value = ctypes.c_uint32()
    lib.CanExGetAsULong(dev, name.encode(), ctypes.byref(value))
    return value.value


def _get_text(lib, dev, name):
    value = ctypes.c_char_p()
    if lib.CanExGetAsString(dev, name.encode(), ctypes.byref(value)) < 0 or not value:
        return ""
    text = value.value.decode("latin-1")
    block = ctypes.cast(value, ctypes.c_void_p)
    lib.CanExDataFree(ctypes.byref(block))
    return text


def _check(r, what):
    if r < 0:
        raise can.CanInitializationError(f"{what}: {code_text(r)}", r)


def create(lib, rx_frames, tx_frames):
    dev = ctypes.c_uint32(zl.INDEX_INVALID)
    options = f"CanRxDFifoSize={int(rx_frames)};CanTxDFifoSize={int(tx_frames)}"
    r = lib.CanExCreateDevice(ctypes.byref(dev), options.encode())
    if r < 0 or dev.value == zl.INDEX_INVALID:
        _check(r if r < 0 else -25, "cannot create a zepslcan device")
    return dev.value


def _flush(lib, dev):
    """Waits, up to the device's TxDrainTimeout, for the transmit queue to go
    out: the stop itself only waits for the frames already on their way."""
    limit_ms = _get_ulong(lib, dev, "TxDrainTimeout")
    deadline = time.monotonic() + limit_ms / 1000.0
    status = zl.CanDeviceStatus()
    while lib.CanTransmitGetCount(dev) > 0 and time.monotonic() < deadline:
        lib.CanGetDeviceStatus(dev, ctypes.byref(status))
        if status.DrvStatus != zl.DRV_CAN_RUN:
            break
        time.sleep(0.002)


def destroy(lib, dev):
    _flush(lib, dev)
    lib.CanSetMode(dev, zl.OP_CAN_STOP, zl.CAN_CMD_NONE)  # waits for the frames in flight
    lib.CanDeviceClose(dev)
    index = ctypes.c_uint32(dev)
    lib.CanExDestroyDevice(ctypes.byref(index))


def configure(lib, dev, channel, kbit, btr, tty_baudrate, timestamps, extra_options):
    """Sets the device's variables. Texts go through the typed setters, so a
    path or serial number with ";" or "=" in it stays one value."""
    kind, name = link_of(channel)
    _check(lib.CanExSetAsLong(dev, b"ComDrvType", 0 if kind == "tty" else 1), "cannot choose the link")
    if name is not None:
        var = b"DeviceName" if kind == "tty" else b"Snr"
        _check(lib.CanExSetAsString(dev, var, os.fsencode(name)), "cannot name the adapter")
    if tty_baudrate:
        _check(lib.CanExSetAsULong(dev, b"BaudRate", int(tty_baudrate)), "cannot set the serial speed")
    _check(lib.CanExSetAsULong(dev, b"TimeStampMode", TIMESTAMP_MODES[timestamps]), "cannot set the time stamps")
    if btr:
        _check(lib.CanExSetAsString(dev, b"CanBitTimingText", str(btr).encode("ascii")), "cannot set btr")
    elif kbit is not None:
        _check(lib.CanSetSpeed(dev, kbit), "cannot set the bit rate")
    if extra_options:
        _check(lib.CanExSetOptions(dev, str(extra_options).encode()), "cannot apply the options")


def open_link(lib, dev, channel):
    r = lib.CanDeviceOpen(dev, b"")
    if r < 0:
        kind, name = link_of(channel)
        serial_tty = _get_ulong(lib, dev, "ComDrvType") == 0
        tty = _get_text(lib, dev, "DeviceName") if serial_tty else name if kind == "tty" else None
        # What the path is tells more than the driver's code for it.
        why = (tty_path_problem(tty) if tty else "") or open_failure_text(_get_ulong(lib, dev, "LinkOpenFailure"), r)
        what = tty if serial_tty else (f"USB adapter {name}" if name else "the first USB adapter")
        hint = ""
        if not serial_tty and _get_text(lib, dev, "DeviceName"):
            hint = (" (DeviceName is set, but the USB transport is chosen: give the tty as channel, "
                    "or add ComDrvType=0 to driver_options)")
        raise can.CanInitializationError(f"cannot open {what}: {why}{hint}", r)


def start(lib, dev, listen_only):
    mode = zl.OP_CAN_START_LOM if listen_only else zl.OP_CAN_START
    r = lib.CanSetMode(dev, mode, zl.CAN_CMD_NONE)
    if r < 0:
        why = start_failure_text(
            _get_ulong(lib, dev, "LastCommandFailure"), _get_text(lib, dev, "LastCommandLine"), r
        )
        raise can.CanInitializationError(f"cannot start the CAN bus: {why}", r)
    status = zl.CanDeviceStatus()
    lib.CanGetDeviceStatus(dev, ctypes.byref(status))
    if status.DrvStatus != zl.DRV_CAN_RUN:
        raise can.CanInitializationError(f"cannot start the CAN bus: device state {status.DrvStatus}")
