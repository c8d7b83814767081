"""`torquill scan` against the simulator and against a silent line."""

from cli_processes import torquill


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
    # Nine rates, eight addresses, and nothing but reads on the line.
    assert probes(sim.received()) == [(a, 15) for _ in range(9) for a in range(128, 136)]


def test_a_silent_line_gets_nothing_but_read_requests(silent_line):
    path, written = silent_line
    result = torquill("scan", path, "--baud", "9600,38400", "--address", 128, "--address", "129,130",
                      "--timeout", 20)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        "torquill scan: no controller answered on %s (2 baud rates x 3 addresses" % path)
    assert probes(written()) == [(a, 15) for _ in range(2) for a in (128, 129, 130)]
