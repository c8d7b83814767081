"""The link counters of Torquill objects as they run, through a pipe: the
module writes its trace to the pipe's write end (TORQUILL_TRACE=fd:N), a
thread reads the other end and counts each attempt's outcome per port and
controller address.  No file, no temporary directory.

    pipe = CountersPipe()
    with pipe.tracing():
        controller = Torquill(port, 38400, 100, 3, 128)
    ...
    pipe.totals()    # {(port, address): {"attempts": 412, "timeouts": 2, ...}}
    del controller   # its counters line settles its figures
    pipe.close()

The module never waits on the pipe (the reader thread cannot run while an
exchange holds the interpreter lock): a line that does not fit is dropped
and counted, and the object's ``counters`` line, written as it lets go of
its port, carries the exact figures and the number dropped.  POSIX only:
on Windows the module takes no descriptor (available() says so).
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from typing import Dict, Iterator, List, Optional, Tuple

from .trace_lines import COUNTERS, parse_attempt, parse_counters

VARIABLE = "TORQUILL_TRACE"
# Room for some seconds of lines while the reader waits for the interpreter
# lock; the system may grant less.
PIPE_BYTES = 1 << 20
READ_PIECE = 1 << 20
# With room for some 8000 lines, the reader takes them in batches: this is
# a few hundred lines at most, at full speed.
BATCH_PAUSE_S = 0.05
CLOSE_WAIT_S = 2.0

OUTCOME_COUNTER = {"timeout": "timeouts", "crc_mismatch": "crc_mismatches", "cut_short": "cut_short",
                   "wrong_ack": "wrong_acks", "port_error": "port_errors", "interrupted": "interrupted"}

Key = Tuple[str, int]


def available() -> bool:
    return os.name == "posix"


class CounterTally:
    """Counts from trace lines: each attempt as it comes; then, when its
    object lets go of the port, that object's ``counters`` lines, exact even
    when attempt lines were dropped, take the place of what was counted of
    it (a port is held by one object at a time)."""

    def __init__(self) -> None:
        self._settled: Dict[Key, Dict[str, int]] = {}
        self._live: Dict[Key, Dict[str, int]] = {}
        self._dropped = 0
        self._last_counters_port: Optional[str] = None
        self._keys: Dict[Tuple[str, str], Key] = {}  # (port field, address field) of lines already read whole

    def take(self, line: str) -> None:
        if self._take_attempt(line):
            self._last_counters_port = None
            return
        counters = parse_counters(line)
        if counters is not None:
            key = (counters.port, counters.address)
            total = self._settled.setdefault(key, dict.fromkeys(COUNTERS, 0))
            live = self._live.get(key)
            for name, count in counters.counts.items():
                total[name] += count
                if live is not None:
                    live[name] = max(0, live[name] - count)
            if live is not None and not any(live.values()):
                del self._live[key]
            # An object writes its addresses' lines one after another, each with its count.
            if counters.port != self._last_counters_port:
                self._dropped += counters.dropped
        self._last_counters_port = counters.port if counters is not None else None

    def _take_attempt(self, line: str) -> bool:
        """Counts an attempt line; False for any other. The fields of a
        whole attempt line stand in their places, and a command makes many
        thousands a second: they are looked at there, not parsed in full."""
        fields = line.split(" ", 9)
        if len(fields) < 9 or not fields[6].startswith("outcome=") or not fields[2].startswith("address="):
            return False
        key = self._keys.get((fields[1], fields[2]))
        if key is None:
            attempt = parse_attempt(line)
            if attempt is None:
                return False
            key = self._keys[(fields[1], fields[2])] = (attempt.port, attempt.address)
        counts = self._live.get(key)
        if counts is None:
            counts = self._live[key] = dict.fromkeys(COUNTERS, 0)
        counts["attempts"] += 1
        if fields[5] != "attempt=1":
            counts["retries"] += 1
        counter = OUTCOME_COUNTER.get(fields[6][len("outcome="):])
        if counter is not None:
            counts[counter] += 1
        return True

    def totals(self) -> Dict[Key, Dict[str, int]]:
        """Per (port, address), in the order first seen."""
        totals: Dict[Key, Dict[str, int]] = {}
        for source in (self._settled, self._live):
            for key, counts in source.items():
                total = totals.setdefault(key, dict.fromkeys(COUNTERS, 0))
                for name, count in counts.items():
                    total[name] += count
        return totals

    def dropped(self) -> int:
        """Lines the module reported it could not write."""
        return self._dropped


class CountersPipe:
    """A pipe for the module's trace and the thread that counts its lines."""

    def __init__(self) -> None:
        if not available():
            raise OSError("the trace takes no descriptor on %s" % sys.platform)
        self._read, self._write = os.pipe()
        self._pause = 0.0
        try:
            import fcntl
            setsize = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux; named in Python 3.10
            if sys.platform.startswith("linux") and fcntl.fcntl(self._write, setsize, PIPE_BYTES) >= PIPE_BYTES:
                self._pause = BATCH_PAUSE_S
        except OSError:
            pass  # the system's default size: read at once, or more lines may be dropped
        os.set_blocking(self._write, False)
        self._tally = CounterTally()
        self._lock = threading.Lock()
        self._closed = False
        self._thread = threading.Thread(target=self._reader, name="torquill counters", daemon=True)
        self._thread.start()

    @property
    def value(self) -> str:
        """TORQUILL_TRACE's value that sends a trace here."""
        return "fd:%d" % self._write

    @contextlib.contextmanager
    def tracing(self) -> Iterator[None]:
        """TORQUILL_TRACE set to this pipe while the block runs (around a
        Torquill's construction: the variable is read then), as it was after."""
        previous = os.environ.get(VARIABLE)
        os.environ[VARIABLE] = self.value
        try:
            yield
        finally:
            if previous is None:
                os.environ.pop(VARIABLE, None)
            else:
                os.environ[VARIABLE] = previous

    def _reader(self) -> None:
        pending = b""
        while True:
            try:
                piece = os.read(self._read, READ_PIECE)
            except OSError:
                piece = b""
            if not piece:
                break
            if self._pause:
                time.sleep(self._pause)  # the lines of many exchanges in one read: less of the program's time
            complete, _, pending = (pending + piece).rpartition(b"\n")
            if complete:
                lines = complete.decode("ascii", errors="replace").split("\n")
                with self._lock:
                    for line in lines:
                        self._tally.take(line)
        os.close(self._read)

    def totals(self) -> Dict[Key, Dict[str, int]]:
        """The counts so far, per (port, address)."""
        with self._lock:
            return self._tally.totals()

    def dropped(self) -> int:
        with self._lock:
            return self._tally.dropped()

    def close(self) -> None:
        """Stops taking lines, once those of every object already released
        are read (an object still alive keeps its own descriptor)."""
        if self._closed:
            return
        self._closed = True
        os.close(self._write)
        self._thread.join(CLOSE_WAIT_S)




