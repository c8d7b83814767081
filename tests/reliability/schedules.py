"""Seeded random schedules of calls against simulated controllers sharing one
line, one of them dead, with faults on the replies, two threads on one
object, forks whose child calls, and Ctrl-C at random instants.

Each schedule is drawn from its seed alone; the calls' outcomes and times
are then judged by the oracle (oracle.py) against what the simulator
recorded at the far end. Replay one schedule, or run a range:

    .venv/bin/python tests/reliability/schedules.py --seed 1234
    .venv/bin/python tests/reliability/schedules.py --first 0 --count 500

With --client PROGRAM the schedules run through the C++ Controller instead
(schedule_client.cpp, built by `make reliability-quick` with AddressSanitizer
and LeakSanitizer): two threads on one Controller and cancels at random
instants take the place of Ctrl-C and forks.

The last line printed is a JSON summary; the exit status is 1 when any
schedule broke a rule.
"""
import argparse
import gc
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "simulator"))

import oracle  # noqa: E402
from methods import KINDS, METHODS, MOTOR  # noqa: E402
from torquill_python import Motor, Torquill  # noqa: E402
from torquill_sim.client import Simulator  # noqa: E402

LIVE = (128, 129)
DEAD = 130  # on the line, never answering
BAUD = 38400
T_MS = 20
CALLS = (6, 14)
REPLAY = ".venv/bin/python tests/reliability/schedules.py --seed %d"


# -- drawing a schedule ---------------------------------------------------------


def draw_arguments(method, rng):
    args = {}
    for name, kind in method.parameters:
        if kind == MOTOR:
            args[name] = rng.choice((1, 2))
        else:
            low, high = KINDS[kind]
            args[name] = rng.choice((low, high, 0, rng.randint(low, high), rng.randint(max(low, -300), min(high, 300))))
    return args


def draw_fault(method, rng):
    """The fault on one reply (None: answered as it is)."""
    if rng.random() < 0.01:
        kind = "beyond"
    elif rng.random() < 0.55:
        return None
    else:
        kind = rng.choice(("drop", "corrupt", "corrupt", "short", "late", "late", "wrong_ack", "duplicate",
                           "stray", "noise"))
    reply_size = sum(method.reply_sizes) + 2 if method.is_read else 1
    if kind == "corrupt":
        return {"kind": kind, "mask": rng.randrange(1, 256), "position": rng.randrange(reply_size)}
    if kind == "short":
        return {"kind": kind, "count": rng.randrange(reply_size)}
    if kind == "late":  # begins inside the bound: 1.2 to 1.9 time-outs after its request
        return {"kind": kind, "delay": rng.uniform(1.2, 1.9) * T_MS / 1000}
    if kind == "beyond":  # outside the bound: a late reply or a copy long after the first
        if rng.random() < 0.5:
            return {"kind": "late", "delay": rng.uniform(2.5, 4.0) * T_MS / 1000}
        return {"kind": "duplicate", "delay": rng.uniform(0.3, 1.5) * T_MS / 1000}
    if kind == "wrong_ack":
        return {"kind": kind, "byte": rng.randrange(255)}
    if kind == "stray":
        return {"kind": kind, "data": bytes(rng.randrange(256) for _ in range(rng.randint(1, 3))).hex()}
    return {"kind": kind}


def cancel_instant(method, address, args, retries, rng):
    """When a cancel comes, in seconds after the call began, or as
    ("after attempt", K) right as attempt K ends, where the next is about to
    go out; some near where attempts end by the clock."""
    if rng.random() < 0.4:
        return ("after attempt", rng.randint(1, max(1, retries - 1)) if not method.is_read else 1)
    if rng.random() < 0.3:
        request = len(method.request(address, arguments({"args": args}))) if not method.is_read else 2
        attempt = T_MS / 1000 + request * 10 / BAUD
        return max(0.0, rng.randrange(1, retries + 1) * attempt + rng.uniform(-0.0003, 0.0005))
    return rng.uniform(0, (retries + 1) * T_MS / 1000)


