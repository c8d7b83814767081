"""`torquill step`: the figures of a known response, and the motor stopped
whatever ends the step."""

import csv
import os
import re
import signal
import struct
import subprocess
import sys
import time

import pytest
from cli_processes import start_torquill, torquill, without_counters

from torquill_sim import Simulator

TIME_CONSTANT = 0.05
GAIN = 0.9
# Generous: a loaded machine can hold the simulator back; timing figures come
# from the samples, not from this.
TIMEOUT_MS = 1000


@pytest.fixture
def motor_sim():
    with Simulator(frozen=False, time_constant=TIME_CONSTANT, gain=GAIN) as sim:
        yield sim


def figure(output, label):
    return float(re.search(r"^  %s +(-?[\d.]+)" % label, output, re.M).group(1))


def test_step_measures_the_response_writes_csv_and_plot_and_stops(motor_sim, tmp_path):
    pytest.importorskip("matplotlib")
    result = torquill("step", motor_sim.port, "--motor", "M2", "--speed", -30, "--seconds", 0.6,
                      "--timeout", TIMEOUT_MS, "--csv", tmp_path / "step.csv", "--plot", tmp_path / "step.png")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    # First order: 10 % to 90 % takes ln 9 time constants; the motor settles
    # at GAIN times the command, -3000 counts/s.
    assert figure(out, "rise time") == pytest.approx(TIME_CONSTANT * 2.1972, abs=0.03)
    assert figure(out, "commanded") == -3000
    assert figure(out, "final speed") == pytest.approx(-3000 * GAIN, abs=5)
    assert figure(out, "steady-state") == pytest.approx(-300, abs=5)
    assert figure(out, "overshoot") == 0.0
    assert out.rstrip().endswith("motor M2 stopped")

    last = [e for e in motor_sim.exchanges() if e["kind"] == "write"][-2:]
    assert [(e["command"], e["request_values"]) for e in last] == [(4, [0]), (14, [0])]  # stop, watchdog back
    assert motor_sim.state()["m2"]["commanded"] == 0

    assert b"\r" not in (tmp_path / "step.csv").read_bytes()  # LF line ends, as any text file here
    with open(tmp_path / "step.csv") as file:
        rows = list(csv.DictReader(file))
    assert float(rows[-1]["time_s"]) == pytest.approx(0.6, abs=0.05)
    assert {row["commanded_speed"] for row in rows if float(row["time_s"]) >= 0} == {"-3000.0"}
    assert {row["commanded_speed"] for row in rows if float(row["time_s"]) < 0} == {"0.0"}
    png = (tmp_path / "step.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (800, 450)  # IHDR: width, height


def test_ctrl_c_stops_the_motor(motor_sim):
    step = start_torquill("step", motor_sim.port, "--motor", "M1", "--speed", 50, "--seconds", 30,
                          "--timeout", TIMEOUT_MS)
    deadline = time.monotonic() + 30
    while motor_sim.state()["m1"]["commanded"] != 5000:
        assert time.monotonic() < deadline and step.poll() is None, step.communicate()
        time.sleep(0.02)
    step.send_signal(signal.SIGINT)
    out, err = step.communicate(timeout=10)
    assert step.returncode == 130, err
    assert out == "serial timeout put back to 0\ninterrupted: motor M1 stopped\n"
    last = [e for e in motor_sim.exchanges() if e["kind"] == "write"][-2:]
    assert [(e["command"], e["request_values"]) for e in last] == [(0, [0]), (14, [0])]  # stop, watchdog back
    assert motor_sim.state()["m1"]["commanded"] == 0


def test_a_stop_that_failed_after_the_step_command_never_says_nothing_was_sent(motor_sim):
    step = start_torquill("step", motor_sim.port, "--motor", "M1", "--speed", 50, "--seconds", 30,
                          "--timeout", 100, "--retries", 1)
    deadline = time.monotonic() + 30
    while motor_sim.state()["m1"]["commanded"] != 5000:
        assert time.monotonic() < deadline and step.poll() is None, step.communicate()
        time.sleep(0.02)
    os.kill(motor_sim.pid, signal.SIGSTOP)  # the controller falls silent: its stop cannot be sent
    try:
        step.send_signal(signal.SIGTERM)
        out, err = step.communicate(timeout=30)
    finally:
        os.kill(motor_sim.pid, signal.SIGCONT)
    assert step.returncode == 1
    assert "torquill step: COULD NOT STOP M1 (" in err
    assert out == ""  # never "nothing was sent to the motor"


def test_a_vanished_controller_is_reported_loudly_and_the_samples_kept(sim_command, tmp_path):
    sim = sim_command()
    step = start_torquill("step", sim.port, "--motor", "M1", "--speed", 20, "--seconds", 30,
                          "--timeout", TIMEOUT_MS, "--csv", tmp_path / "early.csv")
    deadline = time.monotonic() + 30
    while bytes.fromhex("80 00 14") not in sim.received():  # the step command arrived
        assert time.monotonic() < deadline and step.poll() is None, step.communicate()
        time.sleep(0.02)
    time.sleep(0.2)  # a few samples of the step
    sim.kill()
    out, err = step.communicate(timeout=10)
    assert step.returncode == 1
    lines = err.splitlines()
    assert len(lines) == 5
    notice, first, second, watchdog, counters = lines
    assert notice.startswith("torquill step: serial-timeout watchdog armed at 2.1 s")  # --timeout 1000
    assert watchdog == (
        "torquill step: COULD NOT PUT THE SERIAL TIMEOUT BACK TO 0 (cannot open %s: No such file or "
        "directory (torquill ports lists the serial ports)): do it by hand" % sim.port)
    assert re.fullmatch(r"torquill step: the step ended early, [\d.]+ s after the step command: "
                        r"the device went away \(Input/output error \(os error 5\)\)", first)
    assert second == (
        "torquill step: COULD NOT STOP M1 (stop command: the device went away "
        "(Input/output error); then cannot open %s: No such file or directory "
        "(torquill ports lists the serial ports)): it may still be running; stop it by hand" % sim.port)
    # The link's counters close the run: the failed step's read and the failed stop command.
    assert counters == "torquill step: link: %d attempts, 2 port errors" % int(counters.split()[3])
    # The samples taken are written, and the output says so.
    with open(tmp_path / "early.csv") as file:
        rows = list(csv.DictReader(file))
    assert any(float(row["time_s"]) > 0 for row in rows)
    assert out == "the %d samples taken written to %s (%s)\n" % (
        len(rows), tmp_path / "early.csv", first.split(": ", 2)[1])


def test_plot_without_matplotlib_fails_before_the_motor_moves(motor_sim):
    hide = "import sys; sys.modules['matplotlib'] = None; from torquill_cli.__main__ import main; sys.exit(main())"
    result = subprocess.run([sys.executable, "-c", hide, "step", motor_sim.port, "--motor", "M1",
                             "--speed", "10", "--plot", "x.png"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("torquill step: --plot needs matplotlib, which is not installed: "
                             "pip install 'torquill_python[plot]' (or pip install matplotlib)\n")
    assert motor_sim.received() == b""


@pytest.mark.parametrize("args, status, message", [
    (["step", "{port}", "--motor", "M1", "--speed", "-128"], 2, "-128 is refused by the module"),
    (["step", "{port}", "--motor", "M3", "--speed", "10"], 2, "M1 or M2"),
    (["monitor", "/dev/ttyTORQUILL-none"], 1, "torquill monitor: cannot open /dev/ttyTORQUILL-none: "
                                              "No such file or directory"),
    (["scan", "/dev/ttyTORQUILL-none"], 1, "torquill scan: cannot open /dev/ttyTORQUILL-none: "
                                           "No such file or directory"),
])
def test_bad_input_is_one_line_and_a_failure(motor_sim, args, status, message):
    result = torquill(*[a.format(port=motor_sim.port) for a in args])
    assert result.returncode == status, result.stderr
    said = without_counters(result.stderr).splitlines()
    assert message in said[-1] and (status == 2 or len(said) == 1), result.stderr
    assert motor_sim.received() == b""


def test_a_noisy_line_is_sampled_through_and_the_skipped_reads_counted(tmp_path):
    pytest.importorskip("matplotlib")
    with Simulator(frozen=False, time_constant=TIME_CONSTANT, gain=GAIN) as sim:
        sim.random_faults(0.05, seed=8)  # every kind of damage but a hang-up, some during the step
        result = torquill("step", sim.port, "--motor", "M1", "--speed", 30, "--seconds", 0.6,
                          "--timeout", 100, "--csv", tmp_path / "noisy.csv", "--plot", tmp_path / "noisy")
        assert sim.state()["m1"]["commanded"] == 0
    assert result.returncode == 0, result.stderr
    skipped = int(re.search(r"samples \(\d+ per second\), (\d+) failed reads? skipped", result.stdout).group(1))
    assert skipped > 0
    with open(tmp_path / "noisy.csv") as file:
        in_csv = sum(int(row["failed_reads"]) for row in csv.DictReader(file))
    assert in_csv == skipped  # the summary counts what the CSV holds; the others are said apart
    other = re.search(r"^  (\d+) more failed while waiting for the motor to be still", result.stdout, re.M)
    assert other is None or int(other.group(1)) > 0
    # A plot name without a suffix is written as given, in PNG, and printed as written.
    assert "plot written to %s\n" % (tmp_path / "noisy") in result.stdout
    assert (tmp_path / "noisy").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert result.stdout.endswith("motor M1 stopped\n")


@pytest.mark.parametrize("state, args, expected", [
    # Still rising at the end: a time constant of 0.5 s, a step of 0.4 s.
    ({}, ["--seconds", 0.4],
     ["  rise time        not settled: run longer (--seconds)",
      "  overshoot        not settled: run longer (--seconds)",
      "  steady-state     not settled: run longer (--seconds)"]),
    # Running steadily before the step, and not given the time to stop.
    ({"speed": 2000}, ["--seconds", 2, "--wait", 0.2],
     ["  the motor was still moving after 0.2 s of waiting (--wait): the step started "
      "from a moving motor"]),
])
def test_what_the_figures_cannot_show_is_said(state, args, expected):
    with Simulator(frozen=False, time_constant=0.5, gain=GAIN) as sim:
        sim.set_state(motor=1, **state)
        result = torquill("step", sim.port, "--motor", "M1", "--speed", 40, "--timeout", TIMEOUT_MS, *args)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line for line in lines if line in expected] == expected
    if not state:
        assert "final speed      not settled: still changing by" in result.stdout


@pytest.mark.parametrize("option, name, message", [
    ("--plot", "", "--plot {tmp} is a folder: give a file name"),
    ("--csv", "", "--csv {tmp} is a folder: give a file name"),
    ("--plot", "none/x.png", "--plot {tmp}/none/x.png: the folder {tmp}/none does not exist"),
    ("--csv", "none/x.csv", "--csv {tmp}/none/x.csv: the folder {tmp}/none does not exist"),
    ("--plot", "x.foo", "--plot {tmp}/x.foo: matplotlib cannot write .foo files; give a name ending in "),
])
def test_output_files_are_checked_before_anything_is_sent(sim_command, tmp_path, option, name, message):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    sim = sim_command()
    path = str(tmp_path / name) if name else str(tmp_path)
    result = torquill("step", sim.port, "--motor", "M1", "--speed", 20, option, path)
    assert result.returncode == 1
    assert result.stderr.startswith("torquill step: " + message.format(tmp=tmp_path))
    assert len(result.stderr.splitlines()) == 1
    assert sim.received() == b""


class WithoutSpeedError:
    """A controller whose firmware does not answer the speed-error read,
    from the start or from the step command on."""

    def __init__(self, controller, from_the_step):
        self._controller = controller
        self._answers = from_the_step  # until the step
        self._step_sent = False

    def __getattr__(self, name):
        return getattr(self._controller, name)

    def set_speed(self, motor, speed):
        self._step_sent = self._step_sent or speed != 0
        return self._controller.set_speed(motor, speed)

    def read_speed_error(self, motor):
        if self._answers and not self._step_sent:
            return self._controller.read_speed_error(motor)
        raise RuntimeError("Operation timed out")


@pytest.mark.parametrize("from_the_step, options, status, stderr, moved", [
    # Found out before the step: nothing is sent, one line says what to do.
    (False, [], 1, "torquill step: the speed error cannot be read (10 tries failed, the last: no "
                   "answer from address 128 at 38400 baud", False),
    # Not needed with --qpps: the step runs to its end.
    (False, ["--qpps", 12700], 0, "", True),
    # Found out after the step: the samples are written, and the motor stopped.
    (True, [], 1, "torquill step: the step ended early", True),
])
@pytest.mark.torquill_sim(frozen=False)
def test_a_speed_error_read_that_never_answers_ends_the_step(torquill_sim, monkeypatch, tmp_path, capsys,
                                                             from_the_step, options, status, stderr, moved):
    from torquill_cli import link
    from torquill_cli.__main__ import main

    from torquill_python import Torquill

    monkeypatch.setattr(link, "open_controller",
                        lambda *link: WithoutSpeedError(Torquill(*link), from_the_step))
    started = time.monotonic()
    assert main(["step", torquill_sim.port, "--motor", "M1", "--speed", "30", "--seconds", "0.3",
                 "--csv", str(tmp_path / "r.csv"), *map(str, options)]) == status
    assert time.monotonic() - started < 20  # far below forever
    out, err = capsys.readouterr()
    err = without_counters(err)
    assert err.startswith(stderr) and len(err.splitlines()) == (1 if stderr else 0)
    writes = [e["request_values"] for e in torquill_sim.exchanges() if e["kind"] == "write" and e["command"] != 14]
    assert writes == ([[30], [0]] if moved else [])
    assert torquill_sim.state()["m1"]["commanded"] == 0
    assert (tmp_path / "r.csv").exists() == moved
    if moved:
        assert out.rstrip().endswith("motor M1 stopped")


def test_a_wrong_baud_rate_is_one_line_and_no_motion(sim_command):
    sim = sim_command("--baud", 57600)
    result = torquill("step", sim.port, "--motor", "M1", "--speed", 20, "--baud", 9600)
    assert result.returncode == 1
    assert without_counters(result.stderr).splitlines() == [
        "torquill step: 10 tries reading the serial timeout (to arm the watchdog): no answer from address "
        "128 at 9600 baud "
        "within 100 ms (Operation timed out); check wiring, baud rate and address (torquill scan "
        "PORT); nothing was sent to the motor"]
    assert result.stdout == ""


@pytest.mark.parametrize("option, path", [
    ("--plot", "/proc/torquill.png"),  # a folder that exists and says it is writable to root
    ("--csv", "/proc/torquill.csv"),
    ("--trace", "/proc/torquill.trace"),
])
def test_an_unwritable_file_is_refused_before_the_motor_moves(motor_sim, option, path):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    result = torquill("step", motor_sim.port, "--motor", "M1", "--speed", "10", option, path)
    assert result.returncode == 1
    said = without_counters(result.stderr).splitlines()
    assert len(said) == 1 and path in said[0] and "cannot" in said[0], result.stderr
    assert motor_sim.received() == b""
    assert not os.path.exists(path)


def test_a_csv_through_a_link_to_a_file_not_made_yet(motor_sim, tmp_path):
    os.symlink(tmp_path / "made.csv", tmp_path / "link.csv")
    result = torquill("step", motor_sim.port, "--motor", "M1", "--speed", 10, "--seconds", 0.2,
                      "--csv", tmp_path / "link.csv")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "made.csv").read_text().startswith("time_s,")


def test_a_csv_to_a_pipe_reaches_its_reader(motor_sim, tmp_path):
    """The check before the motor moves must neither wait for a reader nor
    hand the waiting one an early end of file."""
    fifo = tmp_path / "step.csv"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        result = torquill("step", motor_sim.port, "--motor", "M1", "--speed", 10, "--seconds", 0.3,
                          "--csv", fifo, timeout=30)
        got = reader.communicate(timeout=30)[0]
    finally:
        reader.kill()
    assert result.returncode == 0, result.stderr
    assert got.startswith(b"time_s,"), got
