import pytest

from torquill_sim.model import ControllerModel
from torquill_sim.parser import RequestParser


def h(text):
    return bytes.fromhex(text)


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def exchange(model, wire):
    """Send request bytes to the model; return its reply bytes (None: silent)."""
    (request,) = RequestParser().feed(h(wire), 0.0)
    result = model.handle(request)
    return None if result is None else result[0]


@pytest.mark.parametrize("motor, fields, wire, reply", [
    (1, {"speed": 500}, "80 12", "00 00 01 F4 00 D2 08"),
    (1, {"speed": -500}, "80 12", "00 00 01 F4 01 C2 29"),
    (1, {"speed": 500}, "80 1E", "00 00 01 F4 00 D9 EB"),
    (1, {"speed": -500}, "80 1E", "00 00 01 F4 01 C9 CA"),
    (1, {"count": 100}, "80 10", "00 00 00 64 00 76 93"),
    (1, {"count": -100}, "80 10", "FF FF FF 9C 00 32 94"),
    (2, {"count": 100}, "80 11", "00 00 00 64 00 33 33"),
    (1, {"count": -2147483647, "wrapped_up": True}, "80 10", "80 00 00 01 04 E0 18"),
    (1, {"count": 2147483647, "wrapped_down": True}, "80 10", "7F FF FF FF 01 5E 1C"),
    (None, {"serial_timeout": 10}, "80 0F", "0A 8A 2E"),
    (None, {"serial_timeout": 255}, "80 0F", "FF 35 94"),
])
def test_read_replies(motor, fields, wire, reply):
    model = ControllerModel()
    model.set_state(128, motor, **fields)
    assert exchange(model, wire) == h(reply)


@pytest.mark.parametrize("m1, m2, wire, reply", [
    ({"speed": 1000}, {"speed": -1000}, "80 6C", "00 00 03 E8 FF FF FC 18 1F 95"),
    ({"speed_error": 10}, {"speed_error": -10}, "80 6F", "00 00 00 0A FF FF FF F6 CA 0D"),
    ({"position_error": -1}, {"position_error": 2}, "80 72", "FF FF FF FF 00 00 00 02 96 E4"),
])
def test_two_channel_replies(m1, m2, wire, reply):
    model = ControllerModel()
    model.set_state(128, 1, **m1)
    model.set_state(128, 2, **m2)
    assert exchange(model, wire) == h(reply)


def test_writes_are_acknowledged_and_change_the_controller():
    model = ControllerModel()
    for wire in ["80 0E 0A B9 1F",                  # serial timeout 10
                 "80 16 00 01 86 A0 2E 1B",         # M1 encoder 100000
                 "80 17 FF FF FF FF 2E 61",         # M2 encoder -1
                 "80 1D FF FF FF FF 00 01 00 00 00 2E E0 C6 E3"]:
        assert exchange(model, wire) == b"\xff"
    state = model.state(128)
    assert state["serial_timeout"] == 10
    assert (state["m1"]["count"], state["m2"]["count"]) == (100000, -1)
    assert state["m2"]["pid"] == {"derivative": -1, "proportional": 65536,
                                  "integral": 0, "qpps": 12000}
    assert exchange(model, "80 0F") == h("0A 8A 2E")
    assert exchange(model, "80 14 49 2D") == b"\xff"  # reset encoders
    state = model.state(128)
    assert (state["m1"]["count"], state["m2"]["count"]) == (0, 0)


@pytest.mark.parametrize("requests, m1_speed, m2_speed", [
    (["80 00 40 73 9E"], 6400, 0),                     # set_speed M1 64
    (["80 05 7F 4B D7"], 0, -12700),                   # set_speed M2 -127
    (["80 09 05 D1 67"], -500, -500),                  # drive -5
    (["80 09 05 D1 67", "80 0A 64 F8 B3"], 9500, -10500),  # then turn 100
    (["80 21 FF FF 80 00 E9 9D"], 0, -32768),          # duty M2 -32768
    (["80 22 FF FF FE D4 A7 E0"], -300, -300),         # drive duty -300
])
def test_motion_commands_set_channel_speeds(requests, m1_speed, m2_speed):
    model = ControllerModel()
    for wire in requests:
        assert exchange(model, wire) == b"\xff"
    state = model.state(128)
    assert (state["m1"]["speed"], state["m2"]["speed"]) == (m1_speed, m2_speed)


def test_encoder_wraps_and_reports_once():
    clock = FakeClock()
    model = ControllerModel(frozen=False, clock=clock)
    model.set_state(128, 1, count=2**31 - 10, speed=80)
    model.set_state(128, 2, count=-(2**31) + 5, speed=-80)
    clock.now += 0.25  # 20 counts each way
    assert exchange(model, "80 10")[:5] == (-(2**31) + 10).to_bytes(4, "big", signed=True) + b"\x04"
    assert exchange(model, "80 11")[:5] == (2**31 - 15).to_bytes(4, "big", signed=True) + b"\x01"
    # The flags are cleared by the read that reported them.
    assert exchange(model, "80 10")[4] == 0
    assert exchange(model, "80 11")[4] == 0


def test_frozen_encoders_move_only_when_told():
    clock = FakeClock()
    model = ControllerModel(frozen=True, clock=clock)
    model.set_state(128, 1, speed=-300)
    clock.now += 5
    assert model.state(128)["m1"]["count"] == 0
    model.advance(0.5)
    assert model.state(128)["m1"]["count"] == -150


def test_only_served_addresses_answer():
    model = ControllerModel(addresses=(128, 5))
    assert exchange(model, "05 14 AD 40") == b"\xff"
    assert exchange(model, "81 12") is None