def draw(seed, client=False):
    """The schedule of ``seed``: a plain dict, the same on every run.
    ``client``: one for the C++ client (threads and cancels)."""
    rng = random.Random(seed)
    shapes = ("plain", "threads", "cancel", "threads+cancel") if client else \
        ("plain", "plain", "threads", "ctrl-c", "fork", "ctrl-c+fork")
    shape = rng.choice(shapes)
    retries = rng.randint(1, 3)
    threads = 2 if shape == "threads" else 1
    calls = []
    for index in range(rng.randint(*CALLS)):
        thread = index % threads
        method = rng.choice(METHODS)
        # Each thread has its live controller, so that its exchanges are its own.
        address = DEAD if rng.random() < 0.15 and thread == 0 else LIVE[thread] if threads == 2 else rng.choice(LIVE)
        call = {"thread": thread, "method": method.name, "args": draw_arguments(method, rng), "address": address,
                "faults": [draw_fault(method, rng) for _ in range(1 if method.is_read else retries)]}
        if "cancel" in shape and rng.random() < 0.4:
            call["cancel_after"] = cancel_instant(method, address, call["args"], retries, rng)
        if "ctrl-c" in shape and rng.random() < 0.3:
            call["sigint_after"] = rng.uniform(0, (retries + 1) * T_MS / 1000)
        if "fork" in shape and rng.random() < 0.25:
            call["fork"] = rng.choice(("before", "during"))
            call["fork_after"] = rng.uniform(0, 1.5 * T_MS / 1000)
        calls.append(call)
    return {"seed": seed, "shape": shape, "retries": retries, "timeout_ms": T_MS, "baud": BAUD, "calls": calls,
            "client": client}


# -- Ctrl-C from outside ------------------------------------------------------------------

KILLER = r"""
import os, signal, sys, time
for line in sys.stdin:
    pid, at = map(int, line.split())
    while time.monotonic_ns() < at:
        time.sleep(max(0, (at - time.monotonic_ns()) / 1e9 - 0.0002) or 0)
    os.kill(pid, signal.SIGINT)
    print(time.monotonic_ns(), flush=True)
"""


class Killer:
    """A process of its own that sends this one SIGINT at a given instant, as
    a Ctrl-C at the terminal would come: from outside, whatever holds the
    interpreter lock."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", KILLER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        self.pending = b""
        self.sent = []

    def arm(self, after):
        self.process.stdin.write(b"%d %d\n" % (os.getpid(), time.monotonic_ns() + int(after * 1e9)))

    def report(self):
        """Waits for the instant the signal went and adds it to ``sent``.
        SIGINT is blocked while the report is read, so that a Ctrl-C raised
        meanwhile cannot lose it (it is raised at the unblocking); the block
        is taken inside the guard, so that a Ctrl-C raised just as it is
        taken cannot leave SIGINT blocked."""
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
            while b"\n" not in self.pending:
                self.pending += os.read(self.process.stdout.fileno(), 64)
            line, _, self.pending = self.pending.partition(b"\n")
            self.sent.append(int(line) / 1e9)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])

    def close(self):
        self.process.stdin.close()
        self.process.wait()


# -- running one --------------------------------------------------------------------------


def arguments(call):
    return {k: (Motor.M1 if v == 1 else Motor.M2) if k == "motor" else v for k, v in call["args"].items()}


def attempt(controller, call, record):
    """Makes the call, filling in ``record``: outcome, start and end on the
    monotonic clock (a Ctrl-C leaves the end and outcome to the caller)."""
    record["start"] = time.monotonic()
    try:
        value = getattr(controller, call["method"])(**arguments(call), address=call["address"])
        record.update(outcome="value", value=value)
    except RuntimeError as error:
        record.update(outcome="error", error=str(error))
    record["end"] = time.monotonic()


def child_call(controller, call, report):
    """In a forked child: one call on the inherited object, its outcome to
    ``report``, and out at once."""
    try:
        started = time.monotonic()
        try:
            attempt_record = {}
            attempt(controller, call, attempt_record)
            outcome = attempt_record.get("error") or "returned %r" % attempt_record.get("value")
        except BaseException as error:  # anything at all is the child's outcome
            outcome = "%s: %s" % (type(error).__name__, error)
        os.write(report, (json.dumps({"outcome": outcome, "took": time.monotonic() - started}) + "\n").encode())
    finally:
        os._exit(0)


class Forks:
    def __init__(self):
        self.read, self.write = os.pipe()
        self.children = []

    def fork(self, controller, call, during):
        pid = os.fork()
        if pid == 0:
            child_call(controller, call, self.write)
        self.children.append((pid, during, time.monotonic()))

    def collect(self):
        """Each child's outcome: (during a call?, outcome, seconds to exit)."""
        results = []
        os.close(self.write)
        reports = b""
        for pid, during, forked in self.children:
            deadline = forked + 5
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done or time.monotonic() > deadline:
                    break
                time.sleep(0.001)
            if not done:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            results.append({"during": during, "exited": bool(done), "status": status})
        while True:
            chunk = os.read(self.read, 65536)
            if not chunk:
                break
            reports += chunk
        os.close(self.read)
        for result, line in zip(results, reports.splitlines()):
            result.update(json.loads(line))
        return results


