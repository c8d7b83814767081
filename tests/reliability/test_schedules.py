"""Random schedules of calls (schedules.py), each judged by the oracle
(oracle.py) from what the simulated controllers recorded: faults on any
byte of a reply, late and duplicated replies, a dead controller on the line,
two threads on one object, forked children calling, Ctrl-C at random
instants.

The same schedules, with cancels in place of Ctrl-C and forks, run through
the C++ Controller in the client program named by TORQUILL_SCHEDULE_CLIENT
(built with AddressSanitizer and LeakSanitizer by `make reliability-quick`).
TORQUILL_SCHEDULES sets how many schedules each entry point runs.

The seeds of a run start at TORQUILL_SCHEDULE_SEED (by default a fresh
number, printed), and the seeds kept in REGRESSION_SEEDS run every time.
Each failing seed is printed with the command that replays it."""
import json
import os
import random
import subprocess
import sys
import time

import pytest

import figures
from conftest import FULL

HERE = os.path.dirname(os.path.abspath(__file__))
WORKERS = min(8, os.cpu_count() or 1) if FULL else 2
CLIENT = os.environ.get("TORQUILL_SCHEDULE_CLIENT")
# Schedules run every time, by entry point (docs/reliability.md): 5003, 5008
# find the link without its wait for a failed exchange's late reply, 7005,
# 7007 the port without its cancel checks, each removed on purpose; 108092
# once met the simulator's doubled reply sent in two writes.
REGRESSION_SEEDS = {"python": [5003, 5008, 108092], "c++": [7005, 7007]}


def run_workers(first, count, extra, options):
    share = -(-count // WORKERS)
    command = [sys.executable, os.path.join(HERE, "schedules.py"), *options]
    workers = []
    for index in range(WORKERS):
        start = first + index * share
        arguments = ["--first", str(start), "--count", str(max(0, min(share, first + count - start)))]
        workers.append(subprocess.Popen(command + arguments, stdout=subprocess.PIPE, text=True))
    if extra:
        workers.append(subprocess.Popen(command + ["--seeds", ",".join(map(str, extra))], stdout=subprocess.PIPE,
                                        text=True))
    results = []
    for worker in workers:
        output, _ = worker.communicate()
        lines = output.splitlines()
        for line in lines[:-1]:
            print(line)
        summary = None
        if worker.returncode in (0, 1) and lines:
            try:
                summary = json.loads(lines[-1])
            except ValueError:
                pass
        results.append((worker.returncode, summary))
    return results


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0.0


@pytest.mark.parametrize("entry", ["python", "c++"])
def test_random_schedules_keep_every_rule_of_the_link(entry):
    options = []
    if entry == "c++":
        if not CLIENT:
            if os.environ.get("TORQUILL_FIGURES"):
                pytest.fail("the reliability run names no TORQUILL_SCHEDULE_CLIENT")
            pytest.skip("no TORQUILL_SCHEDULE_CLIENT (make reliability-quick builds it)")
        options = ["--client", CLIENT]
    area = "random schedules (%s)" % entry
    schedules = {"python": 10000, "c++": 4000}[entry] if FULL else {"python": 160, "c++": 80}[entry]
    schedules = int(os.environ.get("TORQUILL_SCHEDULES") or schedules)
    first = int(os.environ.get("TORQUILL_SCHEDULE_SEED") or random.SystemRandom().randrange(10**9))
    print("\n%s schedules from seed %d (TORQUILL_SCHEDULE_SEED=%d replays this run)" % (entry, first, first))
    started = time.monotonic()
    results = run_workers(first, schedules, REGRESSION_SEEDS[entry], options)
    crashed = sum(1 for status, summary in results if summary is None)
    summaries = [s for _, s in results if s]
    total = lambda key: sum(s[key] for s in summaries)  # noqa: E731
    latencies = [v for s in summaries for v in s["ctrl-c latencies"]]
    failing = sorted({seed for s in summaries for seed in s["failing seeds"]})
    fd_growth = max((s["growth"]["fds"] for s in summaries if s["growth"]), default=0)
    rss_growth = max((s["growth"]["rss"] for s in summaries if s["growth"]), default=0)
    outcomes = {}
    for s in summaries:
        for name, count in s["outcomes"].items():
            outcomes[name] = outcomes.get(name, 0) + count
    print("%d schedules, %d calls in %.0f s, %d broke a rule, %d met a reply beyond the bound; outcomes %s" % (
        total("schedules"), total("calls"), time.monotonic() - started, total("violations"),
        total("outside the bound"), outcomes))
    if latencies:
        print("Ctrl-C to KeyboardInterrupt (ms): median %.2f, 99th percentile %.2f, longest %.2f, of %d" % (
            1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.99), 1000 * max(latencies),
            len(latencies)))
    for seed in failing:
        print("failing seed %d; replay: .venv/bin/python tests/reliability/schedules.py --seed %d%s" % (
            seed, seed, " --client " + CLIENT if options else ""))
    results = [
        figures.at_least(area, "schedules run", total("schedules"), schedules + len(REGRESSION_SEEDS[entry])),
        figures.shown(area, "calls checked", total("calls")),
        figures.exactly(area, "calls that broke a rule", total("violations"), 0),
        figures.shown(area, "calls meeting a reply beyond the bound", total("outside the bound")),
    ]
    if entry == "python":
        results += [
            figures.shown(area, "forked children that called", total("children")),
            figures.at_most(area, "longest Ctrl-C to KeyboardInterrupt (s)", round(max(latencies, default=0), 4),
                            1.0),
        ]
    results += [
        figures.exactly(area, "runners that crashed", crashed, 0),
        figures.exactly(area, "descriptors gained by a runner", max(fd_growth, 0), 0),
        figures.at_most(area, "resident memory gained by a runner (B)", rss_growth, 8 << 20),
    ]
    assert all(results), [v for s in summaries for v in s["first violations"]]


