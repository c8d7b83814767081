"""The commands on a line that loses and damages replies, or reads noisy
speeds: what ends each one, what a closed output does, and step's figures
through the noise."""

import os
import re
import subprocess
import sys

import pytest
from cli_processes import WATCHDOG_LINE, torquill

from torquill_sim import Simulator

TIME_CONSTANT = 0.2  # a first-order motor: 0 % overshoot, 10-90 % rise in 2.197 time constants
NOISE = 300.0  # counts per second, on each speed read
STEP = ["--motor", "M1", "--speed", 64, "--seconds", 2]

# (command, faults: (rate, kinds) on every reply, expected status, what the
#  last line before the counters says, or None for a run that ends as asked).
ENDS = [
    (["monitor", "{port}", "--count", 10, "--interval", 0.01], (0.2, None), 0, None),
    (["monitor", "{port}", "--count", 30, "--interval", 0.01], (1.0, ["drop"]), 1,
     "torquill monitor: 10 samples in a row failed, the last: no answer from address 128"),
    (["scan", "{port}", "--baud", 38400, "--address", "127,128,129"], (0.2, None), 0, None),
    (["scan", "{port}", "--baud", 38400, "--address", 128], (1.0, ["corrupt"]), 1,
     "torquill scan: no controller answered on {port} (1 baud rate x 1 address in "),
    (["step", "{port}", *STEP[:4], "--seconds", 0.3], (0.1, ["drop"]), 0, None),
    (["step", "{port}", *STEP[:4], "--seconds", 0.3], (1.0, ["drop"]), 1,
     "torquill step: 10 tries reading the serial timeout (to arm the watchdog): no answer from address 128"),
]


@pytest.mark.parametrize("args, faults, status, said", ENDS)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_what_ends_each_command_on_a_faulty_line(args, faults, status, said, seed):
    with Simulator(frozen=False, time_constant=0.01) as sim:
        rate, kinds = faults
        sim.random_faults(rate, seed=seed, kinds=kinds)
        result = torquill(*[str(a).format(port=sim.port) for a in args])
        if args[0] == "step":
            assert sim.state()["m1"]["commanded"] in (None, 0)  # stopped, or never commanded
    assert result.returncode == status, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert "Traceback" not in result.stderr
    # A failure is one line; the counters, short, come after it and fit 80 columns.
    counters = [line for line in lines if re.match(r"torquill \w+: link: \d+ attempts", line)]
    assert all(len(line) <= 80 for line in counters), counters
    failures = [line for line in lines if line not in counters and not WATCHDOG_LINE.match(line)]
    if said is None:
        assert failures == []
    else:
        assert len(failures) == 1 and failures[0].startswith(said.format(port=sim.port)), lines
    if args[0] == "monitor" and status == 0:
        assert len([line for line in result.stdout.splitlines() if line[:1].isdigit()]) >= 1
    if args[0] == "scan" and status == 0:
        assert "found: 38400 baud, address 128" in result.stdout
    if args[0] == "scan" and status == 1:
        assert re.search(r"; 5 damaged replies, ", failures[0]), failures


def test_the_counters_in_full_with_verbose():
    with Simulator(frozen=False) as sim:
        result = torquill("monitor", sim.port, "--count", 2, "--interval", 0.01, "-v")
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1] == (
        "torquill monitor: link to address 128 on %s: 24 attempts, 0 retries, 0 time-outs, "
        "0 CRC mismatches, 0 cut short, 0 wrong acknowledgements, 0 port errors" % sim.port)


def _closing(fd):
    return lambda: os.close(fd)


