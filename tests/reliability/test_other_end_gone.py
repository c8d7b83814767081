"""The other end of the line disappears: the pseudo-terminal's master is
closed (or its process killed) between exchanges, while a call waits for
the answer, or half-way through a reply. Every method must fail at once with
the system's text, without waiting out its time-out or spinning, and the
object must still go away cleanly, closing its port."""
import gc
import os
import random
import signal
import time

import pytest

import figures
from conftest import open_descriptors
from methods import METHODS
from test_fault_injection import random_arguments
from torquill_python import Torquill
from torquill_sim.client import Simulator

AREA = "other end gone"
T_MS = 3000  # far longer than any of these calls may take
WALL_LIMIT_S = 1.5  # half the time-out: the call did not wait for it
CPU_LIMIT_S = 0.5
CLEARING_FAILED = "Input/output error"  # the first thing an exchange does
READ_FAILED = "Input/output error (os error 5)"


def hang_up_between(sim, method):
    sim.hangup()
    return CLEARING_FAILED


def kill_between(sim, method):
    os.kill(sim.pid, signal.SIGKILL)
    os.waitpid(sim.pid, 0)
    return CLEARING_FAILED


def hang_up_awaiting_answer(sim, method):
    sim.inject("hangup")
    return READ_FAILED


def hang_up_mid_reply(sim, method):
    sim.script([{"expect": 2, "reply": ["00 00", "hangup"]}])
    return READ_FAILED


WHEN = {
    "hung up between exchanges": hang_up_between,
    "process killed between exchanges": kill_between,
    "hung up awaiting the answer": hang_up_awaiting_answer,
    "hung up half-way through a reply": hang_up_mid_reply,
}
CASES = [(when, m) for when in WHEN for m in METHODS
         if not (when == "hung up half-way through a reply" and not m.is_read)]
observed = {"cases": 0, "slow": 0, "busy": 0, "wrong": 0, "leaked": 0}


def call(controller, method):
    args = random_arguments(method, random.Random(method.name))
    args.update({"speed": 5} if "speed" in args else {})
    wall, cpu = time.monotonic(), time.process_time()
    with pytest.raises(RuntimeError) as raised:
        getattr(controller, method.name)(**args)
    return str(raised.value), time.monotonic() - wall, time.process_time() - cpu


@pytest.mark.parametrize("when, method", CASES, ids=["%s-%s" % (w, m.name) for w, m in CASES])
def test_every_method_fails_at_once_with_the_systems_text(when, method):
    before = open_descriptors()
    with Simulator() as sim:
        controller = Torquill(sim.port, 38400, T_MS, 3, 128)
        expected = WHEN[when](sim, method)
        text, wall, cpu = call(controller, method)
        again, wall_again, cpu_again = call(controller, method)
        observed["cases"] += 1
        observed["slow"] += max(wall, wall_again) > WALL_LIMIT_S
        observed["busy"] += max(cpu, cpu_again) > CPU_LIMIT_S
        observed["wrong"] += text != expected or again not in (CLEARING_FAILED, READ_FAILED)
        assert text == expected
        assert again in (CLEARING_FAILED, READ_FAILED)
        assert max(wall, wall_again) < WALL_LIMIT_S
        assert max(cpu, cpu_again) < CPU_LIMIT_S
        del controller
        gc.collect()
    leaked = open_descriptors() - before
    observed["leaked"] += leaked > 0
    assert leaked <= 0


def test_figures_of_the_other_end_gone():
    if observed["cases"] == 0:
        pytest.skip("run together with the cases above")
    results = [
        figures.exactly(AREA, "cases (methods x ways to go)", observed["cases"], len(CASES)),
        figures.exactly(AREA, "calls that waited for the time-out", observed["slow"], 0),
        figures.exactly(AREA, "calls that spun the CPU", observed["busy"], 0),
        figures.exactly(AREA, "calls with another text", observed["wrong"], 0),
        figures.exactly(AREA, "descriptors left open", observed["leaked"], 0),
    ]
    assert all(results)