def run_calls(sim, controller, calls, killer, forks, records, interrupts):
    """``sim`` given: each call's faults are queued just before it and
    cleared after it (one thread); None: queued beforehand for all."""
    for call in calls:
        record = {"call": call}
        if sim is not None:
            sim.inject(*call["faults"])
        if call.get("fork") == "before":
            forks.fork(controller, call, False)
        elif call.get("fork") == "during":
            # The handler runs while the call waits on the line (the module
            # checks for signals there) and forks mid-call.
            signal.signal(signal.SIGALRM, lambda *_: forks.fork(controller, call, True))
            signal.setitimer(signal.ITIMER_REAL, call["fork_after"] or 1e-4)
        caught = None
        reports = len(killer.sent) + 1
        record["start"] = time.monotonic()  # in case the Ctrl-C comes before the call
        try:
            if "sigint_after" in call:
                killer.arm(call["sigint_after"])
            attempt(controller, call, record)
            if "sigint_after" in call:
                killer.report()
                while time.monotonic() < killer.sent[-1] + 1.0:
                    time.sleep(0.001)  # a Ctrl-C not yet raised comes here
        except KeyboardInterrupt:
            if "sigint_after" not in call:  # a Ctrl-C at the runner's terminal: stop
                raise
            caught = time.monotonic()
        if call.get("fork") == "during":
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
        if "sigint_after" in call:
            if len(killer.sent) < reports:
                try:
                    killer.report()
                except KeyboardInterrupt:  # it came while the report was awaited
                    caught = time.monotonic()
            sigint = killer.sent[-1]
            interrupts.append({"sent": sigint, "raised": caught})
            record["sigint"] = sigint
        if "outcome" not in record:  # the Ctrl-C ended the call
            record.update(outcome="interrupted", end=caught)
        elif "end" not in record:  # it came as the call returned
            record["end"] = caught
        if sim is not None:
            sim.clear_faults()
        records.append(record)


def run_schedule(schedule, sim, killer):
    prepare(schedule, sim)
    controller = Torquill(sim.port, schedule["baud"], schedule["timeout_ms"], schedule["retries"], LIVE[0])
    records, interrupts = [], []
    forks = Forks()
    threads = max(call["thread"] for call in schedule["calls"]) + 1
    try:
        if threads == 1:
            run_calls(sim, controller, schedule["calls"], killer, forks, records, interrupts)
        else:
            # Two threads: the faults go to the exchanges in the order the
            # simulator answers them; the oracle judges each call by the
            # faults its own exchanges really got.
            sim.inject(*[fault for call in schedule["calls"] for fault in call["faults"]])
            per_thread = [[c for c in schedule["calls"] if c["thread"] == t] for t in range(threads)]
            outputs = [[] for _ in range(threads)]
            workers = [threading.Thread(target=run_calls,
                                        args=(None, controller, per_thread[t], killer, forks, outputs[t], []))
                       for t in range(1, threads)]
            for worker in workers:
                worker.start()
            run_calls(None, controller, per_thread[0], killer, forks, outputs[0], interrupts)
            for worker in workers:
                worker.join()
            records = [r for output in outputs for r in output]
    finally:
        sim.clear_faults()
    children = forks.collect()
    settle(schedule, records)
    record = {"exchanges": sim.exchanges(), "ignored": sim.ignored()}
    del controller
    return records, interrupts, children, record


