"""Read commands: the two-byte request, the reply with its CRC, and the
integer each method makes of it."""
import time

import pytest

from torquill_python import Motor

M1, M2 = Motor.M1, Motor.M2

READS = [
    (lambda t: t.read_encoder_speed(M1), "80 12", "00 00 01 F4 00 D2 08", 500),
    (lambda t: t.read_encoder_speed(M1), "80 12", "00 00 01 F4 01 C2 29", -500),
    (lambda t: t.read_encoder_speed(M2), "80 13", "00 00 01 F4 02 B7 EA", 500),
    (lambda t: t.read_encoder_speed(M1), "80 12", "FF FF FF FF 00 E7 AD", 4294967295),
    (lambda t: t.read_encoder_speed(M1), "80 12", "FF FF FF FF 01 F7 8C", -4294967295),
    (lambda t: t.read_raw_speed(M1), "80 1E", "00 00 01 F4 00 D9 EB", 500),
    (lambda t: t.read_raw_speed(M1), "80 1E", "00 00 01 F4 01 C9 CA", -500),
    (lambda t: t.read_raw_speed(M2), "80 1F", "00 00 00 00 01 64 5F", 0),
    (lambda t: t.read_avg_speed(M1), "80 6C", "00 00 03 E8 FF FF FC 18 1F 95", 1000),
    (lambda t: t.read_avg_speed(M2), "80 6C", "00 00 03 E8 FF FF FC 18 1F 95", -1000),
    (lambda t: t.read_encoder(M1), "80 10", "00 00 00 64 00 76 93", 100),
    (lambda t: t.read_encoder(M1), "80 10", "FF FF FF 9C 00 32 94", -100),
    (lambda t: t.read_encoder(M2), "80 11", "00 00 00 64 00 33 33", 100),
    (lambda t: t.read_encoder(M1), "80 10", "80 00 00 01 04 E0 18", 2147483649),
    (lambda t: t.read_encoder(M1), "80 10", "7F FF FF FF 01 5E 1C", -2147483649),
    (lambda t: t.read_speed_error(M1), "80 6F", "00 00 00 0A FF FF FF F6 CA 0D", 10),
    (lambda t: t.read_speed_error(M2), "80 6F", "00 00 00 0A FF FF FF F6 CA 0D", -10),
    (lambda t: t.read_position_error(M1), "80 72", "FF FF FF FF 00 00 00 02 96 E4", -1),
    (lambda t: t.read_position_error(M2), "80 72", "FF FF FF FF 00 00 00 02 96 E4", 2),
    (lambda t: t.read_serial_timeout(), "80 0F", "0A 8A 2E", 10),
    (lambda t: t.read_serial_timeout(), "80 0F", "FF 35 94", 255),
]


@pytest.mark.parametrize("call, request_, reply, result", READS, ids=[f"{q}->{r}" for _, q, _, r in READS])
def test_each_read_turns_its_reply_into_an_integer(sim, controller, call, request_, reply, result):
    sim.script([{"expect": request_, "reply": [reply]}])
    assert call(controller) == result
    assert sim.received() == bytes.fromhex(request_)


def test_a_read_for_another_address(sim, controller):
    sim.script([{"expect": "07 0F", "reply": ["0A 34 E4"]}])
    assert controller.read_serial_timeout(address=7) == 10


def test_read_encoder_keeps_each_channels_wraps_and_nothing_else(sim, controller):
    replies = [
        ("80 10", "00 00 00 64 00 76 93", 100),          # M1 count 100
        ("80 10", "00 00 00 64 00 76 93", 100),          # unchanged count, unchanged position
        ("80 11", "7F FF FF FF 01 1B BC", -2147483649),  # M2 wraps down; M1 untouched
        ("80 10", "80 00 00 01 04 E0 18", 2147483649),   # M1 wraps up
        ("80 10", "00 00 00 64 00 76 93", 4294967396),   # the wrap is kept
        ("80 10", "00 00 00 64 00 76 92", None),         # a failed read changes nothing
        ("80 10", "00 00 00 64 00 76 93", 4294967396),
        ("80 11", "00 00 00 64 00 33 33", 100 - 4294967296),
    ]
    sim.script([{"expect": q, "reply": [r]} for q, r, _ in replies])
    for request_, _, position in replies:
        motor = M1 if request_ == "80 10" else M2
        if position is None:
            with pytest.raises(RuntimeError, match="^crc mismatch during reading$"):
                controller.read_encoder(motor)
        else:
            assert controller.read_encoder(motor) == position


def test_read_encoder_keeps_the_wraps_of_each_controller_on_the_line_apart(sim, controller):
    sim.use_model(addresses=(128, 129))
    sim.set_state(motor=1, address=129, count=-2147483647, wrapped_up=True)
    sim.set_state(motor=1, address=128, count=100)
    sim.set_state(motor=2, address=128, count=-5, wrapped_down=True)
    assert controller.read_encoder(M1, 129) == 2147483649
    assert controller.read_encoder(M1) == 100                 # 129's wrap is not 128's
    assert controller.read_encoder(M2) == -5 - 4294967296
    assert controller.read_encoder(M2, 129) == 0              # nor is 128's M2 wrap 129's
    assert controller.read_encoder(M1, 129) == 2147483649     # and each keeps its own
    assert controller.read_encoder(M1, address=128) == 100    # the default address by number: the same store


def test_encoder_writes_leave_the_stored_wraps_alone(sim, controller):
    sim.script([
        {"expect": "80 10", "reply": ["80 00 00 01 04 E0 18"]},
        {"expect": 4, "reply": ["FF"]},
        {"expect": 5, "reply": ["FF"]},
        {"expect": "80 10", "reply": ["00 00 00 64 00 76 93"]},
    ])
    assert controller.read_encoder(M1) == 2147483649
    assert controller.reset_encoders() is True
    assert controller.set_encoder(M1, 0) is True
    assert controller.read_encoder(M1) == 4294967296 + 100


def test_a_crc_over_the_values_alone_is_a_mismatch(sim, controller):
    sim.script([{"expect": "80 12", "reply": ["00 00 01 F4 00 E8 35"]}])
    with pytest.raises(RuntimeError) as raised:
        controller.read_encoder_speed(M1)
    assert str(raised.value) == "crc mismatch during reading"


@pytest.mark.parametrize("call", [lambda t: t.read_encoder(M1), lambda t: t.read_avg_speed(M2)])
def test_a_reply_cut_short_times_out_after_one_request(sim, open_controller, call):
    controller = open_controller(timeout=40, retries=5)
    sim.script([{"expect": 2, "reply": ["00 00 01"]}, {"expect": 2, "reply": ["00 00 01"]}])
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        call(controller)
    assert time.monotonic() - started >= 0.040
    assert str(raised.value) == "Operation timed out"
    assert len(sim.received(settle=0.1)) == 2


def test_stray_bytes_before_a_read_are_discarded(sim, controller):
    sim.script([{"stray": "00 00 00 05", "expect": "80 0F", "reply": ["0A 8A 2E"]}])
    time.sleep(0.05)
    assert controller.read_serial_timeout() == 10
