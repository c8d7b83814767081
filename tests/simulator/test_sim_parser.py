import pytest

from torquill_sim.parser import RequestParser
from torquill_sim.protocol import to_signed


def h(text):
    return bytes.fromhex(text)


def parse_all(data, now=0.0):
    return RequestParser().feed(data, now)


@pytest.mark.parametrize("wire, command, values", [
    ("80 00 00 3B 5A", 0x00, [0]),
    ("80 04 7F 78 E6", 0x04, [127]),
    ("80 0A 64 F8 B3", 0x0A, [100]),
    ("80 20 64 11 9E", 0x20, [100]),
    ("80 20 01 2C 8D 21", 0x20, [300]),
    ("80 21 FF FF FF FF EF 0A", 0x21, [-1]),
    ("80 22 7F FF 33 09", 0x22, [32767]),
    ("80 14 49 2D", 0x14, []),
    ("80 16 00 92 8F", 0x16, [0]),
    ("80 16 01 2C FA 24", 0x16, [300]),
    ("80 16 00 01 86 A0 2E 1B", 0x16, [100000]),
    ("80 1C 03 01 02 AB E0 70 32", 0x1C, [3, 1, 2, 44000]),
    ("80 1D FF FF FF FF 00 01 00 00 00 2E E0 C6 E3", 0x1D, [-1, 65536, 0, 12000]),
    ("05 14 AD 40", 0x14, []),
])
def test_write_packets_of_every_width_are_framed(wire, command, values):
    (request,) = parse_all(h(wire))
    assert request.command == command
    assert [to_signed(v) for v in request.values] == values
    assert request.raw == h(wire)


def test_back_to_back_packets_split_anywhere():
    stream = h("80 1D FF FF FF FF 00 01 00 00 00 2E E0 C6 E3" "80 12" "80 20 01 2C 8D 21")
    for cut in range(len(stream) + 1):
        parser = RequestParser()
        requests = parser.feed(stream[:cut], 0.0) + parser.feed(stream[cut:], 0.0)
        assert [r.command for r in requests] == [0x1D, 0x12, 0x20], cut


@pytest.mark.parametrize("garbage", [
    "80 16 00",          # the start of a write the host gave up on
    "80 1C 03 01",       # an interrupted write that could still go on
    "FF",                # a single noise byte
    "33 99 C4 00 7E",    # noise that is not a command
    "80 16 03 E8 05 8F", # a whole packet with a bad CRC
])
def test_resynchronises_after_garbage(garbage):
    good = h("80 16 03 E8 05 8E")
    parser = RequestParser(gap=0.05)
    # Short garbage is shed as soon as no packet can fit; the start of a
    # long write may still be completed, so it is shed only once stale.
    requests = parser.feed(h(garbage) + good, 0.0) + parser.expire(1.0)
    assert [r.raw for r in requests] == [good]
    assert parser.pending == b""


def test_stale_bytes_are_shed_after_the_gap():
    parser = RequestParser(gap=0.05)
    assert parser.feed(h("80 16 03"), 10.0) == []
    assert parser.deadline() == pytest.approx(10.05)
    assert parser.expire(10.04) == []
    assert parser.pending == h("80 16 03")
    assert parser.expire(10.06) == []
    assert parser.pending == b"" and parser.deadline() is None
    # A read request that arrives later is unaffected by the shed bytes.
    assert [r.raw for r in parser.feed(h("80 10"), 11.0)] == [h("80 10")]


def test_padded_values_are_not_taken_for_a_packet():
    # 00 40 as a 2-byte value would be 64, which a host sends in one byte;
    # its CRC is correct, so only the width rule rejects it.
    body = h("80 00 00 40")
    from torquill_sim.protocol import crc16
    padded = body + crc16(body).to_bytes(2, "big")
    assert parse_all(padded) == []
