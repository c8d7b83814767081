"""A command on a pseudo-terminal of a given size, and the screen it leaves:
what it wrote, played on a grid as a terminal would (wrapping at the last
column, scrolling at the bottom), so a test sees stale or wrapped lines."""

import fcntl
import os
import re
import struct
import subprocess
import sys
import termios
import threading
import time

CONTROL = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])|([\r\n])|([^\x1b\r\n]+)")


class Grid:
    def __init__(self, columns, rows):
        self.columns, self.rows = columns, rows
        self.cells = [[" "] * columns for _ in range(rows)]
        self.row = self.column = 0

    def _newline(self):
        self.row += 1
        if self.row == self.rows:
            self.cells = self.cells[1:] + [[" "] * self.columns]
            self.row -= 1

    def play(self, text):
        for match in CONTROL.finditer(text):
            parameters, final, newline, printed = match.groups()
            if printed:
                for character in printed:
                    if self.column == self.columns:  # autowrap
                        self.column = 0
                        self._newline()
                    self.cells[self.row][self.column] = character
                    self.column += 1
            elif newline == "\r":
                self.column = 0
            elif newline == "\n":
                self.column = 0  # the pty's ONLCR
                self._newline()
            elif final == "F":
                self.row, self.column = max(0, self.row - int(parameters or 1)), 0
            elif final == "H":
                self.row = self.column = 0
            elif final == "K":
                self.cells[self.row] = [" "] * self.columns
            elif final == "J":
                first = 0 if parameters == "2" else self.row + 1
                if parameters != "2":
                    self.cells[self.row][self.column:] = [" "] * (self.columns - self.column)
                for row in range(first, self.rows):
                    self.cells[row] = [" "] * self.columns

    def lines(self):
        return ["".join(row).rstrip() for row in self.cells]


class Terminal:
    """``torquill ARGS`` with a pseudo-terminal of ``columns`` x ``rows`` as
    its controlling terminal."""

    def __init__(self, columns, rows, *args):
        self.columns, self.rows = columns, rows
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
        env.update(LANG="C.UTF-8", PYTHONIOENCODING="utf-8")
        self.process = subprocess.Popen([sys.executable, "-m", "torquill_cli", *map(str, args)],
                                        stdin=slave, stdout=slave, stderr=slave, env=env,
                                        preexec_fn=controlling_terminal)
        os.close(slave)
        self.output = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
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
        grid = Grid(self.columns, self.rows)
        grid.play(self.output.decode("utf-8", errors="replace"))
        return grid.lines()

    def wait_for(self, condition, seconds=30):
        deadline = time.monotonic() + seconds
        while not condition(self.screen()):
            assert time.monotonic() < deadline and self.process.poll() is None, "\n".join(self.screen())
            time.sleep(0.05)
        return self.screen()

    def end(self, keys=None):
        if keys is None:
            self.process.send_signal(2)
        else:
            self.type(keys)
        status = self.process.wait(timeout=30)
        self._reader.join(timeout=5)
        os.close(self.master)
        return status
