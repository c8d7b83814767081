"""Measures torquill_python against its floor and against a pure-Python client
in one run, prints a table and writes the figures as JSON.

    python benchmarks/run_benchmarks.py [--rounds R] [--batch N] [--pin C,R] [--json PATH]

Exchanges: every contender talks to its own C++ responder on its own
pseudo-terminal; all clients share one CPU and all responders another. The
contenders take turns batch by batch, in a rotating order, so that whatever
the machine does meanwhile hits all of them alike; each figure is the median
over rounds of a batch's per-exchange figure, each ratio the median of the
ratios within a round.
"""

import argparse
import contextlib
import json
import os
import resource
import select
import statistics
import subprocess
import sys
import time
from itertools import repeat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from adapter_benchmarks import measure_interrupt, measure_opening, print_interrupt, print_opening  # noqa: E402
from pyserial_client import PyserialController  # noqa: E402
from python_surface import PythonSurface  # noqa: E402
from responder_process import BUILD_DIR, Responder  # noqa: E402
from torquill_python import Motor, Torquill  # noqa: E402

ADDRESS = 128
TIMEOUT_MS = 20
# Exchanges never wait it out; long enough that a busy machine fails no batch.
EXCHANGE_TIMEOUT_MS = 1000
RETRIES = 3
OPERATIONS = ("set_speed", "read_encoder")

# ---- exchanges ---------------------------------------------------------------


def usage():
    return resource.getrusage(resource.RUSAGE_SELF)


def python_batch(call, args, n):
    """n calls of call(*args), with one or two arguments: the median wall time
    of one call, and per call the CPU time (the process clock, exact;
    user/system from getrusage, which the kernel splits by sampling) and
    context switches."""
    clock = time.perf_counter_ns
    walls = [0] * n
    before = usage()
    cpu0 = time.process_time_ns()
    # Spelled out: unpacking *args in the loop would be timed as the call's.
    if len(args) == 2:
        first, second = args
        for i in range(n):
            start = clock()
            call(first, second)
            walls[i] = clock() - start
    else:
        (first,) = args
        for i in range(n):
            start = clock()
            call(first)
            walls[i] = clock() - start
    cpu = time.process_time_ns() - cpu0
    after = usage()
    return {"wall_ns": statistics.median(walls), "cpu_ns": cpu / n,
            "user_ns": (after.ru_utime - before.ru_utime) * 1e9 / n,
            "sys_ns": (after.ru_stime - before.ru_stime) * 1e9 / n,
            "voluntary_switches": (after.ru_nvcsw - before.ru_nvcsw) / n,
            "involuntary_switches": (after.ru_nivcsw - before.ru_nivcsw) / n}


class ModuleContender:
    name = "torquill_python"

    def __init__(self, port):
        self.controller = Torquill(port, 38400, EXCHANGE_TIMEOUT_MS, RETRIES, ADDRESS)

    def run(self, operation, n):
        if operation == "set_speed":
            return python_batch(self.controller.set_speed, (Motor.M1, 64), n)
        return python_batch(self.controller.read_encoder, (Motor.M1,), n)

    def close(self):
        del self.controller


class PyserialContender:
    name = "pyserial"

    def __init__(self, port):
        self.controller = PyserialController(port, 38400, EXCHANGE_TIMEOUT_MS, RETRIES, ADDRESS)

    def run(self, operation, n):
        if operation == "set_speed":
            return python_batch(self.controller.set_speed, (1, 64), n)
        return python_batch(self.controller.read_encoder, (1,), n)

    def close(self):
        self.controller.close()


