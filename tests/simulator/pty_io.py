"""Talking to the simulator's pseudo-terminal from a test with plain os calls."""
import os
import select
import time


def read_exact(fd, count, timeout=5.0):
    """Read ``count`` bytes; the generous timeout only guards against a hang."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        remaining = deadline - time.monotonic()
        assert remaining > 0, "got only %r" % data
        if select.select([fd], [], [], remaining)[0]:
            data += os.read(fd, count - len(data))
    return data


def ask(port, request, reply_length):
    """Open the port, send ``request`` and return the reply of that length."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, request)
        return read_exact(fd, reply_length)
    finally:
        os.close(fd)
