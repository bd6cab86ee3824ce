"""Loading libzepslcan and the ctypes declarations of the calls this package uses.

The library is found, in this order, at the path given to the bus (``library=``),
at the path in the environment variable ZEPSLCAN_LIBRARY, by
``ctypes.util.find_library("zepslcan")``, and under its versioned file name.
It is loaded once per process: the driver behind it is process-wide.
"""
import ctypes
import ctypes.util
import os
import sys
import threading

ENV_VAR = "ZEPSLCAN_LIBRARY"
SONAME = "libzepslcan.so.1"
WINDOWS_NAME = "zepslcan.dll"

# Frame flags (CanMsg.Flags)
FLAG_LEN_MASK = 0x0000000F
FLAG_RTR = 0x00000040
FLAG_EFF = 0x00000080

# Index bits
INDEX_TX = 0x01000000
INDEX_FILTER = 0x02000000
INDEX_INVALID = 0xFFFFFFFF

# Filter flags
FILTER_RTR = 0x00000040
FILTER_EFF = 0x00000080
FILTER_MODE_MASK = 0x00000000
FILTER_MODE_RANGE = 0x00000100
FILTER_ENABLE = 0x80000000

# CanSetMode
OP_CAN_START = 1
OP_CAN_STOP = 2
OP_CAN_START_LOM = 4
CAN_CMD_NONE = 0
CAN_CMD_RXD_OVR_CLEAR = 0x0001

# CanExSetObjEvent sources; any other value names a FIFO or filter
SOURCE_STATUS = 1
SOURCE_OBJECT = 0

# CanDeviceStatus values
DRV_CAN_OPEN = 6
DRV_CAN_RUN = 8
STATUS_OK = 0
STATUS_ERROR = 1
STATUS_WARNING = 2
STATUS_PASSIVE = 3
STATUS_BUS_OFF = 4

FIFO_HW_OVERRUN = 1
FIFO_SW_OVERRUN = 2
FIFO_HW_SW_OVERRUN = 3

ERR_DRV_NOT_INIT = -1


class CanMsg(ctypes.Structure):
    _fields_ = [
        ("Id", ctypes.c_uint32),
        ("Flags", ctypes.c_uint32),
        ("Data", ctypes.c_uint8 * 8),
        ("TimeSec", ctypes.c_uint32),
        ("TimeUSec", ctypes.c_uint32),
    ]


class CanFilter(ctypes.Structure):
    _fields_ = [
        ("Mask", ctypes.c_uint32),
        ("Code", ctypes.c_uint32),
        ("FilterFlags", ctypes.c_uint32),
        ("Reserved1", ctypes.c_uint32),
        ("Reserved2", ctypes.c_uint32),
    ]


class CanDevListEntry(ctypes.Structure):
    _fields_ = [
        ("OpenIndex", ctypes.c_uint32),
        ("AdapterId", ctypes.c_uint32),
        ("AdapterName", ctypes.c_char * 255),
        ("SerialNumber", ctypes.c_char * 16),
        ("Description", ctypes.c_char * 65),
        ("Features", ctypes.c_uint32 * 5),
    ]


class CanDeviceStatus(ctypes.Structure):
    _fields_ = [
        ("DrvStatus", ctypes.c_int32),
        ("CanStatus", ctypes.c_uint8),
        ("FifoStatus", ctypes.c_uint8),
    ]


# The records cross the library boundary: their layout is fixed.
assert ctypes.sizeof(CanMsg) == 24
assert ctypes.sizeof(CanFilter) == 20
assert ctypes.sizeof(CanDevListEntry) == 364
assert CanDevListEntry.SerialNumber.offset == 263
assert ctypes.sizeof(CanDeviceStatus) == 8

_u32, _i32, _u16, _u8 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint16, ctypes.c_uint8
_str = ctypes.c_char_p
_event = ctypes.c_void_p

