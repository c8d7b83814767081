import contextlib
import os
import tty

import pytest

from cli_processes import SimCommand


@pytest.fixture
def sim_command(tmp_path):
    started = []

    def start(*args):
        sim = SimCommand(tmp_path, args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.kill()


@pytest.fixture
def silent_line():
    """A pseudo-terminal that nobody answers: (path, what was written to it)."""
    master, slave = os.openpty()
    tty.setraw(slave)  # kept open, so the master keeps what the host wrote
    path = os.ttyname(slave)
    os.set_blocking(master, False)

    def written():
        data = b""
        with contextlib.suppress(BlockingIOError, OSError):
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                data += chunk
        return data

    yield path, written
    os.close(master)
    os.close(slave)
