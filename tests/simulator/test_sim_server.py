"""End to end: the simulator process, driven through its pseudo-terminal."""

import errno
import fcntl
import os
import random
import signal
import struct
import termios
import time

import pytest

from pty_io import read_exact
from torquill_sim import Simulator, SimulatorError


def h(text):
    return bytes.fromhex(text)


@pytest.fixture
def sim():
    with Simulator() as simulator:
        yield simulator


@pytest.fixture
def port(sim):
    fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
    yield fd
    os.close(fd)


def test_scripted_steps(sim, port):
    sim.script([
        {"stray": "AA", "expect": "80 0F", "reply": ["0A", 0.05, "8A 2E"]},
        {"expect": 5, "reply": []},
        {"expect": "80 10", "reply": [0.02, "FF"]},
    ])
    assert read_exact(port, 1) == h("AA")  # before any request
    os.write(port, h("80 0F"))
    assert read_exact(port, 3) == h("0A 8A 2E")
    os.write(port, h("80 00 40 73 9E"))
    assert sim.sent() == h("AA 0A 8A 2E")  # the silent step sent nothing
    os.write(port, h("80 11"))
    assert read_exact(port, 1) == h("FF")

    status = sim.script_status()
    assert status["done"]
    assert [s["request"] for s in status["steps"]] == ["80 0f", "80 00 40 73 9e", "80 11"]
    assert [m["index"] for m in status["mismatches"]] == [2]
    # The pause is a lower bound whatever the load.
    chunks = sim.sent_chunks()
    assert [data for _, data in chunks] == [h("AA"), h("0A"), h("8A 2E"), h("FF")]
    assert chunks[2][0] - chunks[1][0] >= 0.05


def test_model_answers_records_and_faults(sim, port):
    sim.set_state(motor=1, speed=500)
    before = time.monotonic()
    os.write(port, h("80 00 40 73 9E"))
    assert read_exact(port, 1) == h("FF")
    os.write(port, h("80 12"))
    assert read_exact(port, 7) == h("00 00 19 00 00 E7 CF")  # 64 steps forward

    sim.inject("drop", {"kind": "corrupt"}, {"kind": "short", "count": 3})
    os.write(port, h("80 0E 0A B9 1F"))  # acknowledgement dropped, still applied
    os.write(port, h("80 0F"))
    assert read_exact(port, 3) == h("0A 8A D1")  # low CRC byte flipped
    os.write(port, h("80 10"))
    assert read_exact(port, 3) == h("00 00 00")
    assert sim.received() == h("80 00 40 73 9E 80 12 80 0E 0A B9 1F 80 0F 80 10")
    assert all(before <= when <= time.monotonic() for when, _ in sim.chunks())

    records = sim.exchanges()
    assert [r["fault"] and r["fault"]["kind"] for r in records] == [
        None, None, "drop", "corrupt", "short"]
    assert records[1]["reply_values"] == [6400, 0]
    assert records[2]["request_values"] == [10] and records[2]["sent"] == ""
    assert records[3]["reply"] == "0a 8a 2e"


def test_hangup_breaks_the_host_side(sim, port):
    sim.hangup()
    with pytest.raises(OSError) as failure:
        os.write(port, h("80 12"))
    assert failure.value.errno == errno.EIO
    # A read sees end of file, or EIO if it was already waiting.
    try:
        assert os.read(port, 1) == b""
    except OSError as error:
        assert error.errno == errno.EIO
    with pytest.raises(SimulatorError):
        sim.line_settings()


def test_line_settings_show_what_the_host_set(sim, port):
    attributes = termios.tcgetattr(port)
    attributes[4] = attributes[5] = termios.B115200
    attributes[6][termios.VMIN], attributes[6][termios.VTIME] = 0, 5
    termios.tcsetattr(port, termios.TCSANOW, attributes)
    settings = sim.line_settings()
    assert (settings["ispeed"], settings["ospeed"]) == (115200, 115200)
    assert (settings["vmin"], settings["vtime"]) == (0, 5)
    assert settings["cflag"] & termios.CSIZE == termios.CS8
    assert settings["lflag"] & (termios.ICANON | termios.ECHO) == 0

    # A rate with no standard code, set the way Linux allows (BOTHER).
    layout = struct.Struct("=4IB19B2I")
    tcgets2 = (2 << 30) | (layout.size << 16) | (ord("T") << 8) | 0x2A
    tcsets2 = (1 << 30) | (layout.size << 16) | (ord("T") << 8) | 0x2B
    raw = bytearray(layout.size)
    fcntl.ioctl(port, tcgets2, raw)
    fields = list(layout.unpack(raw))
    fields[2] = (fields[2] & ~termios.CBAUD) | 0o010000  # BOTHER
    fields[-2] = fields[-1] = 250000
    fcntl.ioctl(port, tcsets2, layout.pack(*fields))
    assert sim.line_settings()["ospeed"] == 250000


def test_garbage_never_stops_the_line(sim, port):
    noise = random.Random(7)
    os.write(port, bytes(noise.randrange(256) for _ in range(3000)))
    sim.received(settle=0.2)  # longer than the gap: stale bytes are shed
    termios.tcflush(port, termios.TCIFLUSH)  # replies to reads hidden in the noise
    os.write(port, h("80 14 49 2D"))
    assert read_exact(port, 1) == h("FF")


def test_control_call_without_answer_raises():
    with Simulator() as sim:
        sim.reply_timeout = 0.5
        os.kill(sim.pid, signal.SIGSTOP)
        try:
            with pytest.raises(SimulatorError):
                sim.state()
        finally:
            os.kill(sim.pid, signal.SIGCONT)


def _set_rate(fd, rate):
    attributes = termios.tcgetattr(fd)
    speed = getattr(termios, "B%d" % rate)
    attributes[4] = attributes[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def test_a_controller_at_another_baud_rate_hears_nothing():
    with Simulator(baud=115200) as sim:
        fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
        try:
            _set_rate(fd, 9600)
            os.write(fd, h("80 0F"))
            assert sim.sent(settle=0.2) == b""
            assert sim.ignored()["misheard"] == 2
            _set_rate(fd, 115200)
            os.write(fd, h("80 0F"))
            assert read_exact(fd, 3) == h("00 2B 64")
        finally:
            os.close(fd)


def test_the_watchdog_stops_the_motors_on_its_own_time(sim, port):
    os.write(port, h("80 0E 02 38 17"))  # set_serial_timeout(2): 0.2 s
    os.write(port, h("80 08 14 E0 46"))  # drive(20)
    assert read_exact(port, 2) == h("FF FF")
    sent = time.monotonic()
    time.sleep(0.1)
    assert sim.state()["m1"]["commanded"] == 2000
    while sim.state()["m1"]["commanded"] != 0:
        assert time.monotonic() - sent < 5
        time.sleep(0.01)
    assert time.monotonic() - sent >= 0.2
    assert sim.state()["watchdog_stops"] == 1
