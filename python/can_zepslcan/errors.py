"""English words for the driver's result codes and failure records.

The driver keeps its own German texts for its trace log; what this package
raises names the code and says in English what it means.
"""
import os
import stat

_CODE_TEXTS = (
    "ok",
    "driver not initialised, or no such device",
    "invalid parameter",
    "invalid index",
    "invalid CAN channel",
    "general error",
    "cannot write to the FIFO",
    "cannot write the buffer",
    "cannot read the FIFO",
    "cannot read the buffer",
    "no such variable",
    "reading the variable is not allowed",
    "buffer too small for the variable",
    "writing the variable is not allowed",
    "string or stream too long",
    "value below its minimum",
    "value above its maximum",
    "access denied",
    "invalid CAN bit rate",
    "invalid baud rate",
    "value not set",
    "no connection to the adapter",
    "communication error with the adapter",
    "the adapter sent a wrong number of parameters",
    "out of memory",
    "the system cannot provide the resources needed",
    "a system call failed",
    "the device's thread is busy",
    "block not handed out by the driver",
)

# LinkOpenFailure: why the last open failed
_OPEN_FAILURES = {1: "no such adapter", 2: "in use by another process", 3: "permission denied"}

# LastCommandFailure: why the last bus start failed
_START_REFUSED, _START_SILENT, _START_LINK, _START_SETTING = 1, 2, 3, 4

ERR_PARAM = -2
ERR_NO_HARDWARE = -21
ERR_SYSCALL = -26
ERR_MAIN_THREAD_BUSY = -27


def code_text(code):
    """'driver error -21 (no connection to the adapter)'."""
    if code > 0:
        meaning = _CODE_TEXTS[0]
    elif -code < len(_CODE_TEXTS):
        meaning = _CODE_TEXTS[-code]
    else:
        meaning = "unknown error"
    return f"driver error {code} ({meaning})"


def open_failure_text(failure, code):
    if failure in _OPEN_FAILURES:
        return _OPEN_FAILURES[failure]
    if code == ERR_NO_HARDWARE:
        return "the adapter cannot be reached"
    return code_text(code)


def tty_path_problem(path):
    """What a tty path is when it is no terminal, or who may open it; "" when
    nothing stands in the way that can be seen from here."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return ""
    if not stat.S_ISCHR(st.st_mode):
        kind = ("a directory" if stat.S_ISDIR(st.st_mode) else "a regular file" if stat.S_ISREG(st.st_mode)
                else "a FIFO" if stat.S_ISFIFO(st.st_mode) else "not a character device")
        return f"not a tty ({kind})"
    if not os.access(path, os.R_OK | os.W_OK):
        try:
            import grp  # pylint: disable=import-outside-toplevel  (not on Windows)
            group = grp.getgrgid(st.st_gid).gr_name
        except (ImportError, KeyError):
            group = str(st.st_gid)
        return (f"permission denied: the tty belongs to group {group}; add your user to it "
                f"(sudo usermod -aG {group} $USER) and log in again")
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return ""
    try:
        return "" if os.isatty(fd) else "not a tty (a character device that is no terminal)"
    finally:
        os.close(fd)


def start_failure_text(failure, line, code):
    if failure == _START_REFUSED:
        return f'the adapter refused "{line}"'
    if failure == _START_SILENT:
        return f'the adapter did not answer "{line}"'
    if failure == _START_LINK:
        return "the connection to the adapter failed"
    if failure == _START_SETTING:
        if code == ERR_PARAM:
            return "the bit-timing command is not valid"
        return "the bit rate is not one the adapter knows"
    if code in (ERR_SYSCALL, ERR_MAIN_THREAD_BUSY):
        return "the driver did not finish the command in time"
    return code_text(code)
