import contextlib
import gc
import os
import sys

import pytest

from torquill_python import Torquill

if sys.platform == "win32":
    # Under Wine: the simulator runs on the Linux side and is reached as a COM port.
    from remote_simulator import RemoteSimulator as Simulator
else:
    from torquill_sim.client import Simulator

ADDRESS = 128
# Long enough for the simulator to answer on a loaded machine; tests that wait
# for silence pass a shorter one.
TIMEOUT_MS = 200


@pytest.fixture(scope="session")
def simulator():
    with Simulator() as sim:
        yield sim


@pytest.fixture
def sim(simulator):
    """The simulated controller line, reset to a fresh model at address 128."""
    simulator.use_model()
    simulator.clear()
    simulator.clear_faults()
    yield simulator


@pytest.fixture
def open_controller(sim):
    """Opens controllers on the simulator's port; all are closed afterwards."""
    opened = []

    def open_(timeout=TIMEOUT_MS, retries=3, address=ADDRESS, baud_rate=38400):
        controller = Torquill(sim.port, baud_rate, timeout, retries, address)
        opened.append(controller)
        return controller

    yield open_
    opened.clear()
    # A caught exception's traceback can keep a controller alive in a cycle.
    gc.collect()


@pytest.fixture
def controller(open_controller):
    return open_controller()


@pytest.fixture
def idle_controller(request):
    """A controller on a pseudo-terminal that nobody answers: for calls that
    must end before anything reaches the line."""
    if sys.platform == "win32":
        # No pseudo-terminals here: a simulator that answers nothing.
        yield from _idle_com_port(request.getfixturevalue("sim"))
        return
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    controller = Torquill(path, 38400, 20, 3, ADDRESS)
    os.set_blocking(master, False)

    def line_bytes():
        with contextlib.suppress(BlockingIOError):
            return os.read(master, 1024)
        return b""

    yield controller, line_bytes
    del controller
    os.close(master)


def _idle_com_port(sim):
    sim.script([])
    controller = Torquill(sim.port, 38400, 20, 3, ADDRESS)
    yield controller, lambda: sim.received(settle=0.02)
    del controller
    gc.collect()
