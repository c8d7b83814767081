"""The way out that every program moving a motor leaves through
(torquill_cli.stopping), on this system's own ending signal: SIGBREAK
(Ctrl-Break) on Windows, SIGTERM elsewhere. A signal in the run ends it at
once and stops what it commanded; one during the stop is held."""

import signal
import sys

import pytest

from torquill_cli.stopping import Ended, Stops, ending_signals
from torquill_python import Motor

ENDING = signal.SIGBREAK if sys.platform == "win32" else signal.SIGTERM


def test_a_signal_ends_the_run_and_one_during_the_stop_is_held(sim, controller):
    stops = Stops("test")
    sent = []

    def stop_m1():
        sent.append("M1")
        signal.raise_signal(ENDING)  # held: the stop goes on
        return controller.set_speed(Motor.M1, 0)

    def run():
        stops.commanding("M1", stop_m1)
        assert controller.set_speed(Motor.M1, 40)
        signal.raise_signal(ENDING)
        raise AssertionError("the signal did not end the run")

    previous = signal.getsignal(ENDING)
    with ending_signals("test") as ending:
        with pytest.raises(Ended) as raised:
            stops.around(run)
    assert raised.value.status == 128 + ENDING
    assert (sent, ending.held, stops.outcome.ok) == (["M1"], [ENDING], True)
    assert sim.state()["m1"]["last_command"] == 0  # M2 never commanded, never written
    assert [e["request_values"] for e in sim.exchanges() if e["kind"] == "write"] == [[40], [0]]
    assert signal.getsignal(ENDING) == previous  # put back after the block


def test_a_failed_stop_is_said_for_that_channel_and_the_others_still_tried(sim, controller):
    stops = Stops("test")
    stops.commanding("M1", lambda: controller.set_speed(Motor.M1, 0))
    stops.commanding("M2", lambda: controller.set_speed(Motor.M2, 0))
    stops.changed("put the serial timeout back to 0", lambda: controller.set_serial_timeout(0))
    sim.inject("drop", "drop", "drop")  # M1's stop, all its attempts
    outcome = stops.stop()
    assert outcome.warnings() == [
        "test: COULD NOT STOP M1 (timeout after 3): it may still be running; stop it by hand"]
    assert (outcome.stopped(), outcome.put_back()) == (["M2"], ["put the serial timeout back to 0"])
    assert stops.stop().commanded == []  # done: a second stop sends nothing


def test_ctrl_c_during_a_stop_that_another_signal_began_counts_the_presses_left(capfd):
    stops = Stops("test")

    def stop_m1():
        signal.raise_signal(signal.SIGINT)  # the first Ctrl-C: two more abandon the stop
        return True

    def run():
        stops.commanding("M1", stop_m1)
        signal.raise_signal(ENDING)

    with ending_signals("test"):
        with pytest.raises(Ended):
            stops.around(run)
    assert (stops.outcome.ok, stops.outcome.stopped()) == (True, ["M1"])
    assert capfd.readouterr().err == "test: stopping the motors first; 2 more Ctrl-C abandon the stop\n"
