"""Blocks in set_speed against a silent line TRIALS times; the driver sends
SIGINT during each call, writing the CLOCK_MONOTONIC time of each kill to the
child's stdin first. Prints how long each KeyboardInterrupt took to arrive
after its signal, in milliseconds, as JSON.

    python benchmarks/interrupted_call.py PORT TRIALS
"""

import json
import signal
import sys
import time

from torquill_python import Motor, Torquill


def main():
    port, trials = sys.argv[1], int(sys.argv[2])
    # Started from a shell's background job, a process inherits SIGINT
    # ignored, and Python then leaves it so: Ctrl-C is what this measures.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    controller = Torquill(port, 38400, 2000, 3, 128)  # 6 s if nothing ended it
    delays = []
    for _ in range(trials):
        print("ready", flush=True)
        try:
            controller.set_speed(Motor.M1, 10)
            raise SystemExit("the call was not interrupted")
        except KeyboardInterrupt:
            arrived = time.monotonic()
        sent = float(sys.stdin.readline())
        delays.append((arrived - sent) * 1000)
    print(json.dumps(delays), flush=True)


if __name__ == "__main__":
    main()
