"""The serial line as the other end sees it: settings, time-outs, pieces,
discarded input and a vanished peer."""
import termios
import time

import pytest

from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator

READ_TIMEOUT_REQUEST = {"expect": "80 0F"}


@pytest.mark.parametrize("baud", [9600, 38400, 115200, 250000, 31337])
def test_the_line_is_raw_8n1_without_flow_control_at_the_requested_rate(sim, open_controller, baud):
    controller = open_controller(baud_rate=baud)
    settings = sim.line_settings()
    assert (settings["ispeed"], settings["ospeed"]) == (baud, baud)
    cflag = settings["cflag"]
    assert cflag & termios.CSIZE == termios.CS8
    assert cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS) == 0
    assert cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD
    # No translation, no software flow control, no echo, no signals, nothing buffered by line.
    assert settings["iflag"] & (termios.IXON | termios.IXOFF | termios.ICRNL | termios.INLCR | termios.IGNCR
                                | termios.ISTRIP | termios.PARMRK) == 0
    assert settings["oflag"] & termios.OPOST == 0
    assert settings["lflag"] & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN) == 0
    # The lock makes the port exclusive; the terminal's own flag, which can
    # outlive the process, is left alone.
    assert not settings["exclusive"]
    del controller


@pytest.mark.parametrize("first, then", [(31337, 38400), (250000, 115200), (38400, 31337)])
def test_a_new_opening_sets_both_speeds_whatever_the_last_one_left(sim, first, then):
    for baud in (first, then):
        controller = Torquill(sim.port, baud, 200, 3, 128)
        settings = sim.line_settings()
        assert (settings["ispeed"], settings["ospeed"]) == (baud, baud)
        del controller


def test_every_byte_value_passes_unchanged(sim, controller):
    # XON/XOFF, CR, LF and 0xFF inside a reply and inside a request.
    values = "11 13 0D 0A FF FF FF 0A"
    reply = values + " %02X %02X" % divmod(_crc("80 6F " + values), 256)
    request = "80 17 11 13 0D 0A"
    request += " %02X %02X" % divmod(_crc(request), 256)
    sim.script([{"expect": "80 6F", "reply": [reply]}, {"expect": request, "reply": ["FF"]}])
    assert controller.read_speed_error(Motor.M1) == 0x11130D0A
    assert controller.set_encoder(Motor.M2, 0x11130D0A) is True
    assert sim.received() == bytes.fromhex("80 6F " + request)


def _crc(hex_bytes):
    crc = 0
    for byte in bytes.fromhex(hex_bytes):
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def test_a_silent_line_times_out_after_the_time_out_and_not_before(sim, open_controller):
    controller = open_controller(timeout=100)
    sim.script([dict(READ_TIMEOUT_REQUEST, reply=[])])
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        controller.read_serial_timeout()
    elapsed = time.monotonic() - started
    assert 0.100 <= elapsed < 1.0


def test_a_reply_in_pieces_with_short_pauses_is_read_whole(sim, open_controller):
    controller = open_controller(timeout=300)
    sim.script([{"expect": "80 6C", "reply": ["00", 0.05, "00 03", 0.05, "E8 FF FF", 0.05, "FC 18 1F", 0.05, "95"]}])
    assert controller.read_avg_speed(Motor.M2) == -1000


def test_a_pause_longer_than_the_time_out_fails_the_read(sim, open_controller):
    controller = open_controller(timeout=50)
    sim.script([{"expect": "80 6C", "reply": ["00 00 03 E8", 0.25, "FF FF FC 18 1F 95"]},
                {"expect": "80 0F", "reply": ["0A 8A 2E"]}])
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        controller.read_avg_speed(Motor.M1)
    time.sleep(0.3)  # the rest of the late reply arrives, and is discarded by the next call
    assert controller.read_serial_timeout() == 10


@pytest.mark.parametrize("when, message", [
    ("between exchanges", "Input/output error"),  # clearing the input fails first
    ("during a reply", "Input/output error (os error 5)"),
])
def test_a_hang_up_is_an_error_not_a_time_out_and_the_object_still_goes(when, message):
    with Simulator() as sim:
        controller = Torquill(sim.port, 38400, 2000, 3, 128)
        if when == "between exchanges":
            sim.hangup()
            sim.script([])
        else:
            sim.script([{"expect": "80 10", "reply": ["00 00", "hangup"]}])
        started = time.monotonic()
        cpu_started = time.process_time()
        with pytest.raises(RuntimeError) as raised:
            controller.read_encoder(Motor.M1)
        # Long before the 2 s time-out, and without spinning.
        assert time.monotonic() - started < 1.5
        assert time.process_time() - cpu_started < 0.5
        assert str(raised.value) == message
        with pytest.raises(RuntimeError):
            controller.drive(5)
        del raised, controller
