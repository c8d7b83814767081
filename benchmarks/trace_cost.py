"""What the exchange trace costs: torquill_python against the C++ responder
with TORQUILL_TRACE unset (off: the library tests one pointer per attempt)
and set to a file (on: a line formatted, written and flushed per attempt).
The two take turns batch by batch; each figure is the median over rounds of
a batch's per-exchange figure. Placed as run_benchmarks.py places its
contenders: this process on one CPU, the responder on another.

    python benchmarks/trace_cost.py [--rounds R] [--batch N]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import Responder  # noqa: E402
from torquill_python import Motor, Torquill  # noqa: E402

VARIABLE = "TORQUILL_TRACE"


def open_controller(port, trace):
    if trace is None:
        os.environ.pop(VARIABLE, None)
    else:
        os.environ[VARIABLE] = trace
    try:
        return Torquill(port, 38400, 1000, 3, 128)
    finally:
        os.environ.pop(VARIABLE, None)


def batch(call, args, n):
    """Per call: the median wall time and the mean CPU time, in ns."""
    clock = time.perf_counter_ns
    walls = [0] * n
    cpu0 = time.process_time_ns()
    for i in range(n):
        start = clock()
        call(*args)
        walls[i] = clock() - start
    return statistics.median(walls), (time.process_time_ns() - cpu0) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--batch", type=int, default=1000)
    args = parser.parse_args()
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) >= 2:
        os.sched_setaffinity(0, {usable[0]})
        Responder.cpus = {usable[1]}

    with tempfile.TemporaryDirectory() as folder, Responder() as off_port, Responder() as on_port:
        trace = os.path.join(folder, "trace.log")
        contenders = {"off": open_controller(off_port, None), "on (file)": open_controller(on_port, trace)}
        calls = {"set_speed": lambda c: (c.set_speed, (Motor.M1, 64)),
                 "read_encoder": lambda c: (c.read_encoder, (Motor.M1,))}
        figures = {(name, op): {"wall": [], "cpu": []} for name in contenders for op in calls}
        for round_ in range(args.rounds):
            order = list(contenders.items())
            if round_ % 2:
                order.reverse()
            for op, pick in calls.items():
                for name, controller in order:
                    wall, cpu = batch(*pick(controller), args.batch)
                    figures[(name, op)]["wall"].append(wall)
                    figures[(name, op)]["cpu"].append(cpu)
        lines = sum(1 for _ in open(trace))
        size = os.path.getsize(trace)
        contenders.clear()  # the ports close while their responders still run

    print(f"\nTrace cost: ns per exchange, median of {args.rounds} rounds of {args.batch} "
          f"(load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    print(f"{'exchange':14}{'':6}{'off':>10}{'on (file)':>12}{'added':>10}")
    for op in calls:
        for key in ("wall", "cpu"):
            off = statistics.median(figures[("off", op)][key])
            on = statistics.median(figures[("on (file)", op)][key])
            print(f"{op:14}{key:6}{off:10.0f}{on:12.0f}{on - off:10.0f}")
    print(f"the trace held {lines} lines, {size / max(lines, 1):.0f} bytes each")


if __name__ == "__main__":
    main()
