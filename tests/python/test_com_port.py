"""The serial line through a Windows COM port, against the simulated
controller: settings, modem lines, discarded input, exact reads and writes,
time-outs and failures. Runs in Windows CPython (under Wine in `make test`,
where the port is a symlink to the simulator's pty and the emulated UART
answers the modem-line calls; see docs/windows.md)."""
import gc
import os
import sys
import time

import pytest

from torquill_python import Motor, Torquill

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="COM ports: Windows only (make windows-test)")

if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    import linux_termios as tf
    from remote_simulator import RemoteSimulator

    UNDER_WINE = hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")
else:
    UNDER_WINE = False

# Wine opens a name that has the device prefix twice, and lets a second
# opener share a COM port (docs/windows.md lists what only Windows shows).
windows_only = pytest.mark.skipif(UNDER_WINE, reason="Wine does not do this as Windows does (docs/windows.md)")


def system_text(code):
    """What the system says for `code`, looked up as the module does."""
    buffer = ctypes.create_unicode_buffer(2048)
    flags = 0x1000 | 0x200  # FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    length = kernel32.FormatMessageW(wintypes.DWORD(flags), None, wintypes.DWORD(code),
                                     wintypes.DWORD(0x0800), buffer, 2048, None)
    if length == 0:  # a system without a text for the code in its language
        return f"OS Error {code} (FormatMessageW() returned error {ctypes.get_last_error()})"
    return buffer.value.strip()


def modem_line_calls(sim):
    """The modem-line calls made on the simulator's port so far, oldest first,
    as (request, lines afterwards, line settings then), from the emulated UART's log."""
    if "TORQUILL_UART_LOG" not in os.environ:
        pytest.skip("the modem lines are seen through the emulated UART under Wine")
    with open(os.environ["TORQUILL_UART_LOG"]) as log:
        records = [dict(field.split("=", 1) for field in line.split()) for line in log]
    return [(r["request"], r["lines"], r["line"]) for r in records if r["dev"] == sim.device]


@pytest.mark.parametrize("baud", [9600, 38400, 115200])
def test_the_line_is_raw_8n1_without_flow_control_at_the_requested_rate(sim, open_controller, baud):
    controller = open_controller(baud_rate=baud)
    settings = sim.line_settings()
    assert (settings["ispeed"], settings["ospeed"]) == (baud, baud)
    cflag = settings["cflag"]
    assert cflag & tf.CSIZE == tf.CS8
    assert cflag & (tf.PARENB | tf.CSTOPB | tf.CRTSCTS) == 0
    assert cflag & tf.CREAD
    assert settings["iflag"] & (tf.IXON | tf.IXOFF | tf.INPCK | tf.ISTRIP | tf.ICRNL | tf.INLCR | tf.IGNCR) == 0
    assert settings["oflag"] & tf.OPOST == 0
    assert settings["lflag"] & (tf.ICANON | tf.ECHO | tf.ISIG | tf.IEXTEN) == 0
    del controller


def test_dtr_goes_on_after_the_settings_and_rts_stays_off(sim, open_controller):
    controller = open_controller(baud_rate=19200)
    calls = [(request, lines, line) for request, lines, line in modem_line_calls(sim) if request != "TIOCMGET"]
    assert calls, "no modem-line call reached the port"
    # The line settings leave both lines off; then the SETDTR escape raises DTR alone.
    *before, last = calls
    assert [lines for _, lines, _ in before][-1:] == ["none"]
    assert last == ("TIOCMSET", "DTR", "19200-8N1-raw")
    del controller


def test_bytes_that_arrived_before_a_call_are_dropped(sim, controller):
    sim.script([{"stray": "FF 00 12 34 56", "expect": "80 0F", "reply": ["0A 8A 2E"]}])
    time.sleep(0.2)  # the stray bytes are in the port's input before the call
    assert controller.read_serial_timeout() == 10


@pytest.mark.parametrize("timeout", [100, 2000])
def test_reads_and_writes_carry_every_byte_value_exactly(sim, open_controller, timeout):
    controller = open_controller(timeout=timeout)
    values = "11 13 0D 0A FF 1A 00 0A"  # XON, XOFF, CR, LF, 0xFF, EOF, NUL
    reply = values + " %02X %02X" % divmod(crc16("80 6F " + values), 256)
    request = "80 17 11 13 1A 0A"
    request += " %02X %02X" % divmod(crc16(request), 256)
    sim.script([{"expect": "80 6F", "reply": [reply]}, {"expect": request, "reply": ["FF"]}])
    started = time.perf_counter()
    assert controller.read_speed_error(Motor.M1) == 0x11130D0A
    assert controller.set_encoder(Motor.M2, 0x11131A0A) is True
    # A read of exactly the missing bytes returns when they are in, not after the time-out.
    assert time.perf_counter() - started < 1.0
    assert sim.received() == bytes.fromhex("80 6F " + request)


