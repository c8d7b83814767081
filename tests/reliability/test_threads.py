"""Several threads on one object and on objects of their own, and calls
that re-enter their object from an argument's __index__.

A call holds the interpreter lock from start to end, except while Python
code of an argument's __index__ runs. So another call on the same object
can meet it only then, and only then may it be refused with "Already
borrowed"; calls on different objects never refuse each other."""
import gc
import random
import threading
import time

import pytest

import figures
from conftest import volume
from methods import KINDS, METHODS, MOTOR
from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator

AREA = "threads and re-entry"
THREADS = 4
ROUNDS = volume(150, 1500)
ADDRESSES = tuple(128 + i for i in range(THREADS))
T_MS = 500
observed = {"calls": 0, "wrong": 0, "refusals": 0, "unjustified": 0, "reentries": 0, "reentry misses": 0}


class SlowIndex:
    """An integer whose __index__ lets other threads run, as any Python
    code in a conversion may."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0.0005)
        return self.value


class Worker:
    """Writes values to its own controller address and reads them back, so
    that its results are known whatever the other threads do."""

    def __init__(self, controller, address, slow, in_flight, seed):
        self.controller, self.address, self.slow, self.in_flight = controller, address, slow, in_flight
        self.rng = random.Random(seed)
        self.calls = self.wrong = self.refusals = self.unjustified = 0
        self.failures = []

    def call(self, name, *args, slow=False):
        while True:
            if slow:
                self.in_flight.change(+1)
            others_in_flight = self.in_flight.count - (1 if slow else 0)
            started = self.in_flight.started
            try:
                result = getattr(self.controller, name)(*args, address=self.address)
                self.calls += 1
                return result
            except RuntimeError as error:
                if str(error) != "Already borrowed":
                    raise
                self.refusals += 1
                time.sleep(0.0002)  # let the holder finish rather than spin
                # Justified only when a call with a slow __index__ held the object
                # meanwhile: one in flight already, or one begun since.
                self.unjustified += others_in_flight == 0 and self.in_flight.started == started
            finally:
                if slow:
                    self.in_flight.change(-1)

    def check(self, got, expected, what):
        if got != expected:
            self.wrong += 1
            self.failures.append("%s at %d: %r != %r" % (what, self.address, got, expected))

    def run(self):
        try:
            for _ in range(ROUNDS):
                motor = self.rng.choice((Motor.M1, Motor.M2))
                value = self.rng.randint(-2**31, 2**31 - 1)
                slow = self.slow and self.rng.random() < 0.5
                argument = SlowIndex(value) if slow else value
                self.check(self.call("set_encoder", motor, argument, slow=slow), True, "set_encoder")
                self.check(self.call("read_encoder", motor), value, "read_encoder")
                timeout = self.rng.randint(0, 255)
                argument = SlowIndex(timeout) if slow else timeout
                self.check(self.call("set_serial_timeout", argument, slow=slow), True, "set_serial_timeout")
                self.check(self.call("read_serial_timeout"), timeout, "read_serial_timeout")
        except Exception as error:  # reported, never lost in the thread
            self.wrong += 1
            self.failures.append(repr(error))


class InFlight:
    """How many calls with a slow __index__ are under way, and how many began."""

    def __init__(self):
        self.count = self.started = 0
        self._lock = threading.Lock()

    def change(self, step):
        with self._lock:
            self.count += step
            self.started += step > 0


def run_workers(workers):
    threads = [threading.Thread(target=w.run) for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a worker hangs"
    for w in workers:
        observed["calls"] += w.calls
        observed["wrong"] += w.wrong
        observed["refusals"] += w.refusals
        observed["unjustified"] += w.unjustified
    return [f for w in workers for f in w.failures]


@pytest.fixture(scope="module")
def line():
    with Simulator(addresses=ADDRESSES) as sim:
        yield sim


@pytest.mark.parametrize("slow", [False, True], ids=["plain integers", "slow __index__"])
def test_threads_sharing_one_object(line, slow):
    controller = Torquill(line.port, 38400, T_MS, 3, 128)
    in_flight = InFlight()
    workers = [Worker(controller, a, slow, in_flight, seed=a) for a in ADDRESSES]
    failures = run_workers(workers)
    assert failures == []
    refusals = sum(w.refusals for w in workers)
    assert sum(w.unjustified for w in workers) == 0
    if not slow:
        assert refusals == 0  # nothing lets another thread in while a call holds the object


def test_threads_each_with_an_object_of_their_own():
    simulators = [Simulator() for _ in range(THREADS)]
    try:
        workers = [Worker(Torquill(s.port, 38400, T_MS, 3, 128), 128, True, InFlight(), seed=i)
                   for i, s in enumerate(simulators)]
        failures = run_workers(workers)
        assert failures == []
        assert sum(w.refusals for w in workers) == 0
    finally:
        for s in simulators:
            s.close()


INTEGER_PARAMETERS = [(m, position, name) for m in METHODS
                      for position, (name, kind) in enumerate(m.parameters + [("address", "u8")]) if kind != MOTOR]


@pytest.mark.parametrize("method, position, name", INTEGER_PARAMETERS,
                         ids=["%s-%s" % (m.name, n) for m, _, n in INTEGER_PARAMETERS])
def test_an_index_that_calls_back_into_its_object_is_refused(line, method, position, name):
    line.use_model(addresses=ADDRESSES)
    controller = Torquill(line.port, 38400, T_MS, 3, 128)
    seen = []

    class CallingBack:
        def __index__(self):
            for target in (controller.read_serial_timeout, controller.reset_encoders):
                try:
                    target()
                    seen.append("allowed")
                except RuntimeError as error:
                    seen.append(str(error))
            return 128 if name == "address" else 1

    args = []
    for index, (parameter, kind) in enumerate(method.parameters + [("address", "u8")]):
        plain = Motor.M1 if kind == MOTOR else 128 if parameter == "address" else 1
        args.append(CallingBack() if index == position else plain)
    try:
        result = getattr(controller, method.name)(*args)
        observed["reentries"] += 1
        observed["reentry misses"] += seen != ["Already borrowed"] * 2
        assert seen == ["Already borrowed"] * 2
        assert result is True or isinstance(result, int)
        assert isinstance(controller.read_serial_timeout(), int)  # given back afterwards
    finally:
        del CallingBack, controller
        gc.collect()  # the class above keeps the object in a cycle; the port must be free for the next case


def test_figures_of_threads():
    if observed["calls"] == 0:
        pytest.skip("run together with the tests above")
    results = [
        figures.at_least(AREA, "calls completed by threads", observed["calls"], THREADS * ROUNDS * 4 * 3),
        figures.exactly(AREA, "wrong results", observed["wrong"], 0),
        figures.shown(AREA, "refusals while an __index__ ran", observed["refusals"]),
        figures.exactly(AREA, "refusals at any other time", observed["unjustified"], 0),
        figures.exactly(AREA, "re-entries not refused", observed["reentry misses"], 0),
    ]
    assert all(results)
