import pytest

from torquill_sim.protocol import crc16, encode_value, frame_reply, frame_write


def h(text):
    return bytes.fromhex(text)


def test_crc_check_values():
    assert crc16(b"") == 0
    assert crc16(b"123456789") == 0x31C3
    # Continuing a running CRC is the same as folding everything at once.
    assert crc16(b"56789", crc16(b"1234")) == 0x31C3
    # A packet folded together with its own CRC gives 0.
    assert crc16(h("80 16 03 E8 05 8E")) == 0


@pytest.mark.parametrize("value, wire", [
    (0, "00"), (255, "FF"), (256, "01 00"), (65535, "FF FF"),
    (65536, "00 01 00 00"), (4294967295, "FF FF FF FF"),
    (-1, "FF FF FF FF"), (-32768, "FF FF 80 00"),
])
def test_value_width_follows_magnitude(value, wire):
    assert encode_value(value) == h(wire)


@pytest.mark.parametrize("command, values, wire", [
    (0x00, [64], "80 00 40 73 9E"),
    (0x01, [1], "80 01 01 18 4A"),
    (0x05, [127], "80 05 7F 4B D7"),
    (0x09, [5], "80 09 05 D1 67"),
    (0x0B, [100], "80 0B 64 CB 82"),
    (0x20, [300], "80 20 01 2C 8D 21"),
    (0x21, [-32768], "80 21 FF FF 80 00 E9 9D"),
    (0x22, [-300], "80 22 FF FF FE D4 A7 E0"),
    (0x14, [], "80 14 49 2D"),
    (0x16, [70000], "80 16 00 01 11 70 64 1A"),
    (0x17, [-1], "80 17 FF FF FF FF 2E 61"),
    (0x1C, [3, 1, 2, 44000], "80 1C 03 01 02 AB E0 70 32"),
    (0x1D, [-1, 65536, 0, 12000], "80 1D FF FF FF FF 00 01 00 00 00 2E E0 C6 E3"),
    (0x0E, [255], "80 0E FF 06 A5"),
])
def test_write_packets(command, values, wire):
    assert frame_write(0x80, command, values) == h(wire)


@pytest.mark.parametrize("command, values, wire", [
    (0x10, [256, 2], "00 00 01 00 02 A6 0F"),
    (0x10, [-2147483647, 4], "80 00 00 01 04 E0 18"),
    (0x12, [0xFFFFFFFF, 1], "FF FF FF FF 01 F7 8C"),
    (0x1F, [0, 1], "00 00 00 00 01 64 5F"),
    (0x6C, [1000, -1000], "00 00 03 E8 FF FF FC 18 1F 95"),
    (0x72, [-1, 2], "FF FF FF FF 00 00 00 02 96 E4"),
    (0x0F, [10], "0A 8A 2E"),
])
def test_read_replies_cover_the_request_header(command, values, wire):
    assert frame_reply(0x80, command, values) == h(wire)
