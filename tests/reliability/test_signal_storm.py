"""A process that takes signals all the time (a timer, a child ending): the
waits inside a call are interrupted over and over, and must resume against
their deadline, neither ending early nor late nor failing."""
import signal
import time

import pytest

from torquill_python import Motor, Torquill

T_MS = 100
MARGIN_S = 0.5


@pytest.fixture
def storm():
    caught = []
    previous = signal.signal(signal.SIGALRM, lambda *_: caught.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    yield caught
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    signal.signal(signal.SIGALRM, previous)


def test_waits_resume_after_each_signal(sim, silent_line, storm):
    path, _ = silent_line
    silent = Torquill(path, 38400, T_MS, 2, 128)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        silent.read_encoder(Motor.M1)
    assert T_MS / 1000 <= time.monotonic() - started < T_MS / 1000 + MARGIN_S
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^timeout after 2$"):
        silent.drive(1)
    assert 2 * T_MS / 1000 <= time.monotonic() - started < 2 * T_MS / 1000 + MARGIN_S
    answered = Torquill(sim.port, 38400, T_MS, 3, 128)
    sim.set_state(motor=2, position_error=-77)
    for _ in range(200):
        assert answered.read_position_error(Motor.M2) == -77
        assert answered.set_encoder(Motor.M1, 123456) is True
    assert len(storm) > 50  # the signals did come