@pytest.mark.parametrize("late_by, broken", [(0.0, False), (0.2, True)])
def test_a_call_a_few_time_outs_over_its_bound_breaks_a_rule(late_by, broken):
    """A write acknowledged at once that then lingers ``late_by`` seconds past
    everything its attempts and the late-reply wait allow."""
    import oracle
    from methods import BY_NAME

    call = {"thread": 0, "method": "drive", "args": {"speed": 10}, "address": 128, "faults": [None]}
    schedule = {"seed": 0, "shape": "plain", "retries": 1, "timeout_ms": 20, "baud": 38400, "calls": [call],
                "client": False}
    packet = BY_NAME["drive"].request(128, {"speed": 10})
    nominal = oracle.bound(call, schedule, 0.02, 38400) - oracle.MARGIN_S
    exchange = {"time": 0.001, "request": packet.hex(), "reply": "ff", "fault": None, "delivered": [[0.002, "ff"]]}
    record = {"exchanges": [exchange], "ignored": {"requests": [], "dropped": 0, "pending": 0}}
    calls = [{"call": call, "start": 0.0, "end": nominal + late_by, "outcome": "value", "value": True}]
    verdict = oracle.judge(schedule, calls, [], [], record)
    assert bool(verdict.violations) == broken, verdict.violations


def test_a_ctrl_c_at_the_terminal_stops_the_runner():
    """The schedules' own Ctrl-C are part of their calls; one from the terminal
    during a call that drew none ends the run rather than being taken for a
    broken rule."""
    import types

    import schedules

    class Pressed:
        def drive(self, **_):
            raise KeyboardInterrupt

    call = {"thread": 0, "method": "drive", "args": {"speed": 5}, "address": 128, "faults": [None]}
    records = []
    with pytest.raises(KeyboardInterrupt):
        schedules.run_calls(None, Pressed(), [call], types.SimpleNamespace(sent=[]), None, records, [])
    assert records == []
