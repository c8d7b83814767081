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
from torquill_cli.follow import READ_PIECE, TraceFollower
from torquill_cli.line_splitter import LINE_CAP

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


def test_follow_keeps_up_with_a_storm_of_faults_and_skips_a_line_without_end(tmp_path):
    # A program whose adapter was unplugged writes some 300 000 port errors a
    # second; a damaged file may hold megabytes without a newline.
    trace = tmp_path / "trace.log"
    storm = "".join("%.6f port=/dev/ttyX address=128 command=16 exchange=read attempt=1 outcome=port_error "
                    "sent=- received=- error=Input/output%%20error\n" % (n * 3e-6) for n in range(300000))
    good = "9.000000 port=/dev/ttyX address=128 command=0 exchange=write attempt=1 outcome=ack sent=800028E1D4 received=FF\n"
    trace.write_text(storm + "A" * (8 << 20) + "\n" + good)
    result = torquill("follow", trace, "--count", 1, timeout=40)
    assert result.returncode == 0, result.stderr
    header, line = result.stdout.splitlines()
    row = dict(zip(header.split(), line.split()))
    assert row["time_s"] == "9.000" and row["M1_commanded"] == "speed:40"
    assert row["faults_last_minute"] == "300000"


def test_follow_holds_no_more_than_a_line_of_a_file_that_has_no_newline(tmp_path):
    trace = tmp_path / "trace.log"
    trace.write_bytes(b"x" * (LINE_CAP * 3))
    follower = TraceFollower(str(trace))
    try:
        assert list(follower.lines()) == []
        assert len(follower.splitter.pending) <= LINE_CAP
        with open(trace, "ab") as more:
            more.write(b"still the long line\n# trace port=/dev/ttyX\npart")
        assert list(follower.lines()) == ["# trace port=/dev/ttyX"]
    finally:
        follower.close()


WRITE = ("{t} port=/dev/ttyX address={a} command={c} exchange=write attempt=1 outcome=ack sent={s} "
         "received=FF\n")
SPEED_40 = dict(c=0, s="800028E1D4")  # set_speed(M1, 40)
SPEED_M2_5 = dict(c=4, s="800405B5E0")  # set_speed(M2, 5)


def rows_of(lines):
    names = lines[0].split()
    return [dict(zip(names, line.split())) for line in lines[1:]]


def test_follow_waits_for_its_file_reads_it_as_it_grows_and_starts_again_when_it_is_replaced(tmp_path):
    trace = tmp_path / "later.trace"
    follow = start_torquill("follow", trace, "--interval", 0.02)
    try:
        deadline = time.monotonic() + 30
        while follow.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([follow.stderr], [], [], 0.1)
            if ready:
                assert follow.stderr.readline() == "torquill follow: waiting for %s to appear\n" % trace
                break
        with open(trace, "w") as growing:
            growing.write(WRITE.format(t="0.1", a=128, **SPEED_40))
            growing.flush()
            lines = lines_until(follow, "speed:40")
            growing.write(WRITE.format(t="0.2", a=128, **SPEED_M2_5)[:30])  # half a line: not read yet
            growing.flush()
            time.sleep(0.2)
            growing.write(WRITE.format(t="0.2", a=128, **SPEED_M2_5)[30:])
            growing.flush()
            lines += lines_until(follow, "speed:5")
        replacement = tmp_path / "new.trace"
        replacement.write_text(WRITE.format(t="7.5", a=128, **SPEED_M2_5))
        os.replace(replacement, trace)
        lines += lines_until(follow, "7.500 ")
    finally:
        follow.send_signal(signal.SIGINT)
        follow.communicate(timeout=30)
    rows = rows_of(lines)
    assert [(row["time_s"], row["M1_commanded"], row["M2_commanded"]) for row in rows] == [
        ("0.100", "speed:40", "-"), ("0.200", "speed:40", "speed:5"),
        ("7.500", "-", "speed:5")]  # the replaced file's run alone
    assert follow.returncode == 130


def test_follow_lists_the_addresses_and_shows_the_one_asked_for(tmp_path):
    trace = tmp_path / "run.trace"
    trace.write_text(WRITE.format(t="0.1", a=128, **SPEED_40)
                     + WRITE.format(t="0.2", a=129, **SPEED_M2_5).replace("800405B5E0", "810405B5E0"))
    result = torquill("follow", trace, "--count", 1, "--address", 129)
    assert result.returncode == 0, result.stderr
    row, = rows_of(result.stdout.splitlines())
    assert (row["M1_commanded"], row["M2_commanded"]) == ("-", "speed:5")


def test_a_line_without_end_is_not_kept_whole(tmp_path):
    trace = tmp_path / "run.trace"
    with open(trace, "wb") as endless:
        endless.write(b"x" * (8 << 20))  # far over the cap on a line, and no newline
        endless.write(b"\n" + WRITE.format(t="0.1", a=128, **SPEED_40).encode())
    result = torquill("follow", trace, "--count", 1)
    assert result.returncode == 0, result.stderr
    assert rows_of(result.stdout.splitlines())[0]["M1_commanded"] == "speed:40"


def test_follow_says_when_its_file_never_appeared(tmp_path):
    result = torquill("follow", tmp_path / "none.log", "--count", 1)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "torquill follow: waiting for %s to appear" % (tmp_path / "none.log"),
        "torquill follow: cannot read %s: No such file or directory" % (tmp_path / "none.log")]
    result = torquill("follow", tmp_path, "--count", 1)
    assert (result.returncode, result.stderr.strip()) == (1, "torquill follow: cannot read %s: not a file" % tmp_path)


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
    assert lines[0].startswith("# trace version=2 port=%s " % torquill_sim.port)
    assert sum(" outcome=value " in line for line in lines) == 12
    assert " outcome=port_error " in lines[-2] and lines[-1].startswith("counters ")


def test_a_trace_file_that_cannot_be_written_is_a_clear_error(torquill_sim, tmp_path):
    result = torquill("monitor", torquill_sim.port, "--count", 1, "--trace", tmp_path / "no" / "trace.log")
    assert result.returncode == 1
    assert result.stderr.strip() == ("torquill monitor: cannot write the trace file %s: No such file or directory"
                                     % (tmp_path / "no" / "trace.log"))
    # /dev/tty without a controlling terminal is no FIFO, whatever the error number
    result = torquill("monitor", torquill_sim.port, "--count", 1, "--trace", "/dev/tty",
                      start_new_session=True, stdin=subprocess.DEVNULL)
    assert result.stderr.strip() == "torquill monitor: cannot write the trace file /dev/tty: No such device or address"
    assert torquill_sim.received() == b""


def test_a_file_growing_faster_than_it_is_read_is_read_a_look_at_a_time(tmp_path):
    line = "0.100000 port=/dev/ttyX address=128 command=16 exchange=read attempt=1 outcome=value sent=8010 " \
           "received=00000064007693\n"
    trace = tmp_path / "run.trace"
    count = 3 * READ_PIECE // len(line)
    trace.write_text(line * count)
    follower = TraceFollower(str(trace))
    try:
        look = follower.lines()
        first = [next(look)]
        with open(trace, "a") as growing:  # the writer adds more while the look reads
            growing.write(line * count)
        first += look
        assert len(first) == count  # what the file held when the look began, no more
        assert len(list(follower.lines())) == count
        with open(trace, "a") as growing:
            growing.write(line * count)
        hurried = list(follower.lines(until=0.0))  # the look's time is up after its first piece
        assert 0 < len(hurried) < count
        assert len(hurried) + len(list(follower.lines())) == count
    finally:
        follower.close()
