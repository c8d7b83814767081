"""System calls per exchange, counted by `strace -c`: the module's
read_encoder and set_speed against the C++ responder, beside the reference
client (reference_client.cpp: one flush, one write, one read loop for the
whole reply). Each figure is a long run's count less a short run's, per
exchange, so that opening, importing and closing cancel out.

    python benchmarks/syscalls_per_exchange.py [--python OTHER_PYTHON ...]

Each --python is another installation (a build of another commit in its own
venv), counted the same way beside this one.
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import BUILD_DIR, Responder  # noqa: E402

SHORT, LONG = 100, 1100
OPERATIONS = ("read_encoder", "set_speed")
CALLS = {"read_encoder": "c.read_encoder(Motor.M1)", "set_speed": "c.set_speed(Motor.M1, 64)"}


def counted(command, stdin=None):
    """strace -c's calls per system call name for one run of `command`."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as table:
        subprocess.run(["strace", "-f", "-c", "-o", table.name, *command], input=stdin, text=True, check=True,
                       stdout=subprocess.DEVNULL)
        calls = collections.Counter()
        for line in table.read().splitlines():
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) in (5, 6) and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] += int(fields[3])
        return calls


def module_run(python, port, operation, n):
    script = ("from torquill_python import Motor, Torquill\n"
              f"c = Torquill({port!r}, 38400, 1000, 3, 128)\n"
              f"for _ in range({n}): {CALLS[operation]}\n")
    return counted([python, "-c", script])


def reference_run(port, operation, n):
    return counted([os.path.join(BUILD_DIR, "reference_client"), port], stdin=f"{operation} {n}\n")


def per_exchange(run):
    difference = run(LONG)
    difference.subtract(run(SHORT))
    return {name: calls / (LONG - SHORT) for name, calls in difference.items() if calls / (LONG - SHORT) >= 0.005}


def show(name, figures):
    calls = ", ".join(f"{syscall} {count:.2f}" for syscall, count in sorted(figures.items(), key=lambda i: -i[1]))
    print(f"  {name:34}{sum(figures.values()):6.2f}   {calls}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", default=[], help="another installation's python")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("syscalls_per_exchange: strace is not installed")
    print("\nSystem calls per exchange (strace -c, a run of %d exchanges less one of %d)" % (LONG, SHORT))
    for operation in OPERATIONS:
        print(f"{operation}:{'':28}  total   by call")
        with Responder() as port:
            show("reference client (C++)", per_exchange(lambda n: reference_run(port, operation, n)))
            show("torquill_python (this build)", per_exchange(lambda n: module_run(sys.executable, port, operation, n)))
            for number, python in enumerate(args.python, 1):
                show(f"torquill_python (other build {number})",
                     per_exchange(lambda n: module_run(python, port, operation, n)))
    for number, python in enumerate(args.python, 1):
        print(f"other build {number}: {python}")


if __name__ == "__main__":
    main()
