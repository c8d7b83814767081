"""Long runs of every success and error path, and of opening and closing:
open descriptors must stay constant, and neither the C heap nor the count
of Python objects may grow with the number of calls.

Growth is printed per 100,000 calls. Only a clear leak fails: anything that
leaked even one small allocation per call would grow by megabytes here."""
import ctypes
import gc
import os
import sys

import pytest

import figures
from conftest import open_descriptors, volume
from torquill_sim.client import Simulator
from torquill_python import Motor, Torquill

AREA = "descriptors and memory"
PER_100K = 100_000
HEAP_BYTES_PER_CALL = 2.0  # a leaked allocation costs 16 bytes or more
OBJECTS_PER_CALL = 0.01
M1, M2 = Motor.M1, Motor.M2
rows = []


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(call, count):
    gc.collect()
    before = (heap_in_use(), sys.getallocatedblocks(), resident_bytes(), open_descriptors())
    for _ in range(count):
        call()
    gc.collect()
    after = (heap_in_use(), sys.getallocatedblocks(), resident_bytes(), open_descriptors())
    return [a - b for a, b in zip(after, before)]


def expect_raise(call, exception):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("did not raise %s" % exception.__name__)
    return run


class RaisesValueError:
    def __index__(self):
        raise ValueError("from __index__")


@pytest.fixture(scope="module")
def damaged_line():
    """A simulator of its own for replies with a bad CRC: the call after one
    waits out twice its time-out, so its controller's is short."""
    with Simulator(addresses=(128,)) as sim:
        yield sim


@pytest.fixture(scope="module")
def lines(simulator, silent_line, damaged_line, tmp_path_factory):
    simulator.use_model(addresses=(128,))
    answered = Torquill(simulator.port, 38400, 200, 3, 128)
    damaged = Torquill(damaged_line.port, 38400, 2, 1, 128)
    silent_path, written = silent_line
    master, slave = os.openpty()
    hung_up_path = os.ttyname(slave)
    hung_up = Torquill(hung_up_path, 38400, 0, 1, 128)
    os.close(slave)
    os.close(master)  # every exchange on `hung_up` fails with the system's error now
    cycle_master, cycle_slave = os.openpty()
    cycle_path = os.ttyname(cycle_slave)
    os.close(cycle_slave)
    plain_file = tmp_path_factory.mktemp("resources") / "not-a-terminal"
    plain_file.write_bytes(b"")
    yield {"sim": simulator, "answered": answered, "damaged_sim": damaged_line, "damaged": damaged,
           "silent_path": silent_path, "written": written,
           "hung_up": hung_up, "plain_file": str(plain_file), "cycle_path": cycle_path}
    del answered, damaged, hung_up
    gc.collect()
    os.close(cycle_master)


