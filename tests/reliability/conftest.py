"""Shared by the reliability tests: how long to run, and the lines to run on.

TORQUILL_RELIABILITY=full gives the volumes of `make reliability`; anything
else (the default) the short form that CI runs.
"""
import contextlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from torquill_sim.client import Simulator  # noqa: E402

FULL = os.environ.get("TORQUILL_RELIABILITY") == "full"


def volume(quick, full):
    return full if FULL else quick


@pytest.fixture(scope="module")
def simulator():
    with Simulator(addresses=(128, 129)) as sim:
        yield sim


@pytest.fixture
def sim(simulator):
    simulator.use_model(addresses=(128, 129))
    simulator.clear()
    simulator.clear_faults()
    yield simulator


@pytest.fixture(scope="module")
def silent_line():
    """A pseudo-terminal nobody answers: its path, and a reader of what the
    host put on it."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    os.set_blocking(master, False)

    def written():
        with contextlib.suppress(BlockingIOError, OSError):
            return os.read(master, 65536)
        return b""

    yield path, written
    os.close(master)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))
