"""What a torquill command costs per exchange with no --trace: `torquill
monitor` in a process of its own against the C++ responder, its CPU time
(user and system, its threads included) over a long run less that of a
short one, per exchange. The command learns the link's counters as it runs,
so this is the price of those counters beside the exchange itself.

    python benchmarks/command_cost.py [--python OTHER_PYTHON ...] [--rounds R]

Each --python is another installation (a build of another commit in its own
venv) measured the same way, side by side.
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import Responder  # noqa: E402

READS_PER_SAMPLE = 12  # six quantities of two channels
SHORT, LONG = 50, 1050


def child_cpu_ns(python, port, samples):
    before = os.times()
    subprocess.run([python, "-m", "torquill_cli", "monitor", port, "--count", str(samples), "--interval", "1e-6"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={k: v for k, v in os.environ.items() if k != "TORQUILL_TRACE"})
    after = os.times()
    return ((after.children_user - before.children_user) + (after.children_system - before.children_system)) * 1e9


def per_exchange_ns(python, port):
    long_run = child_cpu_ns(python, port, LONG)
    short_run = child_cpu_ns(python, port, SHORT)
    return (long_run - short_run) / ((LONG - SHORT) * READS_PER_SAMPLE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", default=[], help="another installation's python")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    pythons = [sys.executable] + args.python
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) >= 2:
        Responder.cpus = {usable[1]}
    figures = {python: [] for python in pythons}
    with Responder() as port:
        for round_ in range(args.rounds):
            for python in (pythons if round_ % 2 == 0 else reversed(pythons)):
                figures[python].append(per_exchange_ns(python, port))
    print(f"\ntorquill monitor, no --trace: CPU µs per exchange, median of {args.rounds} rounds "
          f"({LONG} less {SHORT} samples; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    for python in pythons:
        name = "this build" if python == sys.executable else python
        print(f"  {statistics.median(figures[python]) / 1000:6.1f}  {name}")


if __name__ == "__main__":
    main()