def paths(lines):
    sim, answered = lines["sim"], lines["answered"]
    # Every wait ends at once; at this rate a reply's bytes take so little
    # time on the wire that the call after a failed one has nothing to wait out.
    silent = Torquill(lines["silent_path"], 460800, 0, 1, 128)

    reads = [lambda: answered.read_encoder(M1), lambda: answered.read_encoder_speed(M2),
             lambda: answered.read_raw_speed(M1), lambda: answered.read_avg_speed(M2),
             lambda: answered.read_speed_error(M1), lambda: answered.read_position_error(M2),
             lambda: answered.read_serial_timeout()]
    writes = [lambda: answered.set_speed(M1, 10), lambda: answered.drive(-5), lambda: answered.turn(3),
              lambda: answered.set_speed_duty(M2, -300), lambda: answered.drive_duty(70),
              lambda: answered.reset_encoders(), lambda: answered.set_encoder(M1, -100000),
              lambda: answered.set_velocity_pid(M2, 44000, 1, 2, -3), lambda: answered.set_serial_timeout(9)]

    def cycle(calls):
        state = {"next": 0}

        def run():
            calls[state["next"] % len(calls)]()
            state["next"] += 1
        return run

    def corrupted_reply():
        lines["damaged_sim"].inject({"kind": "corrupt"})
        expect_raise(lambda: lines["damaged"].read_serial_timeout(), RuntimeError)()

    def calling_back():
        class CallsBack:
            def __index__(self):
                expect_raise(lambda: answered.read_serial_timeout(), RuntimeError)()
                return 1
        return CallsBack()

    def open_and_close():
        Torquill(lines["cycle_path"], 38400, 10, 3, 128)

    return {
        "reads answered": cycle(reads),
        "writes acknowledged": cycle(writes),
        "reply with a bad CRC": corrupted_reply,
        "read timed out": expect_raise(lambda: silent.read_encoder(M2), RuntimeError),
        "write never acknowledged": expect_raise(lambda: silent.drive(1), RuntimeError),
        "port hung up": expect_raise(lambda: lines["hung_up"].set_encoder(M1, 5), RuntimeError),
        "speed -128 refused": lambda: silent.turn(-128),
        "argument of a wrong type": expect_raise(lambda: silent.set_speed(M1, 1.5), TypeError),
        "argument out of range": expect_raise(lambda: silent.set_encoder(M1, 2**31), OverflowError),
        "argument past 64 bits": expect_raise(lambda: silent.set_encoder(M1, 2**64), OverflowError),
        "__index__ raising": expect_raise(lambda: silent.drive(RaisesValueError()), ValueError),
        "arguments mismatched": expect_raise(lambda: silent.drive(1, adress=2), TypeError),
        "motor of a wrong type": expect_raise(lambda: silent.read_encoder(1), TypeError),
        "re-entry refused": lambda: answered.drive(calling_back()),
        "open and close": open_and_close,
        "opening a missing device": expect_raise(lambda: Torquill("/nonexistent-torquill/tty", 9600, 1, 1, 1),
                                                 RuntimeError),
        "opening a held port": expect_raise(lambda: Torquill(sim.port, 9600, 1, 1, 1), RuntimeError),
        "opening a plain file": expect_raise(lambda: Torquill(lines["plain_file"], 9600, 1, 1, 1), RuntimeError),
    }


SLOW = {"reads answered", "writes acknowledged", "re-entry refused"}  # each an exchange
WAITED = {"reply with a bad CRC"}  # each an exchange, then the wait for a late reply


def test_long_runs_keep_descriptors_and_memory_flat(lines):
    failures = []
    for name, call in paths(lines).items():
        count = (volume(1000, 30_000) if name in WAITED else volume(5000, 30_000) if name in SLOW
                 else volume(10_000, 200_000))
        measure(call, count // 5)  # warm up: caches, free lists, the first arena
        heap, objects, resident, descriptors = measure(call, count)
        rows.append((name, count, heap * PER_100K / count, objects * PER_100K / count,
                     resident * PER_100K / count, descriptors))
        if heap > HEAP_BYTES_PER_CALL * count or objects > OBJECTS_PER_CALL * count or descriptors != 0:
            failures.append(name)
    print("\n%-28s %8s %16s %16s %16s %6s" % ("path", "calls", "heap B/100k", "objects/100k", "RSS B/100k", "fds"))
    for row in rows:
        print("%-28s %8d %16.0f %16.1f %16.0f %6d" % row)
    results = [
        figures.at_least(AREA, "calls and openings, all paths", sum(r[1] for r in rows),
                         volume(1000 + 3 * 5000 + 14 * 10_000, 4 * 30_000 + 14 * 200_000)),
        figures.exactly(AREA, "paths that leak descriptors", sum(r[5] != 0 for r in rows), 0),
        figures.at_most(AREA, "heap growth per 100,000 calls, worst path (B)", round(max(r[2] for r in rows)),
                        HEAP_BYTES_PER_CALL * PER_100K),
        figures.at_most(AREA, "Python objects per 100,000 calls, worst path", round(max(r[3] for r in rows), 1),
                        OBJECTS_PER_CALL * PER_100K),
        figures.shown(AREA, "resident growth per 100,000 calls, worst path (B)", round(max(r[4] for r in rows))),
    ]
    assert all(results), failures
