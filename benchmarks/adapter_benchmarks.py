"""What a real adapter's handling costs: opening and closing the port with and
without the low-latency request (on the emulated UART, tests/emulated_uart),
and how soon Ctrl-C ends a call that waits for a silent controller."""

import json
import os
import signal
import statistics
import subprocess
import sys
import time

from responder_process import Responder

HERE = os.path.dirname(os.path.abspath(__file__))
OPENINGS = 2000


def opening_case(port, library, failure):
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "EMULATED_UART_LOG", "EMULATED_UART_FAIL"):
        env.pop(name, None)
    if library:
        env["LD_PRELOAD"] = library
    if failure:
        env["EMULATED_UART_FAIL"] = failure
    done = subprocess.run([sys.executable, os.path.join(HERE, "opening_loop.py"), port, str(OPENINGS)],
                          env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def measure_opening(library):
    """Open and close of one Torquill, three ways; the low-latency request's
    cost is the first emulated row minus the second."""
    if not library:
        return {"skipped": "EMULATED_UART_LIBRARY is not set (make bench builds it)"}
    with Responder() as port:
        return {
            "emulated UART, low latency granted": opening_case(port, library, None),
            "emulated UART, TIOCGSERIAL refused": opening_case(port, library, "TIOCGSERIAL=ENOTTY"),
            "plain pty (kernel: ENOTTY), no preload": opening_case(port, None, None),
        }


def measure_interrupt(trials):
    with Responder("--silent") as port:
        child = subprocess.Popen([sys.executable, os.path.join(HERE, "interrupted_call.py"), port, str(trials)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            for _ in range(trials):
                if child.stdout.readline() != "ready\n":
                    raise RuntimeError("the interrupted call's child stopped")
                time.sleep(0.05)  # well inside the wait for the acknowledgement
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                child.stdin.write(f"{sent!r}\n")
                child.stdin.flush()
            delays = json.loads(child.stdout.readline())
        finally:
            child.kill()
            child.wait()
            child.stdin.close()
            child.stdout.close()
    return {"trials": trials, "median_ms": statistics.median(delays), "max_ms": max(delays),
            "call_timeout_ms": 2000, "retries": 3}


def print_opening(report):
    rows = report["opening"]
    print("\nOpening: one Torquill opened and dropped (the port closed), microseconds")
    if "skipped" in rows:
        print(f"    skipped: {rows['skipped']}")
        return
    print(f"{'case':44}{'median':>9}{'p10':>9}{'p90':>9}")
    for case, row in rows.items():
        print(f"{case:44}{row['median_us']:9.1f}{row['p10_us']:9.1f}{row['p90_us']:9.1f}")
    granted = rows["emulated UART, low latency granted"]["median_us"]
    refused = rows["emulated UART, TIOCGSERIAL refused"]["median_us"]
    print(f"low-latency request and its undoing at close: {granted - refused:+.1f} us on the emulation "
          "(a real driver adds its own work, see docs/performance.md)")


def print_interrupt(report):
    row = report["interrupt"]
    print(f"\nCtrl-C: SIGINT to a process blocked in set_speed on a silent line (timeout {row['call_timeout_ms']} ms, "
          f"retries {row['retries']}), until KeyboardInterrupt is caught")
    print(f"{'trials':>8}{'median ms':>11}{'max ms':>9}")
    print(f"{row['trials']:8}{row['median_ms']:11.3f}{row['max_ms']:9.3f}")
