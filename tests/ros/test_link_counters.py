"""The diagnostics' link counters: each controller's attempts, retries and
faults by kind, as the module counts them, next to the driver's own call
outcomes; only the call outcomes when the user traces to a file."""

from __future__ import annotations

import time
from typing import Any, Dict

from conftest import robot, wait_for

TWO_WHEELS = robot(port="", left_wheels=["128:M1"], right_wheels=["128:M2"])
FAULT_KEYS = ("time-outs", "CRC mismatches", "cut short", "wrong acks", "port errors", "interrupted")
# A fault put on the simulator's replies, the counter it must raise, and
# the counters it may raise with it: a write's reply is its one
# acknowledgement byte, so without its last byte it is none at all, and
# corrupted it is a wrong one; a read's reply of one wrong byte is cut short.
CASES = (
    ("drop", "time-outs", {"time-outs"}),
    ("short", "cut short", {"cut short", "time-outs"}),
    ("corrupt", "CRC mismatches", {"CRC mismatches", "wrong acks"}),
    ("wrong_ack", "wrong acks", {"wrong acks", "cut short"}),
)


def counts(probe: Any) -> Dict[str, int]:
    status = probe.status("controller 128")
    values = {kv.key: kv.value for kv in status.values}
    return {key: int(values[key]) for key in FAULT_KEYS + ("attempts", "retries", "lines dropped")}


def settled(probe: Any) -> Dict[str, int]:
    """The counters once what the faults caused has reached the diagnostics:
    from a message made after the exchanges under way have ended (a time-out
    is 0.1 s) and the trace's reader has taken their lines."""
    after = time.time() + 0.3

    def made_since() -> bool:
        with probe.lock:
            stamp = probe.diagnostics[-1].header.stamp
        return stamp.sec + stamp.nanosec * 1e-9 >= after

    wait_for(made_since, 3, "newer diagnostics")
    return counts(probe)


def test_injected_faults_show_in_the_link_counters_by_kind(line_factory: Any, driver_factory: Any) -> None:
    line = line_factory()
    driver = driver_factory(dict(TWO_WHEELS, port=line.path))
    probe = driver.probe
    wait_for(lambda: probe.value("controller 128", "attempts") not in (None, "0"), 3, "attempts counted")
    assert probe.value("controller 128", "link counters") == "from the module's trace"
    before = settled(probe)
    assert all(before[key] == 0 for key in FAULT_KEYS + ("retries",)), before
    for kind, raised, allowed in CASES:
        line.sim.random_faults(0.1, seed=1, kinds=[kind])
        wait_for(lambda: counts(probe)[raised] > before[raised], 8, "%s counted as %s" % (kind, raised))
        line.sim.clear_faults()
        after = settled(probe)
        for key in FAULT_KEYS:
            if key not in allowed:
                assert after[key] == before[key], (kind, key, before, after)
        assert after["attempts"] > before["attempts"]
        before = after
    assert before["retries"] > 0  # the failed writes' attempts again (a read is tried once)
    assert before["lines dropped"] == 0
    # The driver's own outcomes stand beside them: a read is tried once, so
    # each CRC mismatch (only a read has a CRC to miss) failed its call.
    values = {kv.key: kv.value for kv in probe.status("controller 128").values}
    assert int(values["calls ok"]) > 0
    assert int(values["failed damaged"]) == before["CRC mismatches"], values
    assert driver.stop() == 0, driver.log()


def test_a_users_trace_file_leaves_the_call_outcomes_only(line_factory: Any, driver_factory: Any,
                                                          tmp_path: Any) -> None:
    line = line_factory()
    trace = tmp_path / "run.trace"
    driver = driver_factory(dict(TWO_WHEELS, port=line.path), env={"TORQUILL_TRACE": str(trace)})
    probe = driver.probe
    wait_for(lambda: probe.value("controller 128", "calls ok") not in (None, "0"), 3, "calls counted")
    values = {kv.key: kv.value for kv in probe.status("controller 128").values}
    assert values["link counters"] == "off: TORQUILL_TRACE is set (the trace goes to %s)" % trace
    assert "attempts" not in values
    assert driver.stop() == 0, driver.log()
    assert " outcome=value " in trace.read_text()  # the user's trace, whole
