"""TORQUILL_TRACE: a line per attempt on the line, naming each fault the
simulated controller puts on its replies, and the link counters at the end."""
import gc
import os
import re
import sys

import pytest

from torquill_python import Motor, Torquill

M1 = Motor.M1
ATTEMPT = re.compile(r"^(\d+\.\d{6}) port=(\S+) address=(\d+) command=(\d+) exchange=(read|write) "
                     r"attempt=(\d+) outcome=(\w+) sent=([0-9A-F]+|-) received=([0-9A-F]+|-)( error=[!-~]+)?$")


def traced_lines(path):
    with open(path, encoding="ascii") as trace:
        return trace.read().splitlines()


def attempts(lines):
    """(outcome, exchange, attempt, sent, received) of each attempt line."""
    found = []
    for line in lines:
        if line.startswith("#") or line.startswith("counters "):
            continue
        match = ATTEMPT.match(line)
        assert match, line
        found.append((match[7], match[5], int(match[6]), match[8], match[9]))
    return found


@pytest.mark.skipif(sys.platform == "win32", reason="hangs up the simulator's pseudo-terminal")
def test_a_run_with_injected_faults_names_each_fault(torquill_sim, tmp_path, monkeypatch):
    sim = torquill_sim  # its own simulator: the hang-up ends its line
    path = tmp_path / "trace.log"
    monkeypatch.setenv("TORQUILL_TRACE", str(path))
    controller = Torquill(sim.port, 38400, 100, 3, 128)
    # A write: silence, then a wrong byte, then the acknowledgement.
    sim.inject("drop", "wrong_ack", None)
    assert controller.set_speed(M1, 64) is True
    # Reads: a damaged CRC, a reply without its last byte, random bytes
    # before the reply, then one that is whole.
    sim.inject("corrupt", "short", "noise", None)
    for failure in ("crc mismatch during reading", "Operation timed out", "crc mismatch during reading"):
        with pytest.raises(RuntimeError, match=failure):
            controller.read_encoder(M1)
    assert controller.read_serial_timeout() == 0
    # The line goes away.
    sim.inject("hangup")
    with pytest.raises(RuntimeError):
        controller.read_encoder(M1)
    del controller
    gc.collect()

    lines = traced_lines(path)
    assert re.match(r"^# trace version=2 port=\S+ opened=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ pid=\d+$", lines[0])
    found = attempts(lines)
    noise = found.pop(5)
    assert found == [
        ("timeout", "write", 1, "800040739E", "-"),
        ("wrong_ack", "write", 2, "800040739E", "00"),
        ("ack", "write", 3, "800040739E", "FF"),
        ("crc_mismatch", "read", 1, "8010", "0000000000B1" + "%02X" % (0x7D ^ 0xFF)),
        ("cut_short", "read", 1, "8010", "0000000000B1"),
        ("value", "read", 1, "800F", "002B64"),
        ("port_error", "read", 1, "8010", "-"),
    ]
    assert noise[:4] == ("crc_mismatch", "read", 1, "8010") and len(noise[4]) == 14
    assert re.search(r'outcome=port_error sent=8010 received=- error=[^ "]+$', lines[-2])
    assert lines[-1] == ("counters port=%s address=128 attempts=8 retries=2 timeouts=1 crc_mismatches=2 "
                         "cut_short=1 wrong_acks=1 port_errors=1 interrupted=0 dropped=0" % sim.port)
    times = [float(line.split()[0]) for line in lines if line[0].isdigit()]
    assert times[0] == 0.0 and times == sorted(times)


def test_no_trace_without_the_variable_and_standard_error_for_a_dash(sim, tmp_path, monkeypatch, capfd):
    monkeypatch.delenv("TORQUILL_TRACE", raising=False)
    monkeypatch.chdir(tmp_path)
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    assert controller.read_serial_timeout() == 0
    del controller
    assert list(tmp_path.iterdir()) == []
    assert capfd.readouterr().err == ""

    monkeypatch.setenv("TORQUILL_TRACE", "-")
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    assert controller.read_serial_timeout() == 0
    del controller
    err = capfd.readouterr().err.splitlines()
    assert err[0].startswith("# trace version=2 port=")
    assert attempts(err) == [("value", "read", 1, "800F", "002B64")]
    assert err[-1].startswith("counters ") and " attempts=1 " in err[-1]


