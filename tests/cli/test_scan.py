"""`torquill scan` against the simulator and against a silent line."""

import json

import pytest
from cli_processes import torquill
from torquill_cli import scan
from torquill_cli.__main__ import main


def probes(data):
    """The requests in ``data`` as (address, command) pairs; a scan sends
    nothing but two-byte reads."""
    return [(data[i], data[i + 1]) for i in range(0, len(data), 2)]


def test_finds_a_controller_at_a_non_default_rate_and_address(sim_command):
    sim = sim_command("--baud", 57600, "--address", 131)
    result = torquill("scan", sim.port, "--timeout", 30)
    assert result.returncode == 0, result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("found")] == [
        "found: 57600 baud, address 131, serial timeout setting 0"]
    # Nine rates, eight addresses, and nothing but reads on the line: each
    # silent one tried twice, the controller once (twice if a busy machine
    # made its first reply late).
    def expected(tries_found):
        return [(a, 15) for rate in scan.RATES for a in range(128, 136)
                for _ in range(tries_found if (rate, a) == (57600, 131) else scan.SILENT_TRIES)]
    assert probes(sim.received()) in (expected(1), expected(2))


def test_a_silent_line_gets_nothing_but_read_requests(silent_line):
    path, written = silent_line
    result = torquill("scan", path, "--baud", "9600,38400", "--address", 128, "--address", "129,130",
                      "--timeout", 20)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        "torquill scan: no controller answered on %s (2 baud rates x 3 addresses" % path)
    assert probes(written()) == [(a, 15) for _ in range(2) for a in (128, 129, 130) for _ in range(scan.SILENT_TRIES)]


class Adapter16550:
    """Stands in for Torquill on a port whose driver refuses the rates above
    115200 baud, as a 16550's does; a controller answers at 9600, address 128."""

    opened = []

    def __init__(self, port, baud, timeout, retries, address):
        Adapter16550.opened.append(baud)
        if baud > 115200:
            raise RuntimeError(
                "couldn't make a new connection\n\nCaused by:\n    0: error while creating a new "
                "serialport\n    1: the driver cannot run at %d baud: the line stays at 115200 baud" % baud)
        self.baud = baud

    def read_serial_timeout(self, address):
        if (self.baud, address) == (9600, 128):
            return 0
        raise RuntimeError("Operation timed out")


@pytest.mark.parametrize("rates, status", [
    ("230400,460800,9600", 0),  # the refused rates are told, and 9600 still tried
    ("460800,230400", 1),  # nothing could answer
])
def test_a_refused_rate_is_told_for_that_rate_and_the_scan_goes_on(monkeypatch, capsys, rates, status):
    monkeypatch.setattr(scan, "Torquill", Adapter16550)
    Adapter16550.opened = []
    assert main(["scan", "/dev/ttyS0", "--baud", rates, "--address", "128,129"]) == status
    out, err = capsys.readouterr()
    assert Adapter16550.opened == [int(r) for r in rates.split(",")]
    lines = out.splitlines()
    for rate in (230400, 460800):
        assert "%d baud: not tried, the driver cannot run at %d baud: the line stays at 115200 baud" % (
            rate, rate) in lines
    assert ("found: 9600 baud, address 128, serial timeout setting 0" in lines) == (status == 0)
    summary = lines[-1] if status == 0 else err.splitlines()[-1]
    assert "2 rates refused by the driver" in summary

    assert main(["scan", "/dev/ttyS0", "--baud", rates, "--address", "128,129", "--json"]) == status
    document = json.loads(capsys.readouterr().out)
    assert [r["baud"] for r in document["refused"]] == [int(r) for r in rates.split(",") if int(r) > 115200]
    assert document["refused"][0]["reason"].startswith("the driver cannot run at ")
    assert len(document["controllers"]) == (1 if status == 0 else 0)


def test_a_link_that_answers_at_every_rate_is_told_once(torquill_sim, capsys):
    assert main(["scan", torquill_sim.port, "--baud", "9600,38400,115200", "--timeout", "200"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "found: 9600 baud, address 128, serial timeout setting 0"
    assert out[1] == ("address 128 answered at every rate tried: this link has no line speed "
                      "(a pseudo-terminal, such as torquill-sim's), so any rate works")
    assert out[2].startswith("1 controller answered (3 baud rates x 8 addresses in ")
    assert len(out) == 3
