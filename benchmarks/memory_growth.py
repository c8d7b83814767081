"""Resident memory of a process making many calls: after a short warm-up and
after many more of the same call. Run in a fresh interpreter so that nothing
else in the process allocates meanwhile; prints one JSON object.

    python benchmarks/memory_growth.py [CALLS]
"""

import gc
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from responder_process import Responder  # noqa: E402
from torquill_python import Motor, Torquill  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024


def refusal(t):
    t.set_speed(Motor.M1, -128)


def argument_error(t):
    try:
        t.set_speed(1, 10)
    except TypeError:
        pass


def link_error(t):
    try:
        t.read_encoder(Motor.M1)  # retries 0: the attempts-exhausted error, no I/O
    except RuntimeError:
        pass


def exchange(t):
    t.set_speed(Motor.M1, 64)
    t.read_encoder(Motor.M1)


def growth(call, controller, warm_up, total):
    for _ in range(warm_up):
        call(controller)
    before = rss_kib()
    for _ in range(total - warm_up):
        call(controller)
    after = rss_kib()
    return {"warm_up_calls": warm_up, "calls": total, "rss_kib_after_warm_up": before,
            "rss_kib_after_all": after, "growth_kib": after - before}


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    exchanges = max(calls // 50, 2000)
    results = {}
    with Responder() as port:
        quiet = Torquill(port, 38400, 20, 0, 128)
        results["set_speed refused (-128)"] = growth(refusal, quiet, 10_000, calls)
        results["argument error (TypeError)"] = growth(argument_error, quiet, 10_000, calls)
        results["link error (retries 0)"] = growth(link_error, quiet, 10_000, calls)
        del quiet
        live = Torquill(port, 38400, 20, 3, 128)
        results["exchanges (set_speed + read_encoder)"] = growth(exchange, live, 1_000, exchanges)
        del live
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
