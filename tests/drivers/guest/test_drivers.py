"""The port on real kernel drivers: the 8250/16550 UART, ftdi_sio and cdc_acm
in the x86 guest, the PL011 (amba-pl011) in the ARM guest.
Each test runs once per driver; what a driver does differently is in the
table at the top and is recorded for the host's report."""
import array
import fcntl
import os
import statistics
import struct
import time

import pytest

from torquill_python import Motor, Torquill
from methods import BY_NAME, METHODS, MOTOR

TCGETS2 = 0x802C542A
TERMIOS2 = struct.Struct("=4IB19B2I")
TIOCMGET = 0x5415
TIOCGSERIAL = 0x541E
TIOCM_DTR, TIOCM_RTS = 0x002, 0x004
ASYNC_LOW_LATENCY = 1 << 13
CSIZE, CS8, CSTOPB, PARENB, CRTSCTS = 0o60, 0o60, 0o100, 0o400, 0o20000000000
ICANON, ECHO, ISIG, IEXTEN = 0o2, 0o10, 0o1, 0o100000
IXON, IXOFF, ICRNL, INPCK, ISTRIP = 0o2000, 0o10000, 0o400, 0o20, 0o40
OPOST = 0o1

# A rate outside the kernel's table, and what each driver does with it: the
# 16550's clock (baud_base 115200) cannot make it, the others can (the
# PL011's fractional divisor below its 1,500,000 ceiling).
NON_STANDARD = 250000
TAKES_NON_STANDARD = {"16550": False, "ftdi": True, "cdc_acm": True, "pl011": True}


def probe(path):
    """A second descriptor on the device, to read back what the driver holds
    (root passes TIOCEXCL; the port's flock does not stop a plain open)."""
    return os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


def line_settings(fd):
    fields = TERMIOS2.unpack(fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size)))
    iflag, oflag, cflag, lflag = fields[:4]
    return {"iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag, "ispeed": fields[-2],
            "ospeed": fields[-1]}


def modem_lines(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCMGET, bytes(4)))[0]


def serial_flags(fd):
    """The driver's serial flags, or None when it has none to report."""
    buffer = array.array("i", [0] * 32)  # struct serial_struct is 72 bytes
    try:
        fcntl.ioctl(fd, TIOCGSERIAL, buffer)
    except OSError:
        return None
    return buffer[4]  # type, line, port, irq, flags


def latency_timer(path):
    """ftdi_sio's latency timer in milliseconds, None for other drivers."""
    name = os.path.basename(path)
    try:
        with open(f"/sys/bus/usb-serial/devices/{name}/latency_timer") as timer:
            return int(timer.read())
    except FileNotFoundError:
        return None


def set_latency_timer(path, value):
    with open(f"/sys/bus/usb-serial/devices/{os.path.basename(path)}/latency_timer", "w") as timer:
        timer.write(str(value))


@pytest.mark.parametrize("rate", [38400, NON_STANDARD])
def test_opening_sets_raw_8n1_at_the_rate_then_dtr_on_and_rts_off(device, record, rate):
    watcher = probe(device.path)
    try:
        if rate == NON_STANDARD and not TAKES_NON_STANDARD[device.kind]:
            before = line_settings(watcher)["ospeed"]
            with pytest.raises(RuntimeError) as raised:
                Torquill(device.path, rate, 200, 1, 128)
            assert str(raised.value).endswith(
                f"    1: the driver cannot run at {rate} baud: the line stays at {before} baud")
            record.note(device.kind, f"open at {rate}", f"refused (kept {before})")
            return
        controller = Torquill(device.path, rate, 200, 1, 128)
        settings, lines = line_settings(watcher), modem_lines(watcher)
        assert (settings["ispeed"], settings["ospeed"]) == (rate, rate)
        assert settings["cflag"] & CSIZE == CS8
        assert settings["cflag"] & (PARENB | CSTOPB | CRTSCTS) == 0
        assert settings["lflag"] & (ICANON | ECHO | ISIG | IEXTEN) == 0
        assert settings["iflag"] & (IXON | IXOFF | ICRNL | INPCK | ISTRIP) == 0
        assert settings["oflag"] & OPOST == 0
        assert lines & (TIOCM_DTR | TIOCM_RTS) == TIOCM_DTR
        device.sim.clear()
        assert controller.set_speed(Motor.M1, 10) is True  # the line carries bytes both ways
        assert device.sim.received() == BY_NAME["set_speed"].request(128, {"motor": Motor.M1, "speed": 10})
        far_end = device.sim.line_settings() if device.kind != "cdc_acm" else None
        if far_end is not None:
            record.note(device.kind, f"host pty rate at {rate}", far_end["ospeed"])
        record.note(device.kind, f"open at {rate}", "ok, read back %d" % settings["ospeed"])
        record.note(device.kind, "DTR, RTS while open (TIOCMGET)", "on, off")
        del controller
    finally:
        os.close(watcher)


