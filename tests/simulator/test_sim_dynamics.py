"""The model's motor response, its errors and its serial-timeout watchdog."""

import math

import pytest

from torquill_sim.model import ControllerModel, Dynamics
from torquill_sim.parser import RequestParser
from torquill_sim.protocol import frame_write


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def send(model, address, command, *values):
    (request,) = RequestParser().feed(frame_write(address, command, values), 0.0)
    return model.handle(request)


@pytest.fixture
def clock():
    return FakeClock()


def motor(clock, time_constant=0.2, gain=0.9, **model_options):
    return ControllerModel(frozen=False, clock=clock, dynamics=Dynamics(time_constant, gain), **model_options)


@pytest.mark.parametrize("pid, after_one_tau, settled", [
    # Open loop: 1 - 1/e of the way to gain x command after one time constant.
    (None, 0.9 * 4000 * (1 - math.exp(-1)), 0.9 * 4000),
    # Proportional 2.0: time constant / (1 + 0.9 * 2), error shrunk to
    # 0.9 * 3 / 2.8 of the command.
    ({"proportional": 2000}, 0.9 * 3 / 2.8 * 4000 * (1 - math.exp(-2.8)), 0.9 * 3 / 2.8 * 4000),
    # With an integral gain the error goes; the response overshoots first.
    ({"proportional": 2000, "integral": 20000}, None, 4000),
])
def test_speed_follows_the_command_and_the_velocity_loop(clock, pid, after_one_tau, settled):
    model = motor(clock)
    if pid:
        model.set_state(128, 1, pid=pid)
    send(model, 128, 0, 40)  # set_speed(M1, 40): 4000 counts/s
    clock.now += 0.2
    m1 = model.state()["m1"]
    if after_one_tau is not None:
        assert m1["speed"] == pytest.approx(after_one_tau, abs=5)  # the loop runs each ms
    else:
        assert m1["speed"] > 4000  # past the command
    assert m1["speed_error"] == 4000 - m1["speed"]
    clock.now += 5
    m1 = model.state()["m1"]
    assert m1["speed"] == pytest.approx(settled, abs=1)
    assert m1["speed_error"] == pytest.approx(4000 - settled, abs=1)


def test_position_error_is_the_travel_lost_since_the_encoder_was_loaded(clock):
    model = motor(clock, time_constant=0.1, gain=1.0)
    send(model, 128, 4, 10)  # set_speed(M2, 10): 1000 counts/s
    clock.now += 3
    m2 = model.state()["m2"]
    # A first-order lag loses command x time constant counts for good.
    assert m2["position_error"] == pytest.approx(100, abs=1)
    assert m2["count"] == pytest.approx(3000 - 100, abs=1)
    send(model, 128, 20)  # reset_encoders
    clock.now += 1
    assert model.state()["m2"]["position_error"] == 0


@pytest.mark.parametrize("tenths, packet_at, stops_at", [
    (5, None, 0.5),
    (5, 0.3, 0.8),  # a valid packet restarts the wait
    (0, None, None),  # 0: no watchdog
])
def test_watchdog_stops_both_motors_after_its_time_and_not_before(clock, tenths, packet_at, stops_at):
    model = motor(clock, time_constant=0.0, gain=1.0)
    send(model, 128, 14, tenths)  # set_serial_timeout
    send(model, 128, 8, 20)  # drive(20)
    start = clock.now
    for step in range(1, 121):
        clock.now = start + step * 0.01
        if packet_at is not None and abs(clock.now - start - packet_at) < 1e-9:
            send(model, 128, 15)  # any valid packet, a read too
        state = model.state()
        running = (state["m1"]["commanded"], state["m2"]["commanded"]) == (2000, 2000)
        stopped = (state["m1"]["speed"], state["m2"]["speed"], state["drive"]) == (0, 0, 0)
        due = stops_at is not None and clock.now - start >= stops_at - 1e-9
        assert (stopped if due else running), (clock.now - start, state)
    assert state["watchdog_stops"] == (1 if stops_at else 0)


def test_watchdog_listens_only_to_its_own_address(clock):
    model = motor(clock, time_constant=0.0, addresses=(128, 129))
    send(model, 128, 14, 2)
    send(model, 128, 0, 10)
    for _ in range(5):
        clock.now += 0.1
        send(model, 129, 15)  # traffic for another controller
    assert model.state(128)["m1"]["commanded"] == 0
