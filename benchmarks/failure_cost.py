"""What a failed call costs the call after it: the next request waits until a
reply to the failed one can no longer come (twice the time-out and the wire
time after its last request), while a call after a clean one waits nothing.
Against the simulated controller on a pseudo-terminal, T = 100 ms: each row
is the median, over trials, of how much longer a read_encoder takes right
after the failure than after a clean call.

    python benchmarks/failure_cost.py [--trials N]
"""

import argparse
import signal
import statistics
import time

from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator

TIMEOUT_MS = 100


class Cancelled(Exception):
    pass


def cancel_after(seconds):
    def handler(signum, frame):
        raise Cancelled

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)


def fail(controller, sim, how):
    if how == "none (a clean call)":
        controller.read_encoder(Motor.M1)
        return
    try:
        if how == "time-out (nobody at 131)":
            controller.read_encoder(Motor.M1, address=131)
        elif how == "damaged reply (CRC)":
            sim.inject("corrupt")
            controller.read_encoder(Motor.M1)
        elif how == "cut-short reply":
            sim.inject({"kind": "short", "count": 3})
            controller.read_encoder(Motor.M1)
        elif how == "cancel after 20 ms":
            cancel_after(0.02)
            controller.read_encoder(Motor.M1, address=131)
    except (RuntimeError, Cancelled):
        return
    raise AssertionError(f"{how}: the call did not fail")


def timed_next_call(controller):
    start = time.perf_counter()
    controller.read_encoder(Motor.M1)
    return (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=10)
    args = parser.parse_args()
    cases = ["none (a clean call)", "time-out (nobody at 131)", "damaged reply (CRC)", "cut-short reply",
             "cancel after 20 ms"]
    with Simulator() as sim:
        controller = Torquill(sim.port, 38400, TIMEOUT_MS, 3, 128)
        print(f"\nThe call after a failure: read_encoder at 38400 baud, T = {TIMEOUT_MS} ms, "
              f"median of {args.trials} trials")
        print(f"{'failure before it':32}{'next call ms':>14}{'in T':>7}")
        for how in cases:
            times = []
            for _ in range(args.trials):
                time.sleep(3 * TIMEOUT_MS / 1000)  # nothing left over from the trial before
                fail(controller, sim, how)
                times.append(timed_next_call(controller))
            median = statistics.median(times)
            print(f"{how:32}{median:14.1f}{median / TIMEOUT_MS:7.2f}")
        del controller


if __name__ == "__main__":
    main()
