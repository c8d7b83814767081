"""The guest's side of the driver tests: the three devices, their simulated
controllers, the control line to the host (ttyS1) and the record of what
each driver did, which the host prints as a table.

Runs inside the virtual machine that tests/drivers/run_driver_test.py
boots; nothing here is meant for the host.
"""
import os

import pytest

from devices import (GADGET_MODULES, ControlLine, HostSimulator, load_modules, start_gadget_simulator,
                     usb_serial_paths, wait_for)

BEHAVIOURS = "/work/out/behaviours.txt"


class Device:
    """One kind of device under test: its path, the simulator on its other
    end and what it needs to be pulled out and put back."""

    def __init__(self, kind, path, sim):
        self.kind = kind
        self.path = path
        self.sim = sim


class Recorder:
    """Measured behaviours, written for the host's table."""

    def __init__(self):
        self.rows = {}

    def note(self, kind, behaviour, value):
        self.rows.setdefault(behaviour, {})[kind] = value

    def write(self):
        if not self.rows:
            return
        kinds = ("16550", "ftdi", "cdc_acm")
        width = max(len(b) for b in self.rows)
        lines = ["", "driver behaviours as measured".ljust(width) + " | " + " | ".join(kinds)]
        for behaviour, values in self.rows.items():
            lines.append(behaviour.ljust(width) + " | " + " | ".join(str(values.get(k, "-")) for k in kinds))
        with open(BEHAVIOURS, "w") as out:
            out.write("\n".join(lines) + "\n")


@pytest.fixture(scope="session")
def control():
    return ControlLine()


@pytest.fixture(scope="session")
def record():
    recorder = Recorder()
    yield recorder
    recorder.write()


@pytest.fixture(scope="session")
def gadget():
    """The USB gadget behind cdc_acm, with the simulator on its device end."""
    load_modules(GADGET_MODULES, {"g_serial": ["use_acm=1"]})
    wait_for(lambda: os.path.exists("/dev/ttyACM0") and os.path.exists("/dev/ttyGS0"), what="ttyACM0")
    return start_gadget_simulator()


@pytest.fixture(scope="session")
def devices(control, gadget):
    ftdi = wait_for(usb_serial_paths, what="ttyUSB device")[0]
    return {
        "16550": Device("16550", "/dev/ttyS0", HostSimulator(control, "uart", "/dev/ttyS0")),
        "ftdi": Device("ftdi", ftdi, HostSimulator(control, "ftdi", ftdi)),
        "cdc_acm": Device("cdc_acm", "/dev/ttyACM0", gadget),
    }


@pytest.fixture(params=["16550", "ftdi", "cdc_acm"])
def device(request, devices):
    found = devices[request.param]
    found.sim.use_model()
    found.sim.clear()
    found.sim.clear_faults()
    return found
