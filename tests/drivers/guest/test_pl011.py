"""What the ARM guest's PL011 (amba-pl011, /dev/ttyAMA0) does beyond the
drivers' shared tests: the wheel pip chose for this user space, the rates its
clock takes and refuses, its missing modem inputs, and what a silent
controller costs per attempt. Runs once per user space (run_arm.sh)."""
import array
import fcntl
import os
import platform
import sysconfig
import time
from importlib import metadata

import pytest

import torquill_python
from torquill_python import Motor, Torquill
from test_drivers import TCGETS2, TERMIOS2, line_settings, modem_lines, probe

PATH = "/dev/ttyAMA0"
TIOCGSERIAL = 0x541E
TIOCM_CTS, TIOCM_CAR, TIOCM_RNG, TIOCM_DSR = 0x020, 0x040, 0x080, 0x100
# qemu's PL011 clock (24 MHz) over 16: the highest rate its divisor makes.
BAUD_BASE = 1500000
TAKEN = [9600, 115200, 460800, 921600, 1000000, BAUD_BASE]
REFUSED = [2000000, 3000000, 4000000]


def baud_base(fd):
    buffer = array.array("i", [0] * 32)  # struct serial_struct
    fcntl.ioctl(fd, TIOCGSERIAL, buffer)
    return buffer[7]  # type, line, port, irq, flags, xmit_fifo_size, custom_divisor, baud_base


def test_pip_installed_the_wheel_of_this_user_space(record):
    """pip picked the wheel itself from a folder holding both ARM wheels."""
    distribution = metadata.distribution("torquill_python")
    tags = [line.split(":", 1)[1].strip() for line in distribution.read_text("WHEEL").splitlines()
            if line.startswith("Tag:")]
    expected = os.environ["TORQUILL_WHEEL_PROCESSOR"]
    assert tags and all(tag.endswith("_" + expected) for tag in tags), tags
    assert torquill_python.__file__.startswith("/tmp/venv-")  # the venv's, not a copy on the path
    record.note("pl011", "uname -m, sysconfig platform", "%s, %s" % (platform.machine(), sysconfig.get_platform()))
    record.note("pl011", "wheel pip chose", tags[-1].split("-")[-1])


def test_rates_up_to_the_clocks_ceiling_are_taken_and_read_back(device, record):
    watcher = probe(PATH)
    try:
        assert baud_base(watcher) == BAUD_BASE
        for rate in TAKEN:
            controller = Torquill(PATH, rate, 300, 1, 128)
            settings = line_settings(watcher)
            # The driver keeps the rate asked for, not the one its divisor makes
            # (921600 runs at 923077).
            assert (settings["ispeed"], settings["ospeed"]) == (rate, rate)
            device.sim.clear()
            assert controller.set_speed(Motor.M1, 10) is True
            del controller
    finally:
        os.close(watcher)
    record.note("pl011", "baud_base; rates taken and read back", "%d; %s" % (BAUD_BASE, " ".join(map(str, TAKEN))))


@pytest.mark.parametrize("rate", REFUSED)
def test_a_rate_past_the_clock_is_refused_and_the_line_left_as_it_was(device, record, rate):
    first = Torquill(PATH, 115200, 300, 1, 128)
    del first  # the line now stands at 115200
    watcher = probe(PATH)
    try:
        before = TERMIOS2.unpack(fcntl.ioctl(watcher, TCGETS2, bytes(TERMIOS2.size)))
        with pytest.raises(RuntimeError) as raised:
            Torquill(PATH, rate, 300, 1, 128)
        after = TERMIOS2.unpack(fcntl.ioctl(watcher, TCGETS2, bytes(TERMIOS2.size)))
    finally:
        os.close(watcher)
    assert str(raised.value).endswith(
        f"    1: the driver cannot run at {rate} baud: the line stays at 115200 baud")
    assert after == before
    record.note("pl011", f"open at {rate}", "refused (kept 115200)")


def test_the_missing_modem_inputs_are_tolerated(device, record):
    """qemu's PL011 has no CTS, DSR, carrier or ring: nothing waits for them."""
    controller = Torquill(PATH, 38400, 300, 1, 128)
    watcher = probe(PATH)
    try:
        lines = modem_lines(watcher)
    finally:
        os.close(watcher)
    assert lines & (TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR) == 0
    device.sim.set_state(motor=1, count=77)
    assert controller.read_encoder(Motor.M1) == 77
    record.note("pl011", "modem inputs (CTS, DSR, CD, RI)", "none; exchanges unaffected")


def test_a_silent_controller_costs_one_time_out_per_attempt(device, record):
    """Coarse bounds: under an emulator, and with a failed call allowed to
    cost the next one up to one more time-out."""
    timeout = 0.2
    costs = []
    for attempts in (1, 3):
        controller = Torquill(PATH, 38400, int(timeout * 1000), attempts, 129)  # nobody answers 129
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^timeout after %d$" % attempts):
            controller.set_speed(Motor.M1, 10)
        elapsed = time.monotonic() - started
        costs.append(elapsed)
        del controller
        assert attempts * timeout * 0.95 <= elapsed < (attempts + 1) * timeout + 2.0
    record.note("pl011", "silent controller, 1 and 3 x 200 ms", "%.2f s, %.2f s" % tuple(costs))
