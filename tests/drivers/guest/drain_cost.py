"""What waiting for the request to leave the port (TIOCOUTQ, then tcdrain)
costs on each real driver: the floor client (benchmarks/floor_client.cpp,
built on the host) with and without it, alternating batches of set_speed
exchanges against each device's simulator.

Runs in the guest after pytest, from run.sh, and writes a table to
out/drain.txt for the host to print. Timing under TCG emulation is not
hardware timing: the figures show the drain's cost relative to the rest of
an exchange on each driver, and nothing here passes or fails on them. A
driver that cannot be measured gets "not measured: reason".
"""
import glob
import os
import select
import statistics
import subprocess
import sys
import termios
import time
import tty

from devices import (GADGET_MODULES, ControlLine, HostSimulator, load_modules, start_gadget_simulator,
                      usb_serial_paths, wait_for)

FLOOR_CLIENT = "/work/bin/floor_client"
OUT = "/work/out/drain.txt"
KINDS = ("16550", "ftdi", "cdc_acm")
RATE = termios.B38400
REPLY_TIMEOUT_MS = 1000
BATCH = 60  # exchanges per batch
ROUNDS = 5  # batches with and without the drain, alternating
LIMIT = 8.0  # seconds for one driver, warm-up included


class Floor:
    """One floor client on a port; a line per batch, read with a limit."""

    def __init__(self, path, *options):
        self.process = subprocess.Popen([FLOOR_CLIENT, path, str(REPLY_TIMEOUT_MS), *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def run(self, count, deadline):
        self.process.stdin.write(b"set_speed %d\n" % count)
        self.process.stdin.flush()
        if not select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise RuntimeError("a batch took longer than the %.0f s allowed" % LIMIT)
        line = self.process.stdout.readline().decode().split()
        if not line:
            raise RuntimeError("the floor client ended: " + self.process.stderr.read().decode().strip())
        if line == ["failed"]:
            raise RuntimeError("an exchange failed")
        return {"wall_ns": int(line[0]), "cpu_ns": int(line[1])}

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def measure(path):
    """Median per-exchange wall time and mean CPU time over the batches,
    with and without the drain. A descriptor held open keeps the line at
    38400 baud, raw, for both clients (each opens it raw and keeps the rate)."""
    holder = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    clients = []
    try:
        tty.setraw(holder)
        settings = termios.tcgetattr(holder)
        settings[4] = settings[5] = RATE
        termios.tcsetattr(holder, termios.TCSANOW, settings)
        deadline = time.monotonic() + LIMIT
        clients = [Floor(path), Floor(path, "nodrain")]
        for client in clients:  # warm-up: first-call paths, the simulator's too
            client.run(BATCH // 5, deadline)
        samples = ([], [])
        for round_ in range(ROUNDS):
            order = (0, 1) if round_ % 2 == 0 else (1, 0)
            for index in order:
                samples[index].append(clients[index].run(BATCH, deadline))
        return [{key: statistics.median(sample[key] for sample in batches) for key in ("wall_ns", "cpu_ns")}
                for batches in samples]
    finally:
        for client in clients:
            client.close()
        os.close(holder)


def finders():
    """How to reach each driver's device and its simulator, as pytest left
    them: the FTDI adapter and the gadget may be back under new names."""
    control = ControlLine()

    def uart():
        return "/dev/ttyS0", HostSimulator(control, "uart", "/dev/ttyS0")

    def ftdi():
        paths = usb_serial_paths()
        if not paths:
            raise RuntimeError("no ttyUSB device")
        with open(f"/sys/bus/usb-serial/devices/{os.path.basename(paths[-1])}/latency_timer", "w") as timer:
            timer.write("1")  # as the port's opening does
        return paths[-1], HostSimulator(control, "ftdi", paths[-1])

    def gadget():
        load_modules(GADGET_MODULES, {"g_serial": ["use_acm=1"]})
        wait_for(lambda: glob.glob("/dev/ttyACM*") and os.path.exists("/dev/ttyGS0"), what="ttyACM device")
        return sorted(glob.glob("/dev/ttyACM*"))[-1], start_gadget_simulator()

    return {"16550": uart, "ftdi": ftdi, "cdc_acm": gadget}


def measure_driver(finder):
    path, sim = finder()
    try:
        sim.use_model()
        sim.clear_faults()
        figures = measure(path)
        sim.clear()
        return figures
    finally:
        sim.close()


def row(kind, figures):
    if isinstance(figures, str):
        return f"{kind:8} not measured: {figures}"
    (drain, undrained) = figures
    cells = []
    for key in ("wall_ns", "cpu_ns"):
        added = drain[key] - undrained[key]
        cells += [f"{drain[key] / 1000:8.0f}", f"{undrained[key] / 1000:8.0f}", f"{added / 1000:+8.0f}"]
    return f"{kind:8}" + "".join(cells)


def seconds_since_start():
    """This process's age, its interpreter's start and imports included."""
    with open("/proc/self/stat") as stat:
        started = int(stat.read().rsplit(")", 1)[1].split()[19])  # field 22, starttime
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) - started / os.sysconf("SC_CLK_TCK")


def main():
    if not os.access(FLOOR_CLIENT, os.X_OK):
        results = {kind: "the floor client was not built on the host" for kind in KINDS}
    else:
        try:
            ways = finders()
        except Exception as error:  # noqa: BLE001 - a failure is reported, never raised
            ways = {kind: error for kind in KINDS}
        results = {}
        for kind in KINDS:
            try:
                if isinstance(ways[kind], Exception):
                    raise ways[kind]
                results[kind] = measure_driver(ways[kind])
            except Exception as error:  # noqa: BLE001
                results[kind] = str(error) or type(error).__name__
    lines = ["",
             "what the drain costs per set_speed, emulated (TCG): relative cost only, not hardware latency",
             f"floor client at 38400 baud, {ROUNDS} batches of {BATCH} with the drain and without, alternating;",
             "µs per exchange, the median over batches of each batch's median wall time and mean CPU time",
             f"{'':8}{'wall':>8}{'':8}{'':8}{'CPU':>8}",
             f"{'':8}" + f"{'drain':>8}{'none':>8}{'added':>8}" * 2]
    lines += [row(kind, results[kind]) for kind in KINDS]
    lines.append("took %.1f s of the guest's time, start-up included" % seconds_since_start())
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