@pytest.mark.parametrize("closed", [1, 2, "full"])
@pytest.mark.parametrize("args", [
    ["monitor", "{port}", "--count", 2, "--interval", 0.01],
    ["scan", "{port}", "--json", "--baud", 38400, "--address", 128],
    ["step", "{port}", *STEP[:4], "--seconds", 0.2],
    ["--version"],
    ["monitor", "{port}", "--count", "x"],
])
def test_a_closed_output_is_no_traceback(args, closed):
    """`>&-` and `2>&-`: a closed standard output ends as a closed pipe does
    (141) once the work is done; a closed standard error silences the
    messages and changes nothing else; a full standard output (`>/dev/full`)
    is a failure of one line."""
    with Simulator(frozen=False, time_constant=0.01) as sim, open(os.devnull, "w") as null, \
            open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-m", "torquill_cli", *[str(a).format(port=sim.port) for a in args]],
                                stdout=subprocess.PIPE if closed == 2 else full if closed == "full" else null,
                                stderr=subprocess.PIPE if closed != 2 else null,
                                preexec_fn=_closing(closed) if closed != "full" else None, timeout=60, text=True)
        if args[0] == "step":  # the motor is stopped before the output is tried
            assert sim.state()["m1"]["commanded"] == 0
    if closed == "full":
        said = [line for line in result.stderr.splitlines()
                if not re.match(r"torquill \w+: link: ", line) and not WATCHDOG_LINE.match(line)]
        assert result.returncode == (2 if args[-1] == "x" else 1), result.stderr
        assert args[-1] == "x" or (len(said) == 1 and said[0].endswith(
            "standard output cannot be written (No space left on device)")), result.stderr
    elif closed == 1:
        assert "Traceback" not in result.stderr and "Exception" not in result.stderr, result.stderr
        assert result.returncode == (2 if args[-1] == "x" else 141), result.stderr
    else:
        assert result.returncode == (2 if args[-1] == "x" else 0)
        assert result.stdout or args[-1] == "x"  # the work and its output are whole


def _noisy_step(noise):
    with Simulator(frozen=False, time_constant=TIME_CONSTANT, noise=noise, seed=5) as sim:
        result = torquill("step", sim.port, *STEP)
    assert result.returncode == 0, result.stderr
    overshoot = float(re.search(r"overshoot\s+([\d.]+) %", result.stdout).group(1))
    rise = float(re.search(r"rise time\s+([\d.]+) s", result.stdout).group(1))
    return overshoot, rise, result.stdout


def test_step_figures_survive_speed_noise(capsys):
    quiet_overshoot, quiet_rise, _ = _noisy_step(0.0)
    noisy_overshoot, noisy_rise, out = _noisy_step(NOISE)
    with capsys.disabled():
        print("\nstep on a %g s first-order motor: overshoot %.1f %% and rise %.3f s without noise, "
              "%.1f %% and %.3f s with %g counts/s of noise on speed reads"
              % (TIME_CONSTANT, quiet_overshoot, quiet_rise, noisy_overshoot, noisy_rise, NOISE))
    assert abs(quiet_rise - 2.197 * TIME_CONSTANT) <= 0.05 * quiet_rise
    assert abs(noisy_overshoot - quiet_overshoot) <= 3.0
    assert abs(noisy_rise - quiet_rise) <= 0.1 * quiet_rise
    assert "moving motor" not in out
    assert "filtered         50 ms moving average, delay 25.0 ms taken off" in out


@pytest.mark.parametrize("counts, line", [
    ({"attempts": 180}, "link: 180 attempts, no faults"),
    ({"attempts": 1, "retries": 1, "timeouts": 1}, "link: 1 attempt, 1 retry, 1 time-out"),
    ({"attempts": 412, "retries": 9, "timeouts": 7, "crc_mismatches": 2},
     "link: 412 attempts, 9 retries, 7 time-outs, 2 bad CRCs"),
    # Every fault, with counts as a long run gathers: their sum, and where to look.
    (dict(attempts=9876543, retries=123456, timeouts=65432, crc_mismatches=54321, cut_short=4321,
          wrong_acks=321, port_errors=21),
     "link: 9876543 attempts, 123456 retries, 124416 faults (-v)"),
    (dict(attempts=98765, timeouts=65432, crc_mismatches=54321, cut_short=4321, wrong_acks=321),
     "link: 98765 attempts, 124395 faults (-v for each)"),
])
def test_the_compact_counters_line_fits_the_width(counts, line):
    from torquill_cli.counters_line import compact
    prefix = "torquill monitor: "
    assert compact({("/dev/ttyUSB0", 128): counts}, 80 - len(prefix)) == [line]
    assert len(prefix + line) <= 80