def test_low_latency_is_switched_on_and_put_back_exactly(device, record):
    timer_before = latency_timer(device.path)
    if timer_before is not None:
        set_latency_timer(device.path, 16)  # a real FT232's default (qemu's starts at 0)
        timer_before = 16
    watcher = probe(device.path)
    try:
        flags_before = serial_flags(watcher)
        controller = Torquill(device.path, 38400, 100, 1, 128)
        flags_open, timer_open = serial_flags(watcher), latency_timer(device.path)
        # A failed call, then the object dropped: the flag goes back all the same.
        device.sim.script([{"expect": "80 0F", "reply": []}])
        with pytest.raises(RuntimeError):
            controller.read_serial_timeout()
        del controller
        flags_after, timer_after = serial_flags(watcher), latency_timer(device.path)
    finally:
        os.close(watcher)
    assert flags_after == flags_before
    assert timer_after == timer_before
    if device.kind == "cdc_acm":
        # The driver takes the request and drops the flag; the port opens all the same.
        assert flags_open is not None and not flags_open & ASYNC_LOW_LATENCY
        record.note(device.kind, "low latency", "accepted, not kept")
        return
    assert flags_open & ASYNC_LOW_LATENCY
    assert flags_before is not None and not flags_before & ASYNC_LOW_LATENCY
    if device.kind == "ftdi":
        assert timer_open == 1
        record.note(device.kind, "low latency", f"latency_timer {timer_before} -> {timer_open} -> {timer_after}")
    else:
        record.note(device.kind, "low latency", "flag on, cleared on close")


def test_the_port_is_held_exclusively(device, record):
    first = Torquill(device.path, 38400, 100, 1, 128)
    with pytest.raises(RuntimeError) as raised:
        Torquill(device.path, 38400, 100, 1, 128)
    text = str(raised.value).rsplit("    1: ", 1)[1]
    record.note(device.kind, "second opening (root)", text)
    assert text == "Resource temporarily unavailable"
    del first
    Torquill(device.path, 38400, 100, 1, 128)  # free again


def sample_arguments(method):
    values = {"u8": 7, "i8": 5, "i16": -300, "i32": -70000, "u32": 70000}
    return {name: Motor.M2 if kind == MOTOR else values[kind] for name, kind in method.parameters}


def test_each_method_puts_its_packet_on_the_wire(device, record):
    controller = Torquill(device.path, 38400, 300, 1, 128)
    for method in METHODS:
        arguments = sample_arguments(method)
        device.sim.clear()
        getattr(controller, method.name)(**arguments)
        assert device.sim.received() == method.request(128, arguments), method.name
    record.note(device.kind, "sixteen methods, bytes on the wire", "as sent")


def test_a_silent_controller_times_out(device, record):
    controller = Torquill(device.path, 38400, 100, 2, 129)  # nobody answers 129
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^timeout after 2$"):
        controller.set_speed(Motor.M1, 10)
    elapsed = time.monotonic() - started
    assert elapsed < 10  # two waits of 0.1 s, bounded generously for an emulator
    record.note(device.kind, "silent controller, 2 x 100 ms", "timeout after 2")


def test_an_exchange_waits_for_its_reply_and_nothing_else(device, record):
    # What one read_encoder costs on each driver: its median over 50 must stay
    # far below the time-out. The figures are emulated (TCG), not hardware
    # latency; only the coarse bound is asserted.
    device.sim.set_state(motor=1, count=1234)
    controller = Torquill(device.path, 38400, 1000, 1, 128)
    times = []
    for _ in range(50):
        started = time.monotonic()
        assert controller.read_encoder(Motor.M1) == 1234
        times.append((time.monotonic() - started) * 1000)
    del controller
    median = statistics.median(times)
    record.note(device.kind, "read_encoder at 38400, 1000 ms: median, longest",
                f"{median:.1f} ms, {max(times):.1f} ms")
    assert median < 100, f"median {median:.1f} ms of a 1000 ms time-out"
