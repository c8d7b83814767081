"""The guest's devices and the simulators at their other ends: the control
line to the host (ttyS1), the host's simulators steered over it, the USB
gadget's modules and simulator, for the tests' fixtures (conftest.py).
"""
import contextlib
import glob
import json
import os
import select
import subprocess
import termios
import time
import tty

from torquill_sim.client import Simulator, SimulatorError

MODULES = "/lib/modules/" + os.uname().release
GADGET_MODULES = ("dummy_hcd", "libcomposite", "u_serial", "usb_f_acm", "g_serial")


class ControlLine:
    """JSON requests to the host over the second 16550, one answer each."""

    def __init__(self, path="/dev/ttyS1"):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        settings = termios.tcgetattr(self.fd)
        settings[4] = settings[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, settings)
        self._pending = b""
        self._next_id = 0

    def call(self, request, limit=60.0):
        self._next_id += 1
        request = dict(request, id=self._next_id)
        os.write(self.fd, b"\n" + json.dumps(request).encode() + b"\n")
        deadline = time.monotonic() + limit
        while True:
            while b"\n" in self._pending:
                line, _, self._pending = self._pending.partition(b"\n")
                if line.startswith(b"{"):
                    answer = json.loads(line)
                    if answer.get("id") == self._next_id:
                        if not answer["ok"]:
                            raise SimulatorError(answer["error"])
                        return answer["result"]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SimulatorError("no answer from the host in time")
            if select.select([self.fd], [], [], remaining)[0]:
                self._pending += os.read(self.fd, 4096)

    def qemu(self, command, delay=0.0):
        """A monitor command; with a delay, started that much later by the
        host while this returns at once."""
        return self.call({"target": "qemu", "command": command, "delay": delay})


class HostSimulator(Simulator):
    """A simulator on the host, on the pty behind one of qemu's devices;
    the same interface as Simulator, steered over the control line."""

    def __init__(self, control, target, port):
        self.reply_timeout = 30.0
        self._control = control
        self._target = target
        self.port = port
        self.pid = 0

    def _call(self, op, wait=0.0, **arguments):
        return self._control.call({"target": self._target, "op": op, "wait": wait, "args": arguments},
                                  limit=self.reply_timeout + wait)

    def close(self):
        pass


def load_modules(names, parameters=None):
    """insmod in the order the guest was built with; already loaded ones are skipped."""
    with open(os.path.join(MODULES, "order")) as order:
        files = [row.strip() for row in order]
    for file in files:
        name = file[:-3].replace("-", "_")
        if name in names and not os.path.exists("/sys/module/" + name):
            subprocess.run(["insmod", os.path.join(MODULES, file), *(parameters or {}).get(name, [])],
                           check=True)


def wait_for(predicate, limit=20.0, what="a device"):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("no %s after %.0f s" % (what, limit))
        time.sleep(0.05)


def usb_serial_paths():
    return sorted(glob.glob("/dev/ttyUSB*"))


def start_gadget_simulator():
    with patched_environment(TORQUILL_SIM_DEVICE="/dev/ttyGS0"):
        return Simulator(reply_timeout=30.0)


@contextlib.contextmanager
def patched_environment(**values):
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
