"""Runs the driver tests in a virtual machine and reports on the host.

    python run_driver_test.py GUEST_DIR BUILD_DIR [PYTEST_ARGS...]
    python run_driver_test.py ARM_GUEST_DIR BUILD_DIR --wheel WHEEL... [PYTEST_ARGS...]

GUEST_DIR is what guest.sh made (kernel, initramfs, root image). The guest
gets three serial devices on real kernel drivers: a 16550 (ttyS0) and an
FTDI FT232 on an xHCI bus (ttyUSB*), each wired to a simulated controller on
a host pseudo-terminal, and a USB gadget (dummy_hcd and g_serial) whose host
end cdc_acm drives (ttyACM0) while a simulator inside the guest serves its
device end (ttyGS0). A second 16550 (ttyS1) is the control line: the guest
steers the host's simulators over it and asks for qemu monitor commands (the
FTDI adapter pulled out and put back). The module, the simulator and the
tests reach the guest through a 9p share; pytest's exit status comes back as
qemu's through isa-debug-exit.

ARM_GUEST_DIR is what arm_guest.sh made (an arm64 kernel and one
initramfs). It boots on qemu-system-aarch64 (-M virt, a Cortex-A53, TCG)
with its PL011 (ttyAMA0) wired to a simulated controller on a host
pseudo-terminal; its console is a virtio console, so that the PL011 carries
the tests' bytes only, and a second virtio console (hvc1) is the control
line. The shared folder holds the ARM wheels, which the guest installs with
its own pip into each of its user spaces (run_arm.sh). A second boot, at the
same time, makes the PL011 the kernel's console, with a login on it, for the
`torquill ports` warning.

Everything started here (qemu, the simulators and their ptys, the shared
folder) is ended or removed on every exit, Ctrl-C and SIGTERM included.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "simulator"))

from torquill_sim.client import Simulator, SimulatorError  # noqa: E402

RUN_LIMIT = 600  # seconds for boot, tests and power-off together


def connect(path, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        try:
            return _unix(path)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def _unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(str(path))
    except OSError:
        s.close()
        raise
    return s


class Monitor:
    """qemu's human monitor on a unix socket: one command, its output."""

    def __init__(self, path):
        self._socket = connect(path)
        self._lock = threading.Lock()
        self._read_until_prompt()

    def _read_until_prompt(self):
        data = b""
        self._socket.settimeout(30)
        while not data.endswith(b"(qemu) "):
            chunk = self._socket.recv(4096)
            if not chunk:
                raise OSError("qemu's monitor closed")
            data += chunk
        return data[:-len(b"(qemu) ")].decode(errors="replace")

    def command(self, text):
        with self._lock:
            self._socket.sendall(text.encode() + b"\n")
            output = self._read_until_prompt()
        # The monitor echoes the command line first.
        return output.split("\n", 1)[1].strip() if "\n" in output else ""

    def close(self):
        self._socket.close()


class Control:
    """Serves the guest's requests on the control line until it closes."""

    def __init__(self, path, simulators, monitor):
        self._socket = connect(path)
        self._simulators = simulators
        self._monitor = monitor
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, request):
        target = request.get("target")
        if target == "qemu":
            delay = request.get("delay", 0.0)
            if delay > 0:  # while the guest is inside a call
                threading.Timer(delay, self._monitor.command, (request["command"],)).start()
                return "scheduled"
            return self._monitor.command(request["command"])
        simulator = self._simulators[target]
        return simulator._call(request["op"], request.get("wait", 0.0), **request.get("args", {}))

    def _serve(self):
        pending = b""
        while True:
            try:
                data = self._socket.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                line = line.strip(b"\r\0 ")
                if not line.startswith(b"{"):
                    continue  # noise from the line's start
                request = json.loads(line)
                try:
                    answer = {"id": request["id"], "ok": True, "result": self._answer(request)}
                except (SimulatorError, OSError, KeyError, TypeError) as error:
                    answer = {"id": request["id"], "ok": False, "error": str(error)}
                self._socket.sendall(json.dumps(answer).encode() + b"\n")

    def close(self):
        self._socket.close()


