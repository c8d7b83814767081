"""A reply that comes after its exchange has ended is never taken for a later
request's answer: the controller at 128 answers 200 ms after each request,
later than the 150 ms time-out, and nothing answers at 131. The next call
waits until such a reply can no longer come and drops it."""
import pytest

from torquill_python import Motor

M1 = Motor.M1
TIMEOUT = 150
LATE = 0.2


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def with_crc(hex_bytes):
    data = bytes.fromhex(hex_bytes)
    return (data + crc16(data).to_bytes(2, "big")).hex(" ")


def encoder_reply(value):
    """read_encoder's reply (value, status byte, CRC over request and reply)."""
    data = value.to_bytes(4, "big") + b"\x00"
    return data.hex(" ") + " " + crc16(b"\x80\x10" + data).to_bytes(2, "big").hex(" ")


SPEED_128 = with_crc("80 00 0A")

# (retries, the controller's script, the first call and what it gives, the
# second call and what it must give)
CASES = {
    "a late acknowledgement is not the next write's": (
        1, [{"expect": SPEED_128, "reply": [LATE, "FF"]}],
        lambda c: c.set_speed(M1, 10), "timeout after 1",
        lambda c: c.set_speed(M1, 10, address=131), "timeout after 1"),
    "a repeat's surplus acknowledgement is not the next write's": (
        3, [{"expect": SPEED_128, "reply": [LATE, "FF"]}, {"expect": SPEED_128, "reply": [LATE, "FF"]}],
        lambda c: c.set_speed(M1, 10), True,
        lambda c: c.set_speed(M1, 10, address=131), "timeout after 3"),
    "a late reply is not the same read's next answer": (
        3, [{"expect": "80 10", "reply": [LATE, encoder_reply(1000)]},
            {"expect": "80 10", "reply": [encoder_reply(2000)]}],
        lambda c: c.read_encoder(M1), "Operation timed out",
        lambda c: c.read_encoder(M1), 2000),
}


def outcome(call, controller):
    try:
        return call(controller)
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_a_reply_after_its_exchange_ended_is_dropped(sim, open_controller, case):
    retries, script, first, first_gives, second, second_gives = case
    controller = open_controller(timeout=TIMEOUT, retries=retries)
    sim.script(script)
    assert outcome(first, controller) == first_gives
    assert outcome(second, controller) == second_gives