# name: (result, argument types)
_PROTOTYPES = {
    "CanExInitDriver": (_i32, [_str]),
    "CanDownDriver": (None, []),
    "CanDrvInfo": (_str, []),
    "CanExCreateDevice": (_i32, [ctypes.POINTER(_u32), _str]),
    "CanExDestroyDevice": (_i32, [ctypes.POINTER(_u32)]),
    "CanDeviceOpen": (_i32, [_u32, _str]),
    "CanDeviceClose": (_i32, [_u32]),
    "CanSetSpeed": (_i32, [_u32, _u16]),
    "CanSetMode": (_i32, [_u32, _u8, _u16]),
    "CanGetDeviceStatus": (_i32, [_u32, ctypes.POINTER(CanDeviceStatus)]),
    "CanTransmit": (_i32, [_u32, ctypes.POINTER(CanMsg), _i32]),
    "CanTransmitClear": (None, [_u32]),
    "CanTransmitGetCount": (_i32, [_u32]),
    "CanReceive": (_i32, [_u32, ctypes.POINTER(CanMsg), _i32]),
    "CanReceiveGetCount": (_i32, [_u32]),
    "CanSetFilter": (_i32, [_u32, ctypes.POINTER(CanFilter)]),
    "CanExCreateEvent": (_event, []),
    "CanExSetObjEvent": (_i32, [_u32, _u32, _event, _u32]),
    "CanExSetEvent": (None, [_event, _u32]),
    "CanExResetEvent": (None, [_event, _u32]),
    "CanExWaitForEvent": (_u32, [_event, _u32]),
    "CanExGetDeviceList": (_i32, [ctypes.POINTER(ctypes.POINTER(CanDevListEntry)), _u32]),
    "CanExDataFree": (_i32, [ctypes.POINTER(ctypes.c_void_p)]),
    "CanExGetAsULong": (_i32, [_u32, _str, ctypes.POINTER(_u32)]),
    "CanExSetAsLong": (_i32, [_u32, _str, _i32]),
    "CanExSetAsULong": (_i32, [_u32, _str, _u32]),
    "CanExSetAsString": (_i32, [_u32, _str, _str]),
    "CanExSetOptions": (_i32, [_u32, _str]),
    "CanExGetAsString": (_i32, [_u32, _str, ctypes.POINTER(ctypes.c_char_p)]),
}


class LibraryNotFound(OSError):
    """No libzepslcan could be loaded; the message names every place tried."""


_lock = threading.Lock()
_loaded = None  # (path tried, library)


def _candidates(explicit):
    if explicit:
        yield "the library argument", os.fspath(explicit)
    env = os.environ.get(ENV_VAR)
    if env:
        yield ENV_VAR, env
    found = ctypes.util.find_library("zepslcan")
    if found:
        yield 'find_library("zepslcan")', found
    yield "the file name", WINDOWS_NAME if sys.platform == "win32" else SONAME


def _open(path):
    # 32-bit Windows builds export __stdcall functions; on 64-bit Windows
    # WinDLL and CDLL are the same convention.
    if sys.platform == "win32":
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _declare(lib):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def load(explicit=None):
    """The loaded library; loads it on the first call.

    Raises LibraryNotFound, naming what was tried, when none loads, and
    ValueError when ``explicit`` names another file than the one already loaded.
    """
    global _loaded
    with _lock:
        if _loaded is not None:
            path, lib = _loaded
            if explicit and os.path.realpath(os.fspath(explicit)) != os.path.realpath(path):
                raise ValueError(
                    f"libzepslcan is already loaded from {path}; cannot load {os.fspath(explicit)} as well"
                )
            return lib
        tried = []
        for origin, path in _candidates(explicit):
            try:
                lib = _declare(_open(path))
            except (OSError, AttributeError) as err:
                tried.append(f"{path} ({origin}): {err}")
                continue
            _loaded = (path, lib)
            return lib
        raise LibraryNotFound(
            "cannot load libzepslcan; tried:\n  " + "\n  ".join(tried)
            + f"\nSet {ENV_VAR} to the library's path or install it."
        )


def loaded_path():
    """The path the library was loaded from, or None."""
    return _loaded[0] if _loaded else None
