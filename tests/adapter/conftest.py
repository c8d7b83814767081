"""The module on an emulated serial adapter: a pseudo-terminal that the
preloaded library tests/emulated_uart gives modem lines and serial flags.

The module runs in a child process started with LD_PRELOAD (the library must
be there from the process's start); the simulator answers in a process of its
own; the test reads the library's log of every modem-line and serial-flag
request the child made.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from torquill_sim.client import Simulator

LIBRARY_SOURCE = pathlib.Path(__file__).resolve().parents[1] / "emulated_uart"


@pytest.fixture(scope="session")
def emulated_uart(tmp_path_factory):
    """Path of libemulated_uart.so: the one `make` built, or one built now."""
    built = os.environ.get("EMULATED_UART_LIBRARY")
    if built:
        return built
    out = tmp_path_factory.mktemp("emulated_uart")
    subprocess.run(["make", "-s", "-C", str(LIBRARY_SOURCE), f"OUT={out}"], check=True)
    return str(out / "libemulated_uart.so")


@pytest.fixture(scope="session")
def adapter_line():
    with Simulator() as sim:
        yield sim


@pytest.fixture
def line(adapter_line):
    adapter_line.use_model()
    adapter_line.clear()
    adapter_line.clear_faults()
    return adapter_line


def parse_log(text):
    """One dict per logged request: pid, dev, request, arg, result, lines,
    flags (an int) and line (the settings in force then)."""
    records = []
    for row in text.splitlines():
        record = dict(field.split("=", 1) for field in row.split())
        record["flags"] = int(record["flags"], 16)
        records.append(record)
    return records


@pytest.fixture
def run_on_adapter(emulated_uart, tmp_path):
    """Runs `code` in a Python child under the emulated UART; `code` prints
    one JSON value as its last line. Returns (that value, log records)."""
    log = tmp_path / "uart.log"

    def run(code, fail=None, serial_flags=None, transmit=False, baud_base=None, **variables):
        env = {name: value for name, value in os.environ.items() if not name.startswith("EMULATED_UART_")}
        env.update(LD_PRELOAD=emulated_uart, EMULATED_UART_LOG=str(log))
        if fail:
            env["EMULATED_UART_FAIL"] = fail
        if serial_flags is not None:
            env["EMULATED_UART_SERIAL_FLAGS"] = hex(serial_flags)
        if transmit:  # True: a UART's transmitter; or "cdc_acm", "stalled"
            env["EMULATED_UART_TRANSMIT"] = "1" if transmit is True else transmit
        if baud_base is not None:
            env["EMULATED_UART_BAUD_BASE"] = str(baud_base)
        prologue = "".join(f"{name} = {value!r}\n" for name, value in variables.items())
        done = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)],
                              env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        records = parse_log(log.read_text()) if log.exists() else []
        log.unlink(missing_ok=True)
        return json.loads(done.stdout.splitlines()[-1]), records

    return run
