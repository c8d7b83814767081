"""Running the torquill command and torquill-sim as a user would: processes of their own."""

import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time


def torquill(*args, timeout=60, **popen):
    """Run the installed `torquill` command to its end."""
    return subprocess.run([sys.executable, "-m", "torquill_cli", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, **popen)


def _sigint_default():
    # A shell may start a background test run with SIGINT ignored, and the
    # child would inherit that; Ctrl-C is what some tests are about.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_torquill(*args):
    return subprocess.Popen([sys.executable, "-m", "torquill_cli", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=_sigint_default)


class SimCommand:
    """`torquill-sim --log` in its own process, its output in a file."""

    def __init__(self, tmp_path, args):
        self.log_path = tmp_path / "sim.log"
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen([sys.executable, "-m", "torquill_sim", "--log", *map(str, args)],
                                        stdout=self._log, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.log_path.read_text().endswith("\n"):
            assert time.monotonic() < deadline and self.process.poll() is None, "torquill-sim did not start"
            time.sleep(0.02)
        self.port = self.log_path.read_text().splitlines()[0]

    def received(self):
        """Every byte the simulator heard, from its log."""
        chunks = [line.split(" rx ", 1)[1] for line in self.log_path.read_text().splitlines() if " rx " in line]
        return bytes.fromhex(" ".join(chunks))

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self._log.close()




# The compact line, or with -v the full line per address.
COUNTERS_LINE = re.compile(r"^torquill \w+: link( to address \d+ on .*| to [\d, ]+)?: \d+ attempts?\b")


WATCHDOG_LINE = re.compile(r"^torquill \w+: serial-timeout watchdog armed at ")


def without_counters(stderr):
    """Standard error without the link counters every run ends with (their
    own tests are in test_follow.py) and the watchdog notice it starts with
    (tests in test_way_out.py)."""
    return "".join(line for line in stderr.splitlines(keepends=True)
                   if not COUNTERS_LINE.match(line) and not WATCHDOG_LINE.match(line))


class Terminal:
    """`torquill drive` with a pseudo-terminal of 80 x 24 as its controlling
    terminal; everything it draws is collected."""

    def __init__(self, *args):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([sys.executable, "-m", "torquill_cli", "drive", *map(str, args)],
                                        stdin=slave, stdout=slave, stderr=slave,
                                        preexec_fn=controlling_terminal)
        os.close(slave)
        self.output = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while self.master is not None:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def type(self, keys):
        os.write(self.master, keys.encode())

    def screen(self):
        """The last view drawn, as text."""
        last = self.output.decode(errors="replace").rsplit("torquill drive ", 1)[-1]
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", "torquill drive " + last).replace("\r", "")

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def wait(self):
        status = self.process.wait(timeout=30)
        if self.master is not None:
            self._reader.join(timeout=5)
            os.close(self.master)
        return status
