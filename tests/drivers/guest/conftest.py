"""The guest's side of the driver tests: the devices, their simulated
controllers, the control line to the host and the record of what each
driver did, which the host prints as a table. The x86 guest has three
devices (16550, FTDI, cdc_acm; its control line is ttyS1), the ARM guest one,
its PL011 (the control line is the second virtio console, hvc1).

Runs inside the virtual machines that tests/drivers/run_driver_test.py
boots; nothing here is meant for the host.
"""
import os
import platform

import pytest

from devices import (GADGET_MODULES, ControlLine, HostSimulator, load_modules, start_gadget_simulator,
                     usb_serial_paths, wait_for)

ARM = platform.machine() in ("aarch64", "armv8l")
KINDS = ("pl011",) if ARM else ("16550", "ftdi", "cdc_acm")
# The ARM guest runs the same tests once per user space: each run's column.
LABEL = os.environ.get("TORQUILL_DRIVER_LABEL")
BEHAVIOURS = "/work/out/behaviours%s.txt" % ("-" + LABEL if LABEL else "")
# Pulling an adapter out needs the x86 guest's USB devices; the PL011 is the ARM guest's.
collect_ignore = ["test_unplug.py"] if ARM else ["test_pl011.py", "test_ports_console.py"]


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
        kinds = KINDS
        heading = "driver behaviours as measured" + (" (%s)" % LABEL if LABEL else "")
        width = max(len(heading), *(len(b) for b in self.rows))
        lines = ["", heading.ljust(width) + " | " + " | ".join(kinds)]
        for behaviour, values in self.rows.items():
            lines.append(behaviour.ljust(width) + " | " + " | ".join(str(values.get(k, "-")) for k in kinds))
        with open(BEHAVIOURS, "w") as out:
            out.write("\n".join(lines) + "\n")


@pytest.fixture(scope="session")
def control():
    return ControlLine("/dev/hvc1" if ARM else "/dev/ttyS1")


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
def devices(request, control):
    if ARM:
        return {"pl011": Device("pl011", "/dev/ttyAMA0", HostSimulator(control, "pl011", "/dev/ttyAMA0"))}
    gadget = request.getfixturevalue("gadget")
    ftdi = wait_for(usb_serial_paths, what="ttyUSB device")[0]
    return {
        "16550": Device("16550", "/dev/ttyS0", HostSimulator(control, "uart", "/dev/ttyS0")),
        "ftdi": Device("ftdi", ftdi, HostSimulator(control, "ftdi", ftdi)),
        "cdc_acm": Device("cdc_acm", "/dev/ttyACM0", gadget),
    }


@pytest.fixture(params=KINDS)
def device(request, devices):
    found = devices[request.param]
    found.sim.use_model()
    found.sim.clear()
    found.sim.clear_faults()
    return found