@pytest.mark.parametrize("timeout, pieces", [
    (300, ["00", 0.05, "00 03", 0.05, "E8 FF FF", 0.05, "FC 18 1F", 0.05, "95"]),
    # Seven bytes 45 ms apart: the line is never silent for the time-out,
    # though the reply takes nearly three of them.
    (100, ["00", 0.045, "00", 0.045, "03", 0.045, "E8", 0.045, "FF", 0.045, "FF", 0.045, "FC",
           0.045, "18", 0.045, "1F", 0.045, "95"]),
])
def test_a_reply_in_pieces_is_read_whole(sim, open_controller, timeout, pieces):
    controller = open_controller(timeout=timeout)
    sim.script([{"expect": "80 6C", "reply": pieces}])
    assert controller.read_avg_speed(Motor.M2) == -1000


def test_a_silent_line_times_out_and_a_write_is_sent_once_per_attempt(sim, open_controller):
    controller = open_controller(timeout=100, retries=2)
    sim.script([{"expect": "80 0F", "reply": []}])
    started = time.perf_counter()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        controller.read_serial_timeout()
    assert 0.09 <= time.perf_counter() - started < 1.5
    sim.clear()
    request = "80 22 32"
    request += " %02X %02X " % divmod(crc16(request), 256)
    sim.script([{"expect": request, "reply": []}, {"expect": request, "reply": []}])
    with pytest.raises(RuntimeError, match="^timeout after 2$"):
        controller.drive_duty(50)
    assert sim.received() == bytes.fromhex(request * 2)


def test_a_missing_port_reports_the_systems_text_for_a_missing_file():
    with pytest.raises(RuntimeError) as raised:
        Torquill("COM199", 38400, 10, 3, 128)
    assert str(raised.value) == (
        "couldn't make a new connection\n\nCaused by:\n"
        "    0: error while while creating a new serialport using following values:\n"
        "       port_name: COM199\n       baud_rate: 38400\n       timout: 10ms\n       retries: 3\n"
        "    1: " + system_text(2))


@windows_only
def test_a_name_that_already_has_the_device_prefix_gets_it_twice(sim):
    with pytest.raises(RuntimeError, match=r"port_name: \\\\\.\\COM"):
        Torquill("\\\\.\\" + sim.port, 38400, 10, 3, 128)


@pytest.mark.parametrize("when", ["between exchanges", "during a reply"])
def test_a_vanished_simulator_gives_an_error_not_a_hang(when):
    with RemoteSimulator() as sim:
        controller = Torquill(sim.port, 38400, 300, 3, 128)
        if when == "between exchanges":
            sim.hangup()
        else:
            sim.script([{"expect": "80 10", "reply": ["00 00", "hangup"]}])
        started = time.perf_counter()
        for call in (lambda: controller.read_encoder(Motor.M1), lambda: controller.drive(5)):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value)
        assert time.perf_counter() - started < 5.0
        del raised, controller


def test_the_port_opens_again_once_the_object_is_gone(sim):
    first = Torquill(sim.port, 38400, 100, 3, 128)
    del first
    gc.collect()
    second = Torquill(sim.port, 38400, 100, 3, 128)
    sim.script([{"expect": "80 0F", "reply": ["0A 8A 2E"]}])
    assert second.read_serial_timeout() == 10


@windows_only
def test_the_port_is_held_exclusively(sim, controller):
    with pytest.raises(RuntimeError) as raised:
        Torquill(sim.port, 38400, 100, 3, 128)
    assert str(raised.value).endswith("    1: " + system_text(5))


def test_a_read_returns_at_the_first_byte(sim, open_controller):
    controller = open_controller(timeout=400)
    sim.script([{"expect": "80 0F", "reply": ["0A 8A"]}])  # the value and half its CRC, then silence
    started = time.perf_counter()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        controller.read_serial_timeout()
    # The CRC's read returns with its first byte at once, and the wait for
    # the second is one time-out.
    assert time.perf_counter() - started < 0.7


def crc16(hex_bytes):
    crc = 0
    for byte in bytes.fromhex(hex_bytes):
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc
