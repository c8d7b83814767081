"""`torquill follow` shows what another process commands and reads, from the
trace that process writes; `--trace` and the link counters of the commands
that talk to a controller."""

import os
import select
import signal
import subprocess
import sys
import time

from cli_processes import start_torquill, torquill

# A program of the user's own, which holds the port while follow watches.
DRIVER = """
import sys
from torquill_python import Motor, Torquill
controller = Torquill(sys.argv[1], 38400, 500, 3, 128)
controller.set_speed(Motor.M1, 40)
controller.set_speed_duty(Motor.M2, -1200)
controller.read_encoder_speed(Motor.M1)
controller.read_speed_error(Motor.M1)
sys.stdin.readline()  # until the test has seen it in follow
controller.set_speed(Motor.M1, 0)
controller.set_speed_duty(Motor.M2, 0)
"""


def lines_until(process, wanted, seconds=30):
    """The lines `process` prints up to the first that holds `wanted`."""
    lines, pending = [], ""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 4096).decode()
        assert chunk, "follow ended early"
        pending += chunk
        *complete, pending = pending.split("\n")
        lines += complete
        if any(wanted in line for line in complete):
            return lines
    raise AssertionError("no line with %r in %r" % (wanted, lines))


def test_follow_shows_what_a_separate_process_commanded(torquill_sim, tmp_path):
    trace = tmp_path / "trace.log"
    trace.write_text("")
    follow = start_torquill("follow", trace, "--interval", 0.02)
    driver = subprocess.Popen([sys.executable, "-c", DRIVER, torquill_sim.port], stdin=subprocess.PIPE,
                              env=dict(os.environ, TORQUILL_TRACE=str(trace)))
    try:
        lines = lines_until(follow, "speed:40")
        driver.communicate(b"\n", timeout=60)
        lines += lines_until(follow, "speed:0")
    finally:
        driver.kill()
        follow.send_signal(signal.SIGINT)
        follow.communicate(timeout=30)
    assert follow.returncode == 130 and driver.returncode == 0
    names = lines[0].split()
    assert names[:3] == ["time_s", "M1_commanded", "M1_position"] and names[-1] == "faults_last_minute"
    rows = [dict(zip(names, line.split())) for line in lines[1:]]
    seen = [(row["M1_commanded"], row["M2_commanded"], row["M1_speed"], row["M1_speed_error"]) for row in rows]
    assert ("speed:40", "duty:-1200", "4000", "0") in seen
    assert seen[-1] == ("speed:0", "duty:0", "4000", "0")
    assert rows[-1]["M2_position"] == "-"  # never read by the program
    assert rows[-1]["faults_last_minute"] == "0"


def test_follow_counts_the_faults_of_the_last_minute_and_starts_again_on_a_new_run(tmp_path):
    trace = tmp_path / "trace.log"
    attempt = ("{t} port=/dev/ttyX address=128 command=0 exchange=write attempt=1 outcome={o} "
               "sent=800028E1D4 received={r}\n")
    trace.write_text("# trace port=/dev/ttyX opened=2026-01-01T00:00:00Z pid=1\n"
                     + attempt.format(t="0.000000", o="timeout", r="-")
                     + attempt.format(t="10.000000", o="crc_mismatch", r="-")  # not a write's outcome, still a fault
                     + attempt.format(t="65.000000", o="wrong_ack", r="80")
                     + attempt.format(t="65.100000", o="ack", r="FF"))
    result = torquill("follow", trace, "--count", 1)
    assert result.returncode == 0, result.stderr
    header, line = result.stdout.splitlines()
    row = dict(zip(header.split(), line.split()))
    assert row["M1_commanded"] == "speed:40" and row["M2_commanded"] == "-"
    assert row["faults_last_minute"] == "2"  # the time-out at 0 s is more than a minute old

    with open(trace, "a") as more:
        more.write("# trace port=/dev/ttyX opened=2026-01-01T00:05:00Z pid=2\n")
    result = torquill("follow", trace, "--count", 1)
    assert result.stdout.splitlines()[-1].split()[1:] == ["-"] * 14 + ["0"]


def test_follow_refuses_a_missing_file(tmp_path):
    result = torquill("follow", tmp_path / "none.log", "--count", 1)
    assert result.returncode == 1
    assert result.stderr.strip() == "torquill follow: cannot read %s: No such file or directory" % (
        tmp_path / "none.log")


def test_trace_option_writes_the_trace_and_the_counters_come_after_an_error(torquill_sim, tmp_path):
    trace = tmp_path / "trace.log"
    # One good sample, then the line goes away mid-run.
    torquill_sim.inject(*[None] * 12, "hangup")
    result = torquill("monitor", torquill_sim.port, "--count", 5, "--interval", 0.01, "--trace", trace, "-v")
    assert result.returncode == 1
    err = result.stderr.splitlines()
    assert len(err) == 2 and err[0].startswith("torquill monitor: the device went away")
    assert err[1] == ("torquill monitor: link to address 128 on %s: 13 attempts, 0 retries, 0 time-outs, "
                       "0 CRC mismatches, 0 cut short, 0 wrong acknowledgements, 1 port errors" % torquill_sim.port)
    lines = trace.read_text().splitlines()
    assert lines[0].startswith("# trace port=%s " % torquill_sim.port)
    assert sum(" outcome=value " in line for line in lines) == 12
    assert " outcome=port_error " in lines[-2] and lines[-1].startswith("counters ")


def test_a_trace_file_that_cannot_be_written_is_a_clear_error(torquill_sim, tmp_path):
    result = torquill("monitor", torquill_sim.port, "--count", 1, "--trace", tmp_path / "no" / "trace.log")
    assert result.returncode == 1
    assert result.stderr.strip() == ("torquill monitor: cannot write the trace file %s: No such file or directory"
                                     % (tmp_path / "no" / "trace.log"))
    assert torquill_sim.received() == b""
