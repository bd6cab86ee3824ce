"""The python-can bus of the interface "zepslcan"."""
import collections
import ctypes
import logging
import math
import os
import threading
import time

import can

from . import driver, frames, link, status
from .filtergate import FilterGate
from .filters import reject_filters
from . import library as zl
from .errors import code_text

LOG = logging.getLogger("can.zepslcan")

# Bits of the bus's event object.
EV_RX = 0x1
EV_STATUS = 0x2
EV_WAKE = 0x4

# A recv without time-out waits in slices of this many ms, so that Ctrl-C
# and a shutdown from another thread are seen.
WAIT_SLICE_MS = 500
READ_BATCH = 256


# Bits of an eight-byte standard frame on the bus, stuff bits included.
FRAME_BITS = 135


def tx_room_pause(queue_frames, kbit):
    """Seconds a full transmit queue waits before trying again."""
    quarter = max(1, int(queue_frames) // 4) * FRAME_BITS / (kbit * 1000.0)
    return min(0.05, max(0.0005, quarter))


class TransmitQueueFull(can.CanOperationError, can.CanTimeoutError):
    """The transmit FIFO stayed full for the whole time-out of ``send``."""


class ZepSlcanBus(can.BusABC):
    """A serial-line CAN adapter reached through libzepslcan.

    :param channel: the adapter's tty (``/dev/ttyACM0``, a pseudo-terminal,
        ``COM3`` on Windows), or the serial number of a USB adapter as
        ``_detect_available_configs`` lists it; None opens the first USB adapter.
    :param bitrate: CAN bit rate in bit/s: 10000, 20000, 50000, 100000,
        125000, 250000, 500000, 800000 or 1000000 (None: the driver's 125000).
    :param btr: a bit-timing command sent to the adapter as it is, instead of
        the one for ``bitrate`` (e.g. ``"s031C"``).
    :param tty_baudrate: speed of the serial link (the driver's default: 57600).
    :param listen_only: start the bus listen-only (the state is then PASSIVE).
    :param timestamps: ``"adapter"`` (default: the adapter's clock, moved
        onto the PC's clock), ``"pc"`` (the PC's clock when the frame was
        decoded) or ``"none"``.
    :param rx_queue_size: frames the driver buffers for this bus (default 65536).
    :param tx_queue_size: frames waiting to be sent at most (default 2048).
    :param error_frames: report bus state changes and receive overruns as
        error frames.
    :param usb_ids: more USB adapter ids, ``"VVVV:PPPP,..."``; taken when the
        driver starts, i.e. with the first bus of the process.
    :param driver_options: further device options as an option string.
    :param library: path of libzepslcan (else ZEPSLCAN_LIBRARY, then the
        system's library path).
    """

    def __init__(
        self,
        channel=None,
        can_filters=None,
        bitrate=None,
        btr=None,
        tty_baudrate=None,
        listen_only=False,
        timestamps="adapter",
        rx_queue_size=65536,
        tx_queue_size=2048,
        error_frames=False,
        usb_ids=None,
        driver_options=None,
        library=None,
        **kwargs,
    ):
        try:
            self._lib = zl.load(library)
        except zl.LibraryNotFound as err:
            raise can.CanInterfaceNotImplementedError(str(err)) from None
        self._check_texts(channel=channel, btr=btr, usb_ids=usb_ids, driver_options=driver_options)
        kbit = self._check_settings(bitrate, timestamps, rx_queue_size, tx_queue_size, kwargs)
        self._init_fields(channel, listen_only, error_frames, timestamps, tx_queue_size, kbit)
        driver.attach(self, self._lib, usb_ids)
        try:
            self._event = driver.take_event(self._lib)
            self._dev = link.create(self._lib, rx_queue_size, tx_queue_size)
            link.configure(self._lib, self._dev, channel, kbit, btr, tty_baudrate, timestamps, driver_options)
            self._bind_events()
            # The filters are in place before the first frame arrives.
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
            link.open_link(self._lib, self._dev, channel)
            link.start(self._lib, self._dev, self._listen_only)
        except BaseException:
            self._release()
            raise
        self._lib.CanGetDeviceStatus(self._dev, ctypes.byref(self._status))
        self._closed = False

    @staticmethod
    def _check_texts(**texts):
        """ValueError for a text the driver would cut short: C strings end at
        a NUL, and a channel cut there names another adapter."""
        for name, value in texts.items():
            if value is None:
                continue
            text = os.fspath(value) if isinstance(value, os.PathLike) else value
            if isinstance(text, (str, bytes)) and (b"\0" if isinstance(text, bytes) else "\0") in text:
                raise ValueError(f"{name} {value!r} contains a NUL character; the adapter cannot be named so")

    @staticmethod
    def _check_settings(bitrate, timestamps, rx_queue_size, tx_queue_size, kwargs):
        """The bit rate in kbit/s (None: the driver's); ValueError for what cannot work."""
        if kwargs.get("fd"):
            raise ValueError("zepslcan adapters carry classic CAN frames only (fd=False)")
        if timestamps not in link.TIMESTAMP_MODES:
            raise ValueError(f"timestamps must be one of {', '.join(link.TIMESTAMP_MODES)}, not {timestamps!r}")
        if int(rx_queue_size) < 1 or int(tx_queue_size) < 1:
            raise ValueError("rx_queue_size and tx_queue_size must be at least 1")
        return link.kbit_of(bitrate)

    def _init_fields(self, channel, listen_only, error_frames, timestamps, tx_queue_size, kbit):
        self._closed = True  # until the device runs
        self._channel = channel
        self.channel_info = f"zepslcan {channel if channel else 'first USB adapter'}"
        self._listen_only = bool(listen_only)
        self._error_frames = bool(error_frames)
        self._stamps = frames.Stamps(timestamps)
        self._pending = collections.deque()
        self._rx_buf = (zl.CanMsg * READ_BATCH)()
        self._rx_lock = threading.Lock()
        self._event_lock = threading.Lock()
        self._gate = FilterGate()
        self._waiters = 0
        self._status = zl.CanDeviceStatus()
        self._status_due = False
        self._link_lost = None
        self._dev = None
        self._event = None
        self._tx_room_pause = tx_room_pause(tx_queue_size, kbit or 125)

    def _bind_events(self):
        lib, dev, ev = self._lib, self._dev, self._event
        r = lib.CanExSetObjEvent(dev, zl.SOURCE_OBJECT, ev, EV_RX)
        if r == 0:
            r = lib.CanExSetObjEvent(dev, zl.SOURCE_STATUS, ev, EV_STATUS)
        if r < 0:
            raise can.CanInitializationError(f"cannot bind the receive FIFO: {code_text(r)}", r)

    # ---- receiving -----------------------------------------------------

    def _recv_internal(self, timeout):
        pending = self._pending
        gen = self._gate.generation  # read before taking a message
        if pending:
            return self._deliver(pending.popleft(), gen)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self._closed:
                raise can.CanOperationError("the bus is shut down")
            if self._status_due:
                self._check_status()
            gen = self._gate.generation
            if pending or self._fill():
                return self._deliver(pending.popleft(), gen)
            if self._link_lost:
                raise can.CanOperationError(self._link_lost)
            if deadline is None:
                wait_ms = WAIT_SLICE_MS
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                wait_ms = min(WAIT_SLICE_MS, max(1, math.ceil(left * 1000)))
            self._wait(wait_ms)

    def _deliver(self, msg, gen):
        """(msg, whether the driver's filters took care of it)."""
        return msg, self._gate.judged(msg, gen)

    def _fill(self):
        """Reads what the FIFO holds into the pending messages; False when empty."""
        with self._rx_lock:
            n = self._lib.CanReceive(self._dev, self._rx_buf, READ_BATCH)
            if n > 0:
                frames.to_messages(self._rx_buf, n, self._channel, self._stamps, self._pending)
                return True
        if n < 0 and not self._closed:
            raise can.CanOperationError(f"cannot read the receive FIFO: {code_text(n)}", n)
        return False

    def _wait(self, ms):
        with self._event_lock:
            if self._closed:
                return
            self._waiters += 1
        try:
            bits = self._lib.CanExWaitForEvent(self._event, ms)
        finally:
            with self._event_lock:
                self._waiters -= 1
        if bits & EV_STATUS:
            self._status_due = True

    def _check_status(self):
        self._status_due = False
        old, new = self._status, zl.CanDeviceStatus()
        self._lib.CanGetDeviceStatus(self._dev, ctypes.byref(new))
        self._status = new
        if status.overrun_started(old, new):
            LOG.warning("%s: receive overrun (%s): frames were lost", self.channel_info,
                        "adapter" if new.FifoStatus != zl.FIFO_SW_OVERRUN else "receive FIFO full")
        if self._error_frames:
            self._pending.extend(status.error_frames(old, new, time.time(), self._channel))
        if new.DrvStatus < zl.DRV_CAN_OPEN:
            # reported once the frames received before are read
            self._link_lost = f"lost the connection to the adapter ({self.channel_info})"

    # ---- sending -------------------------------------------------------

    def send(self, msg, timeout=None):
        """Queues ``msg`` for sending. While the transmit FIFO is full this
        waits for room up to ``timeout`` seconds (None: without limit) and
        then raises TransmitQueueFull, a can.CanOperationError."""
        record = zl.CanMsg()
        frames.to_record(msg, record)
        lib, dev = self._lib, self._dev
        if self._closed:
            raise can.CanOperationError("the bus is shut down")
        if self._listen_only:
            # The adapter would refuse it; a frame dropped without a word is
            # worse than an error the caller sees.
            raise can.CanOperationError(
                f"{self.channel_info}: the bus listens only (listen_only=True or state PASSIVE) and sends nothing"
            )
        r = lib.CanTransmit(dev, ctypes.byref(record), 1)
        if r == 1:
            return
        deadline = None if timeout is None else time.monotonic() + timeout
        while r == zl.ERR_DRV_NOT_INIT and not self._closed:
            # The device exists, so -1 means the transmit FIFO is full. The
            # driver tells of no room made, so wait as long as the bus takes
            # for a quarter of the queue: the rest keeps the bus busy.
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TransmitQueueFull(f"{self.channel_info}: the transmit queue stayed full")
            time.sleep(self._tx_room_pause if left is None else min(self._tx_room_pause, left))
            r = lib.CanTransmit(dev, ctypes.byref(record), 1)
            if r == 1:
                return
        if self._closed:
            raise can.CanOperationError("the bus is shut down")
        raise can.CanOperationError(f"cannot queue the frame: {code_text(r)}", r)

    def flush_tx_buffer(self):
        if not self._closed:
            self._lib.CanTransmitClear(self._dev)

    # ---- filters -------------------------------------------------------

    def _apply_filters(self, filters):
        """Hands the filters to the driver; while it cannot take them (too many
        filter objects, or other buses open) python-can checks them in Python.
        Frames queued before the driver's filters took effect are checked in
        Python as well."""
        if self._dev is None:
            return
        with driver.lock():
            self._gate.to_python()
            records = reject_filters(filters)
            if records is not None and driver.install_filters(self, self._lib, records):
                # Installed first, counted after: what is counted may have
                # passed the filters already, nothing uncounted missed them.
                self._gate.to_driver(self._lib.CanReceiveGetCount(self._dev) + len(self._pending))

    def _filters_to_software(self):
        self._gate.to_python()

    def _filters_reapply(self):
        if self._dev is not None:
            self._apply_filters(getattr(self, "_filters", None))

    @property
    def _is_filtered(self):
        """Whether the driver's filters hold the bus's filters (else python-can
        checks each frame; frames queued before a change are checked, too)."""
        return self._gate.driver_filters

    @_is_filtered.setter
    def _is_filtered(self, _value):
        pass  # decided by the filters the driver took, not by the caller

    # ---- state and lifetime ----------------------------------------------

    @property
    def state(self):
        if self._closed:
            return can.BusState.ERROR
        st = zl.CanDeviceStatus()
        self._lib.CanGetDeviceStatus(self._dev, ctypes.byref(st))
        return status.bus_state(st, self._listen_only)

    @state.setter
    def state(self, new_state):
        """ACTIVE restarts the bus normally, PASSIVE listen-only."""
        if new_state not in (can.BusState.ACTIVE, can.BusState.PASSIVE):
            raise ValueError("the bus state can be set to ACTIVE or PASSIVE only")
        if self._closed:
            raise can.CanOperationError("the bus is shut down")
        listen = new_state == can.BusState.PASSIVE
        try:
            link.start(self._lib, self._dev, listen)
        except can.CanInitializationError as err:
            raise can.CanOperationError(str(err), err.error_code) from None
        self._listen_only = listen
        self._stamps.restart()

    def shutdown(self):
        """Sends what is queued (up to the driver's TxDrainTimeout), closes the
        adapter and, with the last bus of the process, the driver. A second
        call does nothing."""
        with self._event_lock:
            if self._closed:
                return
        super().shutdown()  # periodic tasks stop while the bus can still send
        with self._event_lock:
            if self._closed:
                return
            self._closed = True
        self._release()

    def _release(self):
        self._closed = True
        event = self._event
        if event is not None:
            self._lib.CanExSetEvent(event, EV_WAKE)  # a waiting recv sees the shutdown now
        if self._dev is not None:
            link.destroy(self._lib, self._dev)
        driver.release_filters(self, self._lib)
        with self._event_lock:
            # An event a recv still waits on stays with it (it never is destroyed).
            if self._waiters == 0:
                event, self._event = self._event, None
            else:
                event = None
        if event is not None:
            driver.give_event(self._lib, event)
        driver.detach(self, self._lib)

    def __del__(self):
        if getattr(self, "_closed", True) is False:
            try:
                self.shutdown()
            except Exception:  # pylint: disable=broad-except
                pass

    @staticmethod
    def _detect_available_configs():
        try:
            lib = zl.load()
        except (zl.LibraryNotFound, ValueError):
            return []
        try:
            adapters = driver.device_list(lib)
        except OSError:
            return []
        return [
            {"interface": "zepslcan", "channel": serial, "tty": tty, "description": description}
            for serial, description, tty, _in_use in adapters
        ]

