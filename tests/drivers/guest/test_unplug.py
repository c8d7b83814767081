"""The adapter pulled out: the FTDI device taken off qemu's USB bus
(device_del on the monitor), and the USB gadget behind cdc_acm removed
(rmmod g_serial). Runs after test_drivers.py: it changes the device paths."""
import glob
import os
import resource
import subprocess
import time

import pytest

from torquill_python import Motor, Torquill
from devices import GADGET_MODULES, load_modules, start_gadget_simulator, usb_serial_paths, wait_for

VANISHED = "Input/output error"
# Long: on a loaded host the guest has taken up to 5 s to remove the
# emulated gadget. The test is that the call ends with the vanished-device
# text, not with a time-out, and that it waits without spinning.
TIMEOUT_MS = 20000


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class FtdiPlug:
    def __init__(self, control, device):
        self.control, self.device = control, device

    @property
    def number(self):
        """qemu's id of the device now on the bus is ftdiN."""
        return getattr(self.device, "plug_number", 0)

    def pull(self, delay=0.0):
        answer = self.control.qemu(f"device_del ftdi{self.number}", delay=delay)
        assert answer in ("", "scheduled"), answer
        if delay == 0:  # the guest sees the device go a moment later
            wait_for(lambda: not os.path.exists(self.device.path), what="ttyUSB removed")

    def put_back(self):
        old = set(usb_serial_paths())
        self.device.plug_number = self.number + 1
        # The chardev stays "in use" for a moment after the device is gone.
        wait_for(lambda: "Error" not in self.control.qemu(
            f"device_add usb-serial,bus=xhci.0,chardev=ftdi,id=ftdi{self.number}"), what="device_add")
        self.device.path = wait_for(lambda: sorted(set(usb_serial_paths()) - old), what="new ttyUSB")[0]
        return self.device.path


class GadgetPlug:
    """rmmod g_serial: the gadget leaves the bus at once, and the module goes
    once the simulator closes the device end (u_serial waits for that)."""

    def __init__(self, device):
        self.device = device
        self.removal = None

    def pull(self, delay=0.0):
        self.removal = subprocess.Popen(["sh", "-c", f"sleep {delay}; exec rmmod g_serial"])
        if delay == 0:
            wait_for(lambda: not os.path.exists(self.device.path), what="ttyACM0 removed")

    def put_back(self):
        old = set(glob.glob("/dev/ttyACM*"))
        self.device.sim.close()
        assert self.removal.wait(timeout=60) == 0
        load_modules(GADGET_MODULES, {"g_serial": ["use_acm=1"]})
        self.device.path = wait_for(lambda: sorted(set(glob.glob("/dev/ttyACM*")) - old), what="new ttyACM")[0]
        wait_for(lambda: os.path.exists("/dev/ttyGS0"), what="ttyGS0")
        self.device.sim = start_gadget_simulator()
        return self.device.path


@pytest.fixture(params=["ftdi", "cdc_acm"])
def plug(request, control, devices):
    device = devices[request.param]
    device.sim.use_model()
    device.sim.clear()
    return FtdiPlug(control, device) if request.param == "ftdi" else GadgetPlug(device)


@pytest.mark.parametrize("moment", ["during a read", "between calls"])
def test_a_pulled_adapter_fails_the_call_then_every_call_and_a_new_path_works(plug, record, moment):
    device = plug.device
    descriptors = len(os.listdir("/proc/self/fd"))
    controller = Torquill(device.path, 38400, TIMEOUT_MS, 1, 128)
    assert controller.set_speed(Motor.M1, 10) is True
    if moment == "during a read":
        device.sim.script([{"expect": "80 0F", "reply": []}])  # the reply never comes
        plug.pull(delay=0.5)
    else:
        plug.pull()
    started, cpu_started = time.monotonic(), cpu_seconds()
    with pytest.raises(RuntimeError) as raised:
        controller.read_serial_timeout()
    elapsed, cpu = time.monotonic() - started, cpu_seconds() - cpu_started
    text = str(raised.value)
    del raised  # its traceback holds this frame, and with it the objects below
    record.note(device.kind, f"pulled {moment}", "%s after %.2f s, %.3f s CPU" % (text.splitlines()[-1].strip(),
                                                                                  elapsed, cpu))
    assert VANISHED in text
    assert elapsed < TIMEOUT_MS / 1000
    assert cpu < 0.5 * max(elapsed, 0.1) + 0.05  # waited, never spun
    # Every later call fails the same way, at once; a write sends nothing.
    device.sim.clear()
    for call in (controller.read_serial_timeout, lambda: controller.set_speed(Motor.M1, 10)):
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=VANISHED):
            call()
        assert time.monotonic() - started < TIMEOUT_MS / 1000 / 2
    if device.kind == "ftdi":
        assert device.sim.received() == b""  # nothing reached the line, let alone twice
    assert not os.path.exists(device.path)  # the node went with the device
    # Put back while the old object still holds its descriptor (a new name),
    # or after it was dropped (the old name may come back).
    if moment == "between calls":
        del controller
    path = plug.put_back()
    device.sim.use_model()
    device.sim.clear()
    again = Torquill(path, 38400, TIMEOUT_MS, 1, 128)
    assert again.set_speed(Motor.M1, 10) is True
    del again
    if moment == "during a read":
        del controller
    assert len(os.listdir("/proc/self/fd")) == descriptors  # everything closed
    record.note(device.kind, f"put back after pulled {moment}", f"new Torquill on {path} works")
