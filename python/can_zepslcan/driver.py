"""The process-wide side of the driver that every bus shares.

libzepslcan runs one driver per process: it is started with the first bus
and taken down with the last. Its filter objects see the frames of every
adapter, so they can serve one bus only while it is the only bus open; the
others filter in Python meanwhile. Event objects are never destroyed by the
library, so the ones a closed bus leaves are kept for the next.
"""
import atexit
import ctypes
import threading

from . import library as zl
from .errors import code_text

DRIVER_OPTIONS = "CanCallThread=0;DevListDetails=1"

_lock = threading.RLock()
_buses = []
_up = False
_free_events = []
_filter_objects = 0  # filter objects created so far (they live until the driver goes down)
_filter_owner = None


def lock():
    """The lock of this state; taken before any lock of a bus."""
    return _lock


@atexit.register
def _shutdown_all():
    # The driver's threads must not outlive the interpreter's objects.
    for bus in list(_buses):
        try:
            bus.shutdown()
        except Exception:  # pylint: disable=broad-except
            pass


def _start(lib, usb_ids):
    global _up
    options = DRIVER_OPTIONS + (f";UsbIds={usb_ids}" if usb_ids else "")
    r = lib.CanExInitDriver(options.encode())
    if r < 0:
        raise OSError(f"cannot start the zepslcan driver: {code_text(r)}")
    _up = True


def _stop(lib):
    global _up, _filter_objects, _filter_owner
    lib.CanDownDriver()
    _up = False
    _filter_objects = 0
    _filter_owner = None


def attach(bus, lib, usb_ids):
    """Starts the driver for the first bus; other buses lose hardware filters."""
    with _lock:
        if not _up:
            _start(lib, usb_ids)
        _buses.append(bus)
        if _filter_owner is not None and _filter_owner is not bus:
            _filter_owner._filters_to_software()
            _disable_filters(lib)


def detach(bus, lib):
    """Takes the driver down after the last bus; a bus left alone gets its filters back."""
    global _filter_owner
    with _lock:
        if bus in _buses:
            _buses.remove(bus)
        if _filter_owner is bus:
            _disable_filters(lib)
        if not _buses:
            if _up:
                _stop(lib)
        elif len(_buses) == 1:
            _buses[0]._filters_reapply()


def take_event(lib):
    with _lock:
        if _free_events:
            return _free_events.pop()
    event = lib.CanExCreateEvent()
    if not event:
        raise OSError("cannot create an event object")
    return event


def give_event(lib, event):
    lib.CanExResetEvent(event, 0xFFFFFFFF)
    with _lock:
        _free_events.append(event)


def _disable_filters(lib):
    global _filter_owner
    off = ctypes.byref(_disabled)
    for k in range(_filter_objects):
        lib.CanSetFilter(zl.INDEX_FILTER | (k + 1), off)
    _filter_owner = None


_disabled = zl.CanFilter()


def install_filters(bus, lib, records):
    """Gives ``bus`` the driver's filter objects; False while other buses are open.

    The old records go first, so no frame the new set wants is rejected by
    the old one in between (the bus checks frames in Python meanwhile).
    """
    global _filter_objects, _filter_owner
    with _lock:
        if _buses != [bus]:
            return False
        _disable_filters(lib)
        for k, rec in enumerate(records):
            r = lib.CanSetFilter(zl.INDEX_FILTER | (k + 1), ctypes.byref(rec))
            if r < 0:
                _disable_filters(lib)
                return False
            _filter_objects = max(_filter_objects, k + 1)
        _filter_owner = bus if records else None
        return True


def release_filters(bus, lib):
    with _lock:
        if _filter_owner is bus:
            _disable_filters(lib)


def device_list(lib, usb_ids=None):
    """[(serial, description, tty, open)] of the attached USB adapters."""
    with _lock:
        temporary = not _up
        if temporary:
            _start(lib, usb_ids)
        try:
            return _read_device_list(lib)
        finally:
            if temporary:
                _stop(lib)


def _read_device_list(lib):
    array = ctypes.POINTER(zl.CanDevListEntry)()
    n = lib.CanExGetDeviceList(ctypes.byref(array), 0)
    if n <= 0:
        return []
    try:
        return [
            (
                e.SerialNumber.decode("latin-1"),
                e.Description.decode("latin-1"),
                e.AdapterName.decode("latin-1"),
                e.OpenIndex != 0xFFFFFFFF,
            )
            for e in (array[i] for i in range(n))
        ]
    finally:
        block = ctypes.cast(array, ctypes.c_void_p)
        lib.CanExDataFree(ctypes.byref(block))
