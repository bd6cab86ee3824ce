"""python-can interface "zepslcan": serial-line CAN adapters through libzepslcan.

    import can
    bus = can.Bus(interface="zepslcan", channel="/dev/ttyACM0", bitrate=500000)
"""
from .bus import TransmitQueueFull, ZepSlcanBus
from .library import LibraryNotFound

__version__ = "1.11.0"
__all__ = ["ZepSlcanBus", "TransmitQueueFull", "LibraryNotFound", "__version__"]
