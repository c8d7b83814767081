"""The pseudo-terminal that stands in for the serial port.

The simulator serves the master side; the host opens the slave by its path.
The slave is put in raw mode at once and the simulator keeps its own slave
descriptor open for its whole life, so a host that closes and reopens the
port never hangs up the master, and the line settings the host applies stay
visible here.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
import termios
import tty
from typing import Any, Dict, Optional, Tuple, Union

# struct termios2 (asm-generic layout): four flag words, c_line, 19 control
# characters, then the true input and output speeds.
_TERMIOS2 = struct.Struct("=4IB19B2I")
_TCGETS2 = (2 << 30) | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A
_TIOCGEXCL = (2 << 30) | (4 << 16) | (ord("T") << 8) | 0x40

# Standard speed codes, for kernels where the termios2 query is unavailable.
_STANDARD_SPEEDS = {
    getattr(termios, name): int(name[1:])
    for name in dir(termios)
    if name.startswith("B") and name[1:].isdigit()
}


class LineClosed(Exception):
    pass


class PtyLine:
    def __init__(self) -> None:
        master, slave = os.openpty()
        # None once hung up.
        self.master: Optional[int] = master
        self.slave: Optional[int] = slave
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.set_blocking(master, False)

    @property
    def is_open(self) -> bool:
        return self.master is not None

    def _fds(self) -> Tuple[int, int]:
        """(master, slave) of an open line."""
        if self.master is None or self.slave is None:
            raise LineClosed("the line is hung up")
        return self.master, self.slave

    def read(self) -> bytes:
        """Bytes waiting from the host (b"" if none)."""
        try:
            return os.read(self._fds()[0], 4096)
        except BlockingIOError:
            return b""
        except OSError as error:
            # EIO on the master means no slave is open; ours always is, but
            # never let a line condition take the simulator down.
            if error.errno == errno.EIO:
                return b""
            raise

    def write(self, data: bytes) -> int:
        """Write what the line takes now; return the count written."""
        master = self._fds()[0]
        try:
            return os.write(master, data)
        except BlockingIOError:
            return 0

    def hang_up(self) -> None:
        """Close both sides: the host's next read or write on its slave
        descriptor fails (EIO) or sees end of file."""
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def baud(self) -> int:
        """The rate at which the host sends: the output speed it set."""
        slave = self._fds()[1]
        true_speeds = _true_speeds(slave)
        if true_speeds is not None:
            return true_speeds[1]
        ospeed = int(termios.tcgetattr(slave)[5])
        return _STANDARD_SPEEDS.get(ospeed, ospeed)

    def settings(self) -> Dict[str, Any]:
        """The slave's line settings, as the host left them."""
        slave = self._fds()[1]
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(slave)
        result: Dict[str, Any] = {
            "iflag": iflag,
            "oflag": oflag,
            "cflag": cflag,
            "lflag": lflag,
            "vmin": _cc_number(cc[termios.VMIN]),
            "vtime": _cc_number(cc[termios.VTIME]),
            "ispeed": _STANDARD_SPEEDS.get(ispeed, ispeed),
            "ospeed": _STANDARD_SPEEDS.get(ospeed, ospeed),
            "exclusive": None,
        }
        true_speeds = _true_speeds(slave)
        if true_speeds is not None:
            result["ispeed"], result["ospeed"] = true_speeds
        flag = bytearray(4)
        try:
            fcntl.ioctl(slave, _TIOCGEXCL, flag)
            result["exclusive"] = bool(struct.unpack("=i", flag)[0])
        except OSError:
            pass
        return result


class DeviceLine(PtyLine):
    """A serial device that already exists in place of a new pty, e.g. the
    device end of a USB gadget (/dev/ttyGS0), whose host end the host opens
    under another name. One descriptor serves as both ends."""

    def __init__(self, path: str) -> None:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        self.master = fd
        self.slave = fd
        self.path = path

    def hang_up(self) -> None:
        if self.master is not None:
            os.close(self.master)
        self.master = self.slave = None


def _true_speeds(fd: int) -> Optional[Tuple[int, int]]:
    """(input, output) baud rates as numbers, custom rates included; None
    where the kernel has no termios2 query."""
    buffer = bytearray(_TERMIOS2.size)
    try:
        fcntl.ioctl(fd, _TCGETS2, buffer)
    except OSError:
        return None
    fields = _TERMIOS2.unpack(buffer)
    return fields[-2], fields[-1]


def _cc_number(value: Union[bytes, int]) -> int:
    # tcgetattr gives VMIN/VTIME as numbers in raw mode, as bytes otherwise.
    return value[0] if isinstance(value, bytes) else int(value)
