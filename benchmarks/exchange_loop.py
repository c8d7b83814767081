"""Makes many exchanges of one kind with torquill_python against the
responder and nothing else: the workload to hand to a profiler. Placed as
run_benchmarks.py places its contenders: this process on CPU 0, the
responder on CPU 1.

    perf record -e cpu-clock -g python benchmarks/exchange_loop.py set_speed 40000
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import Responder  # noqa: E402
from torquill_python import Motor, Torquill  # noqa: E402


def main():
    operation = sys.argv[1] if len(sys.argv) > 1 else "set_speed"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    if len(os.sched_getaffinity(0)) >= 2:
        os.sched_setaffinity(0, {0})
        Responder.cpus = {1}
    with Responder() as port:
        controller = Torquill(port, 38400, 1000, 3, 128)
        if operation == "set_speed":
            set_speed = controller.set_speed
            for _ in range(count):
                set_speed(Motor.M1, 64)
        else:
            read_encoder = controller.read_encoder
            for _ in range(count):
                read_encoder(Motor.M1)
        del controller


if __name__ == "__main__":
    main()