class FloorContender:
    """The C++ floor client (floor_client.cpp), kept running and fed batches."""

    name = "floor (C++)"

    def __init__(self, port):
        self.process = subprocess.Popen([os.path.join(BUILD_DIR, "floor_client"), port, str(EXCHANGE_TIMEOUT_MS)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, operation, n):
        self.process.stdin.write(f"{operation} {n}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline().split()
        if len(line) != 6:
            raise RuntimeError(f"the floor client failed its {operation} batch")
        wall, cpu, user, system, voluntary, involuntary = map(int, line)
        return {"wall_ns": wall, "cpu_ns": cpu, "user_ns": user, "sys_ns": system,
                "voluntary_switches": voluntary / 1000, "involuntary_switches": involuntary / 1000}

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class ReferenceContender(FloorContender):
    """The reference client (reference_client.cpp): one flush, one write, one
    read loop for the whole reply, with none of the module's rules."""

    name = "reference (C++)"

    def __init__(self, port):  # pylint: disable=super-init-not-called
        self.process = subprocess.Popen([os.path.join(BUILD_DIR, "reference_client"), port],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


CONTENDERS = (ModuleContender, FloorContender, PyserialContender, ReferenceContender)


def ratio_summary(ratios):
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)}


def measure_exchanges(rounds, batch):
    with contextlib.ExitStack() as stack:
        contenders = [kind(stack.enter_context(Responder())) for kind in CONTENDERS]
        for contender in contenders:
            stack.callback(contender.close)
        for contender in contenders:  # warm-up: caches, page faults, first-call paths
            for operation in OPERATIONS:
                contender.run(operation, batch // 4)
        samples = {c.name: {op: [] for op in OPERATIONS} for c in contenders}
        for round_ in range(rounds):
            for operation in OPERATIONS:
                shift = round_ % len(contenders)
                for contender in contenders[shift:] + contenders[:shift]:
                    samples[contender.name][operation].append(contender.run(operation, batch))

    results = {}
    module, floor, pyserial, reference = (samples[kind.name] for kind in CONTENDERS)
    for operation in OPERATIONS:
        entry = {}
        for name, by_operation in samples.items():
            rows = by_operation[operation]
            cpu = sum(row["cpu_ns"] for row in rows)
            entry[name] = {
                "wall_ns": statistics.median(row["wall_ns"] for row in rows),
                "cpu_ns": statistics.median(row["cpu_ns"] for row in rows),
                "sampled_user_share": sum(row["user_ns"] for row in rows) / cpu if cpu else 0.0,
                "voluntary_switches": statistics.median(row["voluntary_switches"] for row in rows),
                "involuntary_switches": statistics.median(row["involuntary_switches"] for row in rows),
                "rounds": rows,
            }
        # Ratios within a round first, so that drift between rounds cancels.
        for key in ("wall_ns", "cpu_ns"):
            pairs = zip(module[operation], floor[operation], pyserial[operation])
            per_round = [(m[key] / f[key], m[key] / p[key], f[key] / p[key]) for m, f, p in pairs]
            entry[f"module/floor {key[:-3]}"] = ratio_summary([r[0] for r in per_round])
            entry[f"module/pyserial {key[:-3]}"] = ratio_summary([r[1] for r in per_round])
            entry[f"floor/pyserial {key[:-3]}"] = ratio_summary([r[2] for r in per_round])
            entry[f"module/reference {key[:-3]}"] = ratio_summary(
                [m[key] / r[key] for m, r in zip(module[operation], reference[operation])])
        results[operation] = entry
    return results


# ---- the Python surface without I/O ------------------------------------------
# Timed on the process's CPU clock: these calls never wait, and on a shared
# machine the wall clock would also count the time other processes ran.


def ns_per_refusal(set_speed, motor, n):
    start = time.process_time_ns()
    for _ in repeat(None, n):
        set_speed(motor, -128)
    return (time.process_time_ns() - start) / n


def ns_per_overflow(set_speed, motor, n):
    start = time.process_time_ns()
    for _ in repeat(None, n):
        try:
            set_speed(motor, 128)
        except OverflowError:
            pass
    return (time.process_time_ns() - start) / n


def ns_per_type_error(set_speed, motor, n):
    start = time.process_time_ns()
    for _ in repeat(None, n):
        try:
            set_speed(1, 10)
        except TypeError:
            pass
    return (time.process_time_ns() - start) / n


def ns_per_empty_loop(_set_speed, _motor, n):
    start = time.process_time_ns()
    for _ in repeat(None, n):
        pass
    return (time.process_time_ns() - start) / n


SURFACE_CASES = {
    "set_speed(M1, -128) -> False": ns_per_refusal,
    "set_speed(M1, 128) -> OverflowError": ns_per_overflow,
    "set_speed(1, 10) -> TypeError": ns_per_type_error,
}


def measure_surface(rounds, calls):
    with Responder("--silent") as port:
        module = Torquill(port, 38400, TIMEOUT_MS, RETRIES, ADDRESS)
        python = PythonSurface(ADDRESS)
        assert module.set_speed(Motor.M1, -128) is False and python.set_speed(Motor.M1, -128) is False
        results = {"empty loop": statistics.median(ns_per_empty_loop(None, None, calls) for _ in range(rounds))}
        for case, measure in SURFACE_CASES.items():
            module_ns, python_ns = [], []
            for _ in range(rounds):
                module_ns.append(measure(module.set_speed, Motor.M1, calls))
                python_ns.append(measure(python.set_speed, Motor.M1, calls))
            results[case] = {"torquill_python_ns": statistics.median(module_ns),
                             "pure_python_ns": statistics.median(python_ns)}
        del module
    return results


# ---- time-outs -----------------------------------------------------------------


def elapsed_ms(call, expected):
    start = time.perf_counter()
    try:
        outcome = call()
    except RuntimeError as error:
        outcome = str(error)
    elapsed = (time.perf_counter() - start) * 1000
    return elapsed, outcome == expected, outcome


def timing_case(responder_flags, call, expected, trials, bound_ms):
    # A responder of its own, and a pause after a failed trial: the rest of a
    # reply that came too late must not spill into the next trial or case,
    # and a call right after a failed one first waits out its late reply
    # (failure_cost.py measures that wait).
    with Responder(*responder_flags) as port:
        controller = Torquill(port, 38400, TIMEOUT_MS, RETRIES, ADDRESS)
        runs = []
        for _ in range(trials):
            runs.append(elapsed_ms(lambda: call(controller), expected))
            if not runs[-1][1]:
                time.sleep(8 * TIMEOUT_MS / 1000)
            elif isinstance(runs[-1][2], str):
                time.sleep(3 * TIMEOUT_MS / 1000)
        del controller
    times = [ms for ms, _, _ in runs]
    return {"bound_ms": bound_ms, "min_ms": min(times), "median_ms": statistics.median(times), "max_ms": max(times),
            "as_expected": sum(ok for _, ok, _ in runs), "trials": trials,
            "late": sum(ms > 1.1 * bound_ms + 2 for ms in times),
            "unexpected": sorted({f"{outcome!r} after {ms:.1f} ms" for ms, ok, outcome in runs if not ok})}


def measure_timeouts(trials):
    # Responders unpinned here: one held to a busy CPU wakes late from its
    # pauses. Pauses just under T, with room for that wake-up delay.
    Responder.cpus, pinned = None, Responder.cpus
    try:
        return timeout_cases(trials)
    finally:
        Responder.cpus = pinned


def timeout_cases(trials):
    pause_ms = TIMEOUT_MS * 0.8
    trickle = ("--pause-us", str(int(pause_ms * 1000)))
    waiter = select.poll()
    return {
        # How late this machine wakes a plain sleeper just now: the module cannot do better.
        "control: a bare poll() of retries x T": timing_case(
            ("--silent",), lambda _: waiter.poll(RETRIES * TIMEOUT_MS), [], trials, RETRIES * TIMEOUT_MS),
        "silent, set_speed: retries x T": timing_case(
            ("--silent",), lambda t: t.set_speed(Motor.M1, 64), f"timeout after {RETRIES}", trials,
            RETRIES * TIMEOUT_MS),
        "silent, read_encoder: T (one attempt)": timing_case(
            ("--silent",), lambda t: t.read_encoder(Motor.M1), "Operation timed out", trials, TIMEOUT_MS),
        # Every byte comes after a pause under T: nothing may time out.
        f"trickle {pause_ms:g} ms/byte, set_speed: 1 byte": timing_case(
            trickle, lambda t: t.set_speed(Motor.M1, 64), True, trials // 2, pause_ms),
        f"trickle {pause_ms:g} ms/byte, read_encoder: 7 bytes": timing_case(
            trickle, lambda t: t.read_encoder(Motor.M1), 100, trials // 2, 7 * pause_ms),
    }


# ---- memory --------------------------------------------------------------------


def measure_memory(calls):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_growth.py")
    output = subprocess.run([sys.executable, script, str(calls)], check=True, capture_output=True, text=True)
    return json.loads(output.stdout)


# ---- report --------------------------------------------------------------------


def verdict(ok):
    return "met" if ok else "MISSED"


def print_exchanges(report):
    print(f"\nExchanges: median over {report['rounds']} rounds of {report['batch']} exchanges, CPUs pinned "
          f"(client,responder) {report['pin']}; wall = median time of one call, CPU = user+system and "
          "context switches per exchange of the calling process")
    print(f"{'':16}{'contender':18}{'wall us':>9}{'CPU us':>9}{'switches vol/invol':>20}")
    for operation in OPERATIONS:
        entry = report["exchanges"][operation]
        for kind in CONTENDERS:
            row = entry[kind.name]
            switches = f"{row['voluntary_switches']:.2f} / {row['involuntary_switches']:.2f}"
            print(f"{operation:16}{kind.name:18}{row['wall_ns'] / 1000:9.2f}{row['cpu_ns'] / 1000:9.2f}"
                  f"{switches:>20}")
    print(f"\n{'ratio (median of rounds, [min-max])':44}{'set_speed':>22}{'read_encoder':>22}  target")
    targets = {"module/floor cpu": 1.15, "module/floor wall": 1.05, "module/reference cpu": 1.3,
               "module/reference wall": None, "module/pyserial cpu": 1.0, "module/pyserial wall": None,
               "floor/pyserial cpu": None}
    for key, limit in targets.items():
        cells = []
        met = True
        for operation in OPERATIONS:
            r = report["exchanges"][operation][key]
            cells.append(f"{r['median']:.3f} [{r['min']:.2f}-{r['max']:.2f}]")
            met &= limit is None or r["median"] <= limit
        target = "" if limit is None else f"<= {limit:.2f}  {verdict(met)}"
        print(f"{key:44}{cells[0]:>22}{cells[1]:>22}  {target}")


def print_surface(report):
    surface = report["surface"]
    print(f"\nNo I/O: CPU ns per call, loop included (empty loop {surface['empty loop']:.1f} ns)")
    print(f"{'call':40}{'torquill_python':>16}{'pure Python':>13}{'ratio':>8}")
    for case in SURFACE_CASES:
        row = surface[case]
        print(f"{case:40}{row['torquill_python_ns']:16.1f}{row['pure_python_ns']:13.1f}"
              f"{row['torquill_python_ns'] / row['pure_python_ns']:8.2f}")
    refusal = surface["set_speed(M1, -128) -> False"]
    module_ns, python_ns = refusal["torquill_python_ns"], refusal["pure_python_ns"]
    print(f"target: refusal < 150 ns ({verdict(module_ns < 150)}) "
          f"and faster than pure Python ({verdict(module_ns < python_ns)})")


def print_timeouts(report):
    print(f"\nTime-outs (T = {TIMEOUT_MS} ms, retries {RETRIES})")
    print(f"{'case':44}{'bound ms':>9}{'min':>8}{'median':>8}{'max':>8}{'ok':>7}")
    for case, row in report["timeouts"].items():
        print(f"{case:44}{row['bound_ms']:9.1f}{row['min_ms']:8.2f}{row['median_ms']:8.2f}{row['max_ms']:8.2f}"
              f"{row['as_expected']:>4}/{row['trials']}")
        for outcome in row["unexpected"]:
            print(f"    instead: {outcome}")
    silent = report["timeouts"]["silent, set_speed: retries x T"]
    bound = silent["bound_ms"]
    print(f"target: silent set_speed never early ({verdict(silent['min_ms'] >= bound)}), "
          f"median within [{bound:.0f}, {1.1 * bound + 2:.0f}] ms ({verdict(silent['median_ms'] <= 1.1 * bound + 2)}), "
          f"trials past it: {silent['late']}/{silent['trials']} "
          f"(bare poll: {report['timeouts']['control: a bare poll() of retries x T']['late']})")


def print_memory(report):
    print("\nMemory: resident KiB after the warm-up and after all calls")
    print(f"{'calls':40}{'count':>10}{'after warm-up':>15}{'after all':>11}{'growth':>8}")
    for case, row in report["memory"].items():
        print(f"{case:40}{row['calls']:10}{row['rss_kib_after_warm_up']:15}{row['rss_kib_after_all']:11}"
              f"{row['growth_kib']:8}")


PRINTERS = {"exchanges": print_exchanges, "surface": print_surface, "timeouts": print_timeouts,
            "memory": print_memory, "opening": print_opening, "interrupt": print_interrupt}


def print_report(report):
    print(f"\nload average before/after: {report['load_before']} / {report['load_after']}")
    for part, printer in PRINTERS.items():
        if part in report:
            printer(report)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--batch", type=int, default=1000, help="exchanges per contender per round")
    parser.add_argument("--surface-calls", type=int, default=200_000)
    parser.add_argument("--timeout-trials", type=int, default=20)
    parser.add_argument("--memory-calls", type=int, default=1_000_000)
    parser.add_argument("--interrupt-trials", type=int, default=20)
    parser.add_argument("--parts", default="exchanges,surface,timeouts,memory,opening,interrupt",
                        help="comma-separated subset")
    parser.add_argument("--json", default=os.path.join(BUILD_DIR, "results.json"))
    # Where a client and its responder run decides much of an exchange's cost
    # (a wake-up on the same CPU or across CPUs), so every contender gets the
    # same: clients on one CPU, responders on another, like a device that
    # answers from hardware of its own.
    usable = sorted(os.sched_getaffinity(0))
    parser.add_argument("--pin", default=f"{usable[0]},{usable[1]}" if len(usable) >= 2 else "none",
                        help="CLIENT_CPU,RESPONDER_CPU, or none")
    args = parser.parse_args()
    if args.pin != "none":
        client_cpu, responder_cpu = (int(cpu) for cpu in args.pin.split(","))
        os.sched_setaffinity(0, {client_cpu})  # the floor client inherits it
        Responder.cpus = {responder_cpu}

    report = {"rounds": args.rounds, "batch": args.batch, "pin": args.pin, "load_before": load_average(),
              "python": sys.version.split()[0]}
    parts = {"exchanges": lambda: measure_exchanges(args.rounds, args.batch),
             "surface": lambda: measure_surface(5, args.surface_calls),
             "timeouts": lambda: measure_timeouts(args.timeout_trials),
             "memory": lambda: measure_memory(args.memory_calls),
             "opening": lambda: measure_opening(os.environ.get("EMULATED_UART_LIBRARY")),
             "interrupt": lambda: measure_interrupt(args.interrupt_trials)}
    for part in args.parts.split(","):
        report[part] = parts[part]()
    report["load_after"] = load_average()

    print_report(report)
    os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(report, out, indent=1)
    print(f"\nfigures written to {args.json}")


if __name__ == "__main__":
    main()