def share_folder(folder):
    """The module, the simulator and the tests, as the guest sees them in /work."""
    import torquill_python
    (folder / "lib").mkdir()
    shutil.copy2(torquill_python.__file__, folder / "lib")
    shutil.copytree(REPO / "simulator" / "torquill_sim", folder / "simulator" / "torquill_sim",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(HERE / "guest", folder / "guest", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(REPO / "tests" / "reliability" / "methods.py", folder / "guest")
    (folder / "out").mkdir()


def share_arm_folder(folder, wheels):
    """The wheels and the tests; the simulator comes with the module's wheel."""
    (folder / "wheels").mkdir()
    for wheel in wheels:
        shutil.copy2(wheel, folder / "wheels")
    shutil.copytree(HERE / "guest", folder / "guest", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(REPO / "tests" / "reliability" / "methods.py", folder / "guest")
    (folder / "out").mkdir()


def arm_command(guest, folder, uart_pty):
    """qemu-system-aarch64 for the ARM guest, its PL011 wired to UART_PTY and
    a control line beside its console; without a pty, the PL011 is the
    kernel's console (its output dropped) and there is no control line."""
    if uart_pty:
        console, log, processors = "console=hvc0", "console.log", "2"  # for the pip installs side by side
        lines = ["-chardev", f"socket,id=control,path={folder / 'control.sock'},server=on,wait=off",
                 "-device", "virtconsole,chardev=control",
                 "-chardev", f"serial,id=uart,path={uart_pty}", "-serial", "chardev:uart"]
    else:
        console, log, processors = "console=ttyAMA0,115200 console=hvc0", "console-ports.log", "1"
        lines = ["-serial", "null"]
    return [
        "qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a53", "-accel", "tcg",
        "-m", "1024", "-smp", processors, "-nic", "none", "-display", "none", "-no-reboot", "-monitor", "none",
        "-kernel", str(guest / "vmlinuz"), "-initrd", str(guest / "initramfs.cpio"),
        "-append", f"{console} quiet panic=-1",
        "-device", "virtio-serial-device",
        "-chardev", f"file,id=console,path={folder / 'out' / log}", "-device", "virtconsole,chardev=console",
        "-fsdev", f"local,id=work,path={folder},security_model=none",
        "-device", "virtio-9p-device,fsdev=work,mount_tag=work",
        *lines,
    ]


def run_arm(guest, build, wheels, pytest_args):
    """Both boots at once: the tests' and the short one for the ports."""
    kernel = (guest / "kernel").read_text().strip()
    print(f"driver tests: Debian kernel {kernel}, qemu-system-aarch64 -M virt -cpu cortex-a53 with TCG",
          flush=True)
    (build / "drivers").mkdir(parents=True, exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="run-arm-", dir=build / "drivers"))
    simulators = {}
    boots = {}
    control = None
    try:
        share_arm_folder(folder, wheels)
        (folder / "guest" / "args").write_text(json.dumps(pytest_args))
        simulators["pl011"] = Simulator()
        started = time.monotonic()
        for name, pty in (("tests", simulators["pl011"].port), ("ports", None)):
            boots[name] = subprocess.Popen(arm_command(guest, folder, pty), stdin=subprocess.DEVNULL,
                                           start_new_session=True)
        control = Control(folder / "control.sock", simulators, None)
        for name, qemu in boots.items():
            try:
                status = qemu.wait(timeout=max(1.0, RUN_LIMIT - (time.monotonic() - started)))
            except subprocess.TimeoutExpired:
                status = "none: it did not finish within %d s" % RUN_LIMIT
            print(f"driver tests: ARM guest ({name}) ran {time.monotonic() - started:.0f} s, "
                  f"qemu status {status}", flush=True)
        show(folder / "out" / "boot.txt")
        code = 0
        for name in ("aarch64", "armhf", "armv8l", "ports"):
            show(folder / "out" / f"{name}.log", f"--- {name} ---\n")
            show(folder / "out" / f"behaviours-{name}.txt")
            status_file = folder / "out" / f"status-{name}"
            status = status_file.read_text().strip() if status_file.exists() else None
            if status != "0":
                print(f"driver tests: the {name} run ended with status {status}", flush=True)
                code = code or int(status or 1)
        if code:
            show(folder / "out" / "console.log", "--- guest console ---\n", 6000)
            show(folder / "out" / "console-ports.log", "--- guest console (ports run) ---\n", 6000)
        return code
    except KeyboardInterrupt:
        show(folder / "out" / "console.log", "--- guest console ---\n", 6000)
        print("driver tests: interrupted", flush=True)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not skip the clean-up
        for qemu in boots.values():
            if qemu.poll() is None:
                os.killpg(qemu.pid, signal.SIGKILL)
                qemu.wait()
        if control is not None:
            control.close()
        for simulator in simulators.values():
            simulator.close()
        shutil.rmtree(folder, ignore_errors=True)


def show(path, heading="", last=None):
    if path.exists():
        text = path.read_text(errors="replace")
        sys.stdout.write(heading + (text[-last:] if last else text))
        sys.stdout.flush()


def main():
    options = argparse.ArgumentParser()
    options.add_argument("guest", type=pathlib.Path)
    options.add_argument("build", type=pathlib.Path)
    options.add_argument("--wheel", action="append", default=[])
    known, pytest_args = options.parse_known_args()
    guest, build = known.guest.resolve(), known.build.resolve()

    def terminate(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)  # also when started as a background job, which ignores it
    if (guest / "initramfs.cpio").exists():
        return run_arm(guest, build, known.wheel, pytest_args)
    kernel = (guest / "kernel").read_text().strip()
    print(f"driver tests: Debian kernel {kernel}, qemu-system-x86_64 with TCG", flush=True)
    (build / "drivers").mkdir(parents=True, exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="run-", dir=build / "drivers"))
    simulators = {}
    qemu = None
    control = monitor = None
    try:
        share_folder(folder)
        (folder / "guest" / "args").write_text(json.dumps(pytest_args))
        simulators["uart"] = Simulator()
        simulators["ftdi"] = Simulator()
        command = [
            "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "768", "-smp", "1",
            "-nic", "none", "-display", "none", "-no-reboot", "-vga", "none",
            "-kernel", str(guest / "vmlinuz"), "-initrd", str(guest / "initrd.gz"),
            "-append", "console=ttyS2 quiet panic=-1 8250.nr_uarts=4",
            "-drive", f"file={guest / 'root.ext4'},if=virtio,format=raw,readonly=on",
            "-virtfs", f"local,path={folder},mount_tag=work,security_model=none,id=work",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-chardev", f"serial,id=uart,path={simulators['uart'].port}",
            "-chardev", f"socket,id=control,path={folder / 'control.sock'},server=on,wait=off",
            "-chardev", f"file,id=console,path={folder / 'out' / 'console.log'}",
            "-serial", "chardev:uart", "-serial", "chardev:control", "-serial", "chardev:console",
            "-chardev", f"serial,id=ftdi,path={simulators['ftdi'].port}",
            "-device", "qemu-xhci,id=xhci",
            "-device", "usb-serial,bus=xhci.0,chardev=ftdi,id=ftdi0",
            "-monitor", f"unix:{folder / 'monitor.sock'},server=on,wait=off",
        ]
        started = time.monotonic()
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)
        monitor = Monitor(folder / "monitor.sock")
        control = Control(folder / "control.sock", simulators, monitor)
        try:
            status = qemu.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            print(f"driver tests: the guest did not finish within {RUN_LIMIT} s", flush=True)
            status = None
        elapsed = time.monotonic() - started
        show(folder / "out" / "pytest.log")
        show(folder / "out" / "behaviours.txt")
        if status is None or status & 1 == 0:
            show(folder / "out" / "console.log", "--- guest console ---\n", 6000)
            print(f"driver tests: qemu ended with status {status} after {elapsed:.0f} s (no test result)")
            return 1
        code = status >> 1
        print(f"driver tests: guest ran {elapsed:.0f} s, pytest exit status {code}", flush=True)
        return code
    except KeyboardInterrupt:
        show(folder / "out" / "pytest.log")
        show(folder / "out" / "console.log", "--- guest console ---\n", 6000)
        print("driver tests: interrupted", flush=True)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not skip the clean-up
        if qemu is not None and qemu.poll() is None:
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
        for part in (control, monitor):
            if part is not None:
                part.close()
        for simulator in simulators.values():
            simulator.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
