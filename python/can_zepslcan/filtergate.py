"""Which received messages the driver's filters have already judged.

The bus's filters move between the driver and python-can (a filter change,
another bus opening or closing). A message queued before the driver's
filters took effect, or taken from the queue while they changed, is left to
python-can's own check; every other one passed the driver's filters.
"""
import threading


class FilterGate:
    def __init__(self):
        self._lock = threading.Lock()
        self.driver_filters = True  # no filters: nothing to check
        self.generation = 0  # read by a receiver before it takes a message
        self._unchecked = 0  # messages still to come that were queued before the switch

    def judged(self, msg, generation):
        """Whether ``msg``, taken at ``generation``, passed the driver's filters."""
        if self._unchecked or generation != self.generation:
            with self._lock:
                if generation != self.generation:
                    return False
                if self._unchecked:
                    self._unchecked -= 1
                    return False
        return self.driver_filters or msg.is_error_frame

    def to_python(self):
        """From now on python-can checks every message."""
        with self._lock:
            self.generation += 1
            self.driver_filters = False
            self._unchecked = 0

    def to_driver(self, queued):
        """The driver's filters are in place; ``queued`` messages, counted after
        they were, may have arrived before them."""
        with self._lock:
            self._unchecked = queued
            self.driver_filters = True
