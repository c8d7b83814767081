"""What a refused call costs from Python: set_speed, drive and turn with the
speed -128, which answer False and send nothing. Each build (this venv's
module and every --python, another commit's installation in its own venv)
runs in a process of its own pinned to one CPU, the builds taking turns
round by round so that drift between rounds falls on all of them; each row
is the median over rounds of the CPU time per call.

    python benchmarks/refusal_cost.py [--python OTHER_PYTHON ...] [--rounds R] [--calls N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import Responder  # noqa: E402

CALLS = {
    "set_speed(M1, -128)": "controller.set_speed(Motor.M1, -128)",
    "drive(-128)": "controller.drive(-128)",
    "turn(-128)": "controller.turn(-128)",
}

# Runs in the measured build's interpreter: the CPU time per call of each
# refusal, less that of the same loop calling nothing.
CHILD = r"""
import json, os, sys, time
from itertools import repeat
os.sched_setaffinity(0, {int(sys.argv[3])})
from torquill_python import Motor, Torquill
controller = Torquill(sys.argv[1], 38400, 100, 3, 128)
n = int(sys.argv[2])
calls = json.loads(sys.argv[4])

def timed(body):
    code = compile("def run(controller, Motor, n):\n    for _ in repeat(None, n):\n        " + body, "loop", "exec")
    scope = {"repeat": repeat}
    exec(code, scope)
    run = scope["run"]
    run(controller, Motor, 1000)
    start = time.process_time_ns()
    run(controller, Motor, n)
    return (time.process_time_ns() - start) / n

empty = timed("pass")
out = {}
for name, body in calls.items():
    result = eval(body)
    if result is not False:
        raise SystemExit(f"{name} gave {result!r}, not False")
    out[name] = timed(body) - empty
print(json.dumps(out))
"""


def measure(python, port, calls, cpu):
    done = subprocess.run([python, "-c", CHILD, port, str(calls), str(cpu), json.dumps(CALLS)],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", action="append", default=[], help="another installation's interpreter")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=500_000)
    args = parser.parse_args()
    builds = {"this build": sys.executable, **{python: python for python in args.python}}
    cpus = sorted(os.sched_getaffinity(0))
    client_cpu = cpus[-1]
    Responder.cpus = set(cpus[:-1]) or None
    samples = {build: {name: [] for name in CALLS} for build in builds}
    with Responder("--silent") as port:
        for _ in range(args.rounds):
            for build, python in builds.items():
                for name, ns in measure(python, port, args.calls, client_cpu).items():
                    samples[build][name].append(ns)
    print(f"\nA refused call from Python (speed -128: False, nothing sent), ns of CPU per call, "
          f"median of {args.rounds} rounds of {args.calls} calls, the empty loop taken off, on CPU {client_cpu}")
    names = list(builds)
    header = f"{'call':<22}" + "".join(f"{('this build' if b == 'this build' else 'other ' + str(i)):>14}"
                                       for i, b in enumerate(names))
    if len(names) > 1:
        header += "".join(f"{'/ other ' + str(i):>14}" for i in range(1, len(names)))
    print(header)
    for name in CALLS:
        mine = statistics.median(samples["this build"][name])
        row = f"{name:<22}" + "".join(f"{statistics.median(samples[b][name]):>14.1f}" for b in names)
        row += "".join(f"{mine / statistics.median(samples[b][name]):>14.2f}" for b in names[1:])
        print(row)
    for i, build in enumerate(names[1:], start=1):
        print(f"other {i}: {build}")


if __name__ == "__main__":
    main()
