"""Write commands: the exact packet on the line, the acknowledgement, and
what happens when none comes."""
import time

import pytest

from integers import Index
from torquill_python import Motor

M1, M2 = Motor.M1, Motor.M2

PACKETS = [
    (lambda t: t.set_speed(M1, 64), "80 00 40 73 9E"),
    (lambda t: t.set_speed(M1, 0), "80 00 00 3B 5A"),
    (lambda t: t.set_speed(M1, -1), "80 01 01 18 4A"),
    (lambda t: t.set_speed(M2, 127), "80 04 7F 78 E6"),
    (lambda t: t.set_speed(M2, -127), "80 05 7F 4B D7"),
    (lambda t: t.drive(0), "80 08 00 B2 F3"),
    (lambda t: t.drive(-5), "80 09 05 D1 67"),
    (lambda t: t.turn(100), "80 0A 64 F8 B3"),
    (lambda t: t.turn(-100), "80 0B 64 CB 82"),
    (lambda t: t.set_speed_duty(M1, 100), "80 20 64 11 9E"),
    (lambda t: t.set_speed_duty(M1, 300), "80 20 01 2C 8D 21"),
    (lambda t: t.set_speed_duty(M2, -1), "80 21 FF FF FF FF EF 0A"),
    (lambda t: t.set_speed_duty(M2, -32768), "80 21 FF FF 80 00 E9 9D"),
    (lambda t: t.drive_duty(32767), "80 22 7F FF 33 09"),
    (lambda t: t.drive_duty(-300), "80 22 FF FF FE D4 A7 E0"),
    (lambda t: t.reset_encoders(), "80 14 49 2D"),
    (lambda t: t.set_encoder(M1, 0), "80 16 00 92 8F"),
    (lambda t: t.set_encoder(M1, 1000), "80 16 03 E8 05 8E"),
    (lambda t: t.set_encoder(M1, 100000), "80 16 00 01 86 A0 2E 1B"),
    (lambda t: t.set_encoder(M2, -1), "80 17 FF FF FF FF 2E 61"),
    (lambda t: t.set_velocity_pid(M1, 44000, 1, 2, 3), "80 1C 03 01 02 AB E0 70 32"),
    (lambda t: t.set_velocity_pid(M2, 12000, 65536, 0, -1), "80 1D FF FF FF FF 00 01 00 00 00 2E E0 C6 E3"),
    (lambda t: t.set_serial_timeout(10), "80 0E 0A B9 1F"),
    (lambda t: t.set_serial_timeout(255), "80 0E FF 06 A5"),
    # addresses: given, None, and by keyword
    (lambda t: t.set_speed(M2, 10, address=129), "81 04 0A 61 E4"),
    (lambda t: t.reset_encoders(address=5), "05 14 AD 40"),
    (lambda t: t.drive(speed=10, address=None), "80 08 0A 13 B9"),
    (lambda t: t.drive(10, 128), "80 08 0A 13 B9"),
    (lambda t: t.drive(True), "80 08 01 A2 D2"),
]


@pytest.mark.parametrize("call, packet", PACKETS, ids=[p for _, p in PACKETS])
def test_each_write_puts_its_packet_on_the_line(sim, controller, call, packet):
    sim.script([{"expect": packet, "reply": ["FF"]}])
    assert call(controller) is True
    assert sim.received() == bytes.fromhex(packet)


def test_the_default_address_is_kept_after_an_override(sim, controller):
    sim.script([{"expect": 5, "reply": ["FF"]}] * 3)
    controller.set_speed(M1, 10)
    controller.set_speed(M1, 10, address=129)
    controller.set_speed(M1, 10)
    assert [sim.received()[i] for i in (0, 5, 10)] == [0x80, 0x81, 0x80]


def test_a_silent_controller_gets_every_attempt_then_timeout_after_n(sim, open_controller):
    controller = open_controller(timeout=30, retries=3)
    sim.script([{"expect": 5, "reply": []}] * 3)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        controller.drive(10)
    elapsed = time.monotonic() - started
    assert str(raised.value) == "timeout after 3"
    assert sim.received() == bytes.fromhex("80 08 0A 13 B9") * 3
    assert elapsed >= 3 * 0.030


def test_a_wrong_acknowledgement_is_answered_by_repeating_the_packet(sim, controller):
    sim.script([{"expect": 5, "reply": ["00"]}, {"expect": 5, "reply": ["FF"]}])
    assert controller.drive(10) is True
    assert sim.received() == bytes.fromhex("80 08 0A 13 B9") * 2


def test_wrong_acknowledgements_until_the_attempts_are_spent(sim, open_controller):
    controller = open_controller(retries=2)
    sim.script([{"expect": 5, "reply": ["00"]}] * 3)
    with pytest.raises(RuntimeError, match="^timeout after 2$"):
        controller.drive(10)
    assert len(sim.received()) == 10


def test_no_attempts_sends_nothing(sim, open_controller):
    controller = open_controller(retries=0)
    for call in (lambda: controller.drive(10), lambda: controller.read_serial_timeout()):
        with pytest.raises(RuntimeError, match="^timeout after 0$"):
            call()
    assert sim.received() == b""


def test_a_stray_byte_before_the_request_is_not_taken_as_the_acknowledgement(sim, open_controller):
    controller = open_controller(timeout=30, retries=1)
    sim.script([{"stray": "FF", "expect": 5, "reply": []}])
    time.sleep(0.05)  # the stray byte is in the port's input before the call
    with pytest.raises(RuntimeError, match="^timeout after 1$"):
        controller.drive(10)


def test_a_late_acknowledgement_of_one_call_is_not_taken_by_the_next(sim, open_controller):
    controller = open_controller(timeout=30, retries=1)
    sim.script([{"expect": 5, "reply": [0.08, "FF"]}, {"expect": 5, "reply": []}])
    with pytest.raises(RuntimeError, match="^timeout after 1$"):
        controller.drive(10)
    time.sleep(0.1)
    with pytest.raises(RuntimeError, match="^timeout after 1$"):
        controller.drive(10)


LIMITS = [
    (lambda t: t.drive(127), 128, 8, [127]),
    (lambda t: t.drive(-127), 128, 9, [127]),
    (lambda t: t.set_speed_duty(M1, 32767), 128, 32, [32767]),
    (lambda t: t.set_speed_duty(M1, -32768), 128, 32, [2**32 - 32768]),
    (lambda t: t.set_encoder(M1, 2**31 - 1), 128, 22, [2**31 - 1]),
    (lambda t: t.set_encoder(M2, -2**31), 128, 23, [2**31]),
    (lambda t: t.set_serial_timeout(0), 128, 14, [0]),
    (lambda t: t.set_serial_timeout(255), 128, 14, [255]),
    (lambda t: t.drive(5, address=0), 0, 8, [5]),
    (lambda t: t.drive(5, address=Index(255)), 255, 8, [5]),
    (lambda t: t.drive(Index(5)), 128, 8, [5]),
    (lambda t: t.set_velocity_pid(M1, Index(1), True, False, -2**31), 128, 28, [2**31, 1, 0, 1]),
]


@pytest.mark.parametrize("call, address, command, values", LIMITS)
def test_values_at_the_limits_of_their_kinds_are_sent(sim, controller, call, address, command, values):
    from torquill_sim.protocol import frame_write

    sim.use_model(addresses=(0, 128, 255))
    assert call(controller) is True
    assert sim.received() == frame_write(address, command, values)