def test_a_trace_file_that_cannot_be_opened_is_refused_before_the_port(sim, tmp_path, monkeypatch):
    monkeypatch.setenv("TORQUILL_TRACE", str(tmp_path / "no such folder" / "trace.log"))
    with pytest.raises(RuntimeError, match=r"cannot open the trace file .*TORQUILL_TRACE: No such file"):
        Torquill(sim.port, 38400, 200, 3, 128)
    monkeypatch.delenv("TORQUILL_TRACE")
    assert Torquill(sim.port, 38400, 200, 3, 128).read_serial_timeout() == 0  # the port was not left open


@pytest.mark.skipif(sys.platform == "win32", reason="a timer's signal during the wait")
def test_a_ctrl_c_during_an_attempt_is_an_interrupted_attempt_not_a_port_error(sim, tmp_path, monkeypatch):
    import signal

    def ctrl_c(signum, frame):
        raise KeyboardInterrupt

    path = tmp_path / "trace.log"
    monkeypatch.setenv("TORQUILL_TRACE", str(path))
    controller = Torquill(sim.port, 38400, 2000, 3, 128)
    sim.inject("drop")
    previous = signal.signal(signal.SIGALRM, ctrl_c)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(KeyboardInterrupt):
            controller.read_encoder(M1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert controller.read_serial_timeout() == 0
    del controller
    gc.collect()
    lines = traced_lines(path)
    assert lines[1].endswith(" outcome=interrupted sent=8010 received=- error=interrupted%20by%20a%20signal")
    assert lines[-1].endswith(" attempts=2 retries=0 timeouts=0 crc_mismatches=0 cut_short=0 wrong_acks=0 "
                              "port_errors=0 interrupted=1 dropped=0")


@pytest.mark.skipif(sys.platform != "win32", reason="the descriptor destination of POSIX")
def test_a_descriptor_destination_is_refused_on_windows(monkeypatch):
    monkeypatch.setenv("TORQUILL_TRACE", "fd:2")
    with pytest.raises(RuntimeError, match="descriptors are not available on Windows: name a file or -$"):
        Torquill("COM250", 38400, 100, 3, 128)


def test_the_opening_line_carries_the_format_version_and_an_escaped_port_name(tmp_path, monkeypatch):
    path = tmp_path / "trace.log"
    monkeypatch.setenv("TORQUILL_TRACE", str(path))
    with pytest.raises(RuntimeError):
        Torquill("no such port \x1b]0;x\x07 o'clock\\", 38400, 100, 3, 128)
    (line,) = traced_lines(path)
    assert re.match(r"^# trace version=2 port=no%20such%20port%20%1B]0;x%07%20o%27clock%5C opened=\S+Z pid=\d+$",
                    line)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_writes_nothing_to_the_parents_trace(sim, tmp_path, monkeypatch):
    path = tmp_path / "trace.log"
    monkeypatch.setenv("TORQUILL_TRACE", str(path))
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    assert controller.set_speed(M1, 10) is True
    child = os.fork()
    if child == 0:
        # As a worker that ends normally: its copy of the object goes, and
        # its calls fail.
        status = 0
        try:
            controller.set_speed(M1, 20)
            status = 2
        except RuntimeError:
            pass
        del controller
        gc.collect()
        os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    del controller
    gc.collect()

    lines = traced_lines(path)
    assert [line for line in lines if line.startswith("counters ")] == [
        "counters port=%s address=128 attempts=1 retries=0 timeouts=0 crc_mismatches=0 cut_short=0 wrong_acks=0 "
        "port_errors=0 interrupted=0 dropped=0" % sim.port]
    assert len(attempts(lines)) == 1
