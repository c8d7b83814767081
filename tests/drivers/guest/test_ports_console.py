"""`torquill ports` on an ARM guest booted the way a Raspberry Pi comes: the
PL011 is the kernel's console (console=ttyAMA0), a getty waits on it and
/dev/serial0 names it (run_arm.sh sets that up)."""
import json
import subprocess
import sys
import time

def ports(*options):
    done = subprocess.run([sys.executable, "-m", "torquill_cli", "ports", *options], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_console_and_the_login_on_the_pl011_are_warned_of_with_the_fix():
    deadline = time.monotonic() + 30
    while True:  # the getty was started in the background just before the tests
        listed = {port["device"]: port for port in json.loads(ports("--json"))["ports"]}
        uart = listed["/dev/ttyAMA0"]
        if uart["login"] or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert uart["aliases"] == ["/dev/serial0"]
    assert uart["console"] is True
    assert uart["login"].startswith("getty, pid ")
    assert uart["driver"] == "uart-pl011"
    text = ports()
    block = text.split("/dev/ttyAMA0\n", 1)[1].split("\n/dev/", 1)[0]
    assert "  alias         /dev/serial0\n" in block
    assert "  warning       the kernel's console: its messages go out on this line" in block
    assert "Fix: remove console=ttyAMA0 (or console=serial0,115200) from the kernel command line" in block
    assert "  warning       a login runs on this port (getty, pid " in block
    assert "Fix: sudo systemctl mask --now serial-getty@ttyAMA0.service" in block