def prepare(schedule, sim):
    sim.use_model(addresses=LIVE, frozen=False, time_scale=1.0, seed=schedule["seed"])
    for address in LIVE:  # moving motors, so that every encoder read differs
        for motor in (1, 2):
            sim.set_state(motor=motor, address=address, speed=1000 + 10 * address + motor)
    sim.clear()
    sim.clear_faults()


def settle(schedule, records):
    """Waits for the last late replies to land (the latest begins four
    time-outs after its request)."""
    last = max((r["end"] for r in records if r.get("end")), default=time.monotonic())
    time.sleep(max(0.0, last + 4.5 * schedule["timeout_ms"] / 1000 - time.monotonic()))


def run_client_schedule(schedule, sim, client):
    """The schedule through the C++ client; its crash or sanitizer report
    becomes a record of its own."""
    prepare(schedule, sim)
    sim.inject(*[fault for call in schedule["calls"] for fault in call["faults"]])
    lines = ["%s %d %d %d" % (sim.port, schedule["baud"], schedule["timeout_ms"], schedule["retries"])]
    for call in schedule["calls"]:
        method = next(m for m in METHODS if m.name == call["method"])
        values = [call["args"][name] for name, _ in method.parameters]
        cancel = call.get("cancel_after", -1e-6)
        cancel = -1 - cancel[1] if isinstance(cancel, (list, tuple)) else int(cancel * 1e6)
        lines.append(" ".join(map(str, [call["thread"], call["method"], call["address"], cancel, *values])))
    try:
        finished = subprocess.run([client], input="\n".join(lines) + "\n", capture_output=True, text=True,
                                  timeout=120)
        status, output, errors = finished.returncode, finished.stdout, finished.stderr
    except subprocess.TimeoutExpired as expired:
        status, output, errors = "hung", expired.stdout or "", "the client did not end within 120 s"
    records = []
    for line in output.splitlines():
        record = json.loads(line)
        record["call"] = schedule["calls"][record["index"]]
        if record["cancel"] < 0:
            del record["cancel"]
        records.append(record)
    settle(schedule, records)
    sim.clear_faults()
    crash = None if status == 0 and len(records) == len(schedule["calls"]) else \
        "the client ended with status %s after %d of %d calls: %s" % (
            status, len(records), len(schedule["calls"]), errors.strip()[-2000:])
    return records, crash, {"exchanges": sim.exchanges(), "ignored": sim.ignored()}


def resources():
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return len(os.listdir("/proc/self/fd")), rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, help="replay this one schedule, with its details")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--seeds", help="a list of seeds, comma-separated")
    parser.add_argument("--client", help="the C++ client program: the schedules run through it")
    args = parser.parse_args()
    if args.seed is not None:
        seeds = [args.seed]
    elif args.seeds:
        seeds = [int(seed) for seed in args.seeds.split(",")]
    else:
        seeds = range(args.first, args.first + args.count)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a second thread alive
    totals = oracle.Totals()
    killer = Killer()
    with Simulator(addresses=LIVE) as sim:
        baseline = None
        for number, seed in enumerate(seeds):
            schedule = draw(seed, client=bool(args.client))
            if args.client:
                records, crash, record = run_client_schedule(schedule, sim, os.path.abspath(args.client))
                verdict = oracle.judge(schedule, records, [], [], record)
                if crash:
                    verdict.violations.append(crash)
            else:
                records, interrupts, children, record = run_schedule(schedule, sim, killer)
                verdict = oracle.judge(schedule, records, interrupts, children, record)
            totals.add(seed, schedule["shape"], verdict)
            if verdict.violations:
                replay = REPLAY % seed + (" --client " + args.client if args.client else "")
                print("seed %d (%s): %d broken rule(s); replay: %s" % (
                    seed, schedule["shape"], len(verdict.violations), replay), flush=True)
                for violation in verdict.violations[:10]:
                    print("   ", violation, flush=True)
            if args.seed is not None:
                for line in verdict.details:
                    print("   ", line)
            if number == min(20, len(seeds) - 1):
                baseline = resources()
    killer.close()
    fds, rss = resources()
    if baseline is not None:
        totals.growth = {"fds": fds - baseline[0], "rss": rss - baseline[1]}
    print(json.dumps(totals.summary()))
    return 1 if totals.violations else 0


if __name__ == "__main__":
    sys.exit(main())
