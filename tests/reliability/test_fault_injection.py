"""Thousands of calls of all sixteen methods against the simulated
controller, with line faults mixed in. Each call must give what the model
answered or the error that the fault calls for, within its time bound, and
the object must stay usable throughout.

The verdict for each call is worked out afterwards from what the simulator
recorded: the request it parsed, the fault it applied and the bytes it
actually sent back."""
import random
import time

import figures
from conftest import volume
from methods import METHODS, SPEED_METHODS, EncoderTracker, KINDS, MOTOR
from torquill_python import Motor, Torquill
from torquill_sim.protocol import crc16

AREA = "fault injection"
T_MS = 50  # the port's time-out; the simulator answers in well under 1 ms
LATE_S = 0.1  # a late reply comes this long after the request, well past T
MARGIN_S = 0.5  # a generous allowance on top of retries x T for a slow machine
FAULT_KINDS = ("drop", "wrong_ack", "corrupt", "short", "late", "stray", "noise")
TIMED_OUT = "Operation timed out"
CRC_MISMATCH = "crc mismatch during reading"


def random_arguments(method, rng):
    args = {}
    for name, kind in method.parameters:
        if kind == MOTOR:
            args[name] = rng.choice((Motor.M1, Motor.M2))
        else:
            low, high = KINDS[kind]
            args[name] = rng.choice((low, high, 0, -1 if low < 0 else 1, rng.randint(low, high),
                                     rng.randint(max(low, -300), min(high, 300))))
    return args


def random_fault(rng):
    kind = rng.choice(FAULT_KINDS)
    if kind == "wrong_ack":
        return {"kind": kind, "byte": rng.randrange(255)}
    if kind == "corrupt":
        return {"kind": kind, "mask": rng.randrange(1, 256)}
    if kind == "late":
        return {"kind": kind, "delay": LATE_S}
    if kind == "short":
        return {"kind": kind, "count": rng.randrange(0, 4)}
    if kind == "stray":
        return {"kind": kind, "data": bytes(rng.randrange(256) for _ in range(rng.randint(1, 4))).hex()}
    return {"kind": kind}


class Call:
    def __init__(self, method, args, address, retries):
        self.method, self.args, self.address, self.retries = method, args, address, retries
        self.outcome = None  # ("value", v) or ("error", type name, text)
        self.started = self.ended = 0.0

    def run(self, controller):
        keywords = {} if self.address == "omitted" else {"address": self.address}
        self.started = time.monotonic()
        try:
            value = getattr(controller, self.method.name)(**self.args, **keywords)
            self.outcome = ("value", value)
        except Exception as error:  # every outcome is judged afterwards
            self.outcome = ("error", type(error).__name__, str(error))
        self.ended = time.monotonic()

    @property
    def resolved_address(self):
        return 128 if self.address in (None, "omitted") else self.address

    def bound(self):
        attempts = 1 if self.method.is_read else self.retries
        return attempts * T_MS / 1000 + MARGIN_S


def read_verdict(call, exchange, encoders):
    """The outcome a correct host gives for the bytes the read got back."""
    sizes = call.method.reply_sizes
    fault = exchange["fault"] or {}
    delivered = bytes.fromhex(exchange["sent"])
    need = sum(sizes) + 2
    if fault.get("kind") == "late" or len(delivered) < need:
        return {("error", "RuntimeError", TIMED_OUT)}
    values, crc = delivered[:sum(sizes)], delivered[sum(sizes):need]
    header = bytes.fromhex(exchange["request"])
    if crc16(header + values) != int.from_bytes(crc, "big"):
        return {("error", "RuntimeError", CRC_MISMATCH)}
    words, offset = [], 0
    for size in sizes:
        words.append(int.from_bytes(values[offset:offset + size], "big"))
        offset += size
    if call.method.name == "read_encoder":
        return {("value", encoders.read(call.resolved_address, call.args["motor"], words))}
    return {("value", call.method.result(call.args, words))}


def write_verdicts(call, exchanges):
    """The outcomes a correct host may give for the acknowledgements it got.
    A late acknowledgement can land in a later attempt's wait, so a call
    with one may end either way."""
    exhausted = ("error", "RuntimeError", "timeout after %d" % call.retries)
    late = False
    for index, exchange in enumerate(exchanges):
        delivered = bytes.fromhex(exchange["sent"])
        if (exchange["fault"] or {}).get("kind") == "late":
            late = True
        elif delivered[:1] == b"\xff":
            return {("value", True)} if index == len(exchanges) - 1 else set()
    if late:
        return {("value", True), exhausted}
    return {exhausted} if len(exchanges) == call.retries else set()


class Tally:
    def __init__(self):
        self.calls = self.raised = self.faults = self.wrong_values = self.wrong_errors = 0
        self.over_bound = self.wrong_packets = self.misparsed = 0
        self.kinds = {}
        self.problems = []

    def problem(self, what, call, detail):
        self.problems.append("%s: %s(%r, address=%r): %s" % (what, call.method.name, call.args, call.address, detail))


def judge(call, exchanges, encoders, tally):
    tally.calls += 1
    tally.raised += call.outcome[0] == "error"
    for exchange in exchanges:
        if exchange["fault"]:
            tally.faults += 1
            kind = exchange["fault"]["kind"]
            tally.kinds[kind] = tally.kinds.get(kind, 0) + 1
        parsed, sent = bytes.fromhex(exchange["request"]), call.method.request(call.resolved_address, call.args)
        if parsed != sent:
            # The simulator frames a write by the first length whose CRC
            # checks out; once in 65536 a shorter prefix does. The line
            # check of the batch then shows what the host really sent.
            if sent.startswith(parsed) and crc16(parsed) == 0:
                tally.misparsed += 1
            else:
                tally.wrong_packets += 1
                tally.problem("wrong packet", call, exchange["request"])
    if call.ended - call.started > call.bound():
        tally.over_bound += 1
        tally.problem("over bound", call, "%.3f s" % (call.ended - call.started))
    if call.method.name in SPEED_METHODS and call.args["speed"] == -128:
        allowed = {("value", False)} if not exchanges else set()
    elif call.method.is_read:
        allowed = read_verdict(call, exchanges[0], encoders) if len(exchanges) == 1 else set()
    else:
        allowed = write_verdicts(call, exchanges)
    if call.outcome not in allowed:
        if call.outcome[0] == "value":
            tally.wrong_values += 1
        else:
            tally.wrong_errors += 1
        tally.problem("wrong outcome", call, "%r, expected one of %r after %r" % (
            call.outcome, allowed, [(e["fault"], e["sent"]) for e in exchanges]))


def run_batch(sim, controller, retries, rng, count, tally, encoders):
    calls = []
    for _ in range(count):
        if rng.random() < 0.05:  # line noise between exchanges, left for the next call to discard
            sim.send(bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))))
            tally.faults += 1
            tally.kinds["noise between exchanges"] = tally.kinds.get("noise between exchanges", 0) + 1
            time.sleep(0.02)  # let the bytes cross the pseudo-terminal first
        if rng.random() < 0.03:  # a wrap for the next encoder read to report
            sim.set_state(motor=rng.choice((1, 2)), address=rng.choice((128, 129)),
                          **{rng.choice(("wrapped_up", "wrapped_down")): True})
        method = rng.choice(METHODS)
        call = Call(method, random_arguments(method, rng), rng.choice(("omitted", None, 128, 129)), retries)
        plan = []
        if rng.random() < 0.3:
            fault = random_fault(rng)
            persistent = not method.is_read and rng.random() < 0.3
            plan = [fault] * (retries if persistent else 1)
            sim.inject(*plan)
        call.run(controller)
        if plan:
            sim.clear_faults()  # none may be left for the next call
            if plan[0]["kind"] == "late":
                # Let the late reply land, so that the next call must discard it.
                time.sleep(max(0.0, call.started + len(plan) * T_MS / 1000 + LATE_S + 0.03 - time.monotonic()))
        calls.append(call)
    exchanges = sim.exchanges()
    line = sim.received()
    sim.clear()
    expected_line = b""
    # An exchange belongs to the call that sent its request; a call that took
    # an earlier attempt's late acknowledgement may end before the simulator
    # has even read its last attempt, so each call's share runs to the next call.
    for call, following in zip(calls, calls[1:] + [None]):
        until = following.started if following else float("inf")
        mine = [e for e in exchanges if call.started <= e["time"] < until]
        judge(call, mine, encoders, tally)
        expected_line += call.method.request(call.resolved_address, call.args) * len(mine)
    if line != expected_line:
        tally.wrong_packets += 1
        at = next(i for i in range(min(len(line), len(expected_line)) + 1) if line[i:i + 1] != expected_line[i:i + 1])
        tally.problems.append("the line differs from the requests at byte %d: %s / %s (simulator: %r)" % (
            at, line[max(0, at - 30):at + 30].hex(" "), expected_line[max(0, at - 30):at + 30].hex(" "),
            sim.ignored()))


def every_method_still_answers(controller):
    refused = 0
    for method in METHODS:
        args = random_arguments(method, random.Random(method.name))
        if "speed" in args:
            args["speed"] = 5
        try:
            getattr(controller, method.name)(**args)
        except Exception:  # any refusal counts
            refused += 1
    return refused


def test_calls_with_faults_give_the_models_values_or_the_faults_errors(sim):
    rng = random.Random(20240611)
    tally = Tally()
    total = volume(1000, 12000)
    started = time.monotonic()
    refused = 0
    while tally.calls < total:
        retries = rng.randint(1, 4)
        controller = Torquill(sim.port, 38400, T_MS, retries, 128)
        encoders = EncoderTracker()
        for _ in range(5):
            run_batch(sim, controller, retries, rng, 100, tally, encoders)
        refused += every_method_still_answers(controller)
        sim.clear()
        del controller
    elapsed = time.monotonic() - started
    print("\n%d calls in %.1f s, %d raised; faults by kind: %s" % (
        tally.calls, elapsed, tally.raised, tally.kinds))
    for problem in tally.problems[:20]:
        print(problem)
    results = [
        figures.at_least(AREA, "calls", tally.calls, total),
        figures.at_least(AREA, "faults injected", tally.faults, total // 10),
        figures.exactly(AREA, "wrong values returned", tally.wrong_values, 0),
        figures.exactly(AREA, "wrong errors raised", tally.wrong_errors, 0),
        figures.exactly(AREA, "requests not as sent", tally.wrong_packets, 0),
        figures.shown(AREA, "requests the simulator misframed", tally.misparsed),
        figures.exactly(AREA, "calls over their bound", tally.over_bound, 0),
        figures.exactly(AREA, "calls refused afterwards", refused, 0),
    ]
    assert all(results), tally.problems[:20]
