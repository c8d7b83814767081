"""Where TORQUILL_TRACE may point, and how the trace must never hurt the
program that writes it: opening never waits, a descriptor is written
without waiting, and the lines for sys.stderr never refuse another thread's
call nor swallow a KeyboardInterrupt.

Anything that could hang runs in a child process with a deadline."""
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from torquill_python import Motor, Torquill


pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="FIFOs, descriptors and signals of POSIX")

M1 = Motor.M1


def child(code, port, trace, timeout=10, **popen):
    """Runs `code` with `port` in a child whose TORQUILL_TRACE is `trace`."""
    environment = dict(os.environ, TORQUILL_TRACE=trace)
    program = "port = %r\n" % port + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, text=True,
                          timeout=timeout, **popen)


OPEN_AND_READ = """
    from torquill_python import Torquill
    try:
        print(Torquill(port, 38400, 200, 3, 128).read_serial_timeout())
    except RuntimeError as error:
        print(error)
"""


def test_a_fifo_nobody_reads_is_refused_at_once_and_one_with_a_reader_gets_the_lines(sim, tmp_path):
    fifo = tmp_path / "trace.fifo"
    os.mkfifo(fifo)
    started = time.monotonic()
    result = child(OPEN_AND_READ, sim.port, str(fifo))
    assert time.monotonic() - started < 5
    assert result.stdout.strip() == ("cannot open the trace file %r named by TORQUILL_TRACE: it is a FIFO that "
                                     "no process has open for reading" % str(fifo))

    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        result = child(OPEN_AND_READ, sim.port, str(fifo))
        assert result.stdout.strip() == "0"
        lines = os.read(reader, 1 << 16).decode("ascii").splitlines()
    finally:
        os.close(reader)
    assert lines[0].startswith("# trace version=2 ") and " outcome=value " in lines[1]
    assert lines[2].startswith("counters ")


def test_a_device_that_is_not_there_is_not_called_a_fifo(sim):
    # /dev/tty in a process with no controlling terminal (a service, cron)
    result = child(OPEN_AND_READ, sim.port, "/dev/tty", start_new_session=True, stdin=subprocess.DEVNULL)
    assert result.stdout.strip() == ("cannot open the trace file '/dev/tty' named by TORQUILL_TRACE: "
                                     "No such device or address")


@pytest.mark.parametrize("destination, reason", [
    ("{tmp}", "Is a directory"),
    ("{tmp}/missing/trace.log", "No such file or directory"),
    ("/dev/full", "No space left on device"),
    ("/proc/version", "(Permission denied|Input/output error)"),  # refused at the opening, or (root) the first write
    ("fd:0", "it is open for reading only"),
    ("fd:97", "no such descriptor is open"),
    ("fd:three", "fd: needs a descriptor number, as in fd:3"),
    ("fd:", "fd: needs a descriptor number, as in fd:3"),
])
def test_a_destination_that_takes_no_lines_is_a_clear_error_before_the_port_opens(sim, tmp_path, monkeypatch,
                                                                                  destination, reason):
    monkeypatch.setenv("TORQUILL_TRACE", destination.format(tmp=tmp_path))
    with pytest.raises(RuntimeError, match=r"named by TORQUILL_TRACE: %s$" % reason):
        Torquill(sim.port, 38400, 200, 3, 128)
    monkeypatch.delenv("TORQUILL_TRACE")
    assert Torquill(sim.port, 38400, 200, 3, 128).read_serial_timeout() == 0  # the port was not left open


READER_GOES_AWAY = """
    import os, signal
    from torquill_python import Torquill
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as many command-line programs have it
    if trace == "fifo":
        os.mkfifo("trace.fifo")
        reader = os.open("trace.fifo", os.O_RDONLY | os.O_NONBLOCK)
        os.environ["TORQUILL_TRACE"] = "trace.fifo"
    else:
        reader, writer = os.pipe()
        os.environ["TORQUILL_TRACE"] = "fd:%d" % writer
    controller = Torquill(port, 38400, 200, 3, 128)
    os.close(reader)
    print(controller.read_serial_timeout(), controller.read_serial_timeout())
"""


@pytest.mark.parametrize("trace", ["fifo", "pipe"])
def test_a_reader_that_goes_away_costs_the_lines_not_the_program(sim, tmp_path, trace):
    result = child("trace = %r\n" % trace + textwrap.dedent(READER_GOES_AWAY), sim.port, "", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "0 0\n"), result.stderr


@pytest.mark.parametrize("target", ["/dev/stderr", ">(cat >&2)"])
def test_standard_error_by_name_and_a_shells_process_substitution_take_the_trace(sim, target):
    code = "port = %r\n" % sim.port + textwrap.dedent(OPEN_AND_READ)
    script = 'traced() { TORQUILL_TRACE="$1" "$0" -c "$CODE"; }; traced %s' % target
    result = subprocess.run(["bash", "-c", script, sys.executable], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, CODE=code))
    assert result.stdout.strip() == "0", result.stderr
    assert " outcome=value " in result.stderr and "\ncounters " in result.stderr


def test_a_descriptor_is_written_without_waiting_and_lost_lines_are_counted(sim, monkeypatch):
    """Nobody reads the pipe while 200 exchanges are made: the calls go on,
    the lines that did not fit are dropped, and the counters line says how
    many."""
    from torquill_cli.trace_lines import parse_attempt, parse_counters, parse_opening
    read_end, write_end = os.pipe()
    try:
        import fcntl
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)  # one page: a few dozen lines
        monkeypatch.setenv("TORQUILL_TRACE", "fd:%d" % write_end)
        controller = Torquill(sim.port, 38400, 200, 3, 128)
        for _ in range(200):
            assert controller.read_serial_timeout() == 0
        assert os.get_blocking(write_end), "the program's own descriptor keeps its flags"
        os.set_blocking(read_end, False)
        data = _read_waiting(read_end)  # room again: the counters line goes in
        del controller
        gc.collect()
        data += _read_waiting(read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    lines = data.decode("ascii").splitlines()
    written = sum(" outcome=value " in line for line in lines)
    counters = parse_counters(lines[-1])
    assert counters is not None and counters.counts["attempts"] == 200
    assert 0 < written < 200 and counters.dropped == 200 - written
    # whole lines only: each one a record, the opening or the counters
    assert all(parse_attempt(line) or parse_counters(line) or parse_opening(line) for line in lines)


def test_a_full_socket_costs_lines_and_the_programs_own_socket_keeps_waiting(sim, monkeypatch):
    # stdout and stderr of a service are often a socket to its logger
    import socket
    ours, logger = socket.socketpair()
    with ours, logger:
        try:
            while True:
                ours.send(b"x" * 65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            pass  # full: the logger is behind
        monkeypatch.setenv("TORQUILL_TRACE", "fd:%d" % ours.fileno())
        controller = Torquill(sim.port, 38400, 200, 3, 128)
        assert [controller.read_serial_timeout() for _ in range(20)] == [0] * 20
        assert os.get_blocking(ours.fileno()), "the program's socket must still wait"
        del controller
        gc.collect()


def _read_waiting(fd):
    try:
        return os.read(fd, 1 << 20)
    except BlockingIOError:
        return b""


def test_the_counters_pipe_counts_each_outcome_per_address_as_the_lines_come(sim):
    from torquill_cli.counters_pipe import CountersPipe
    pipe = CountersPipe()
    try:
        with pipe.tracing():
            controller = Torquill(sim.port, 38400, 100, 3, 128)
        assert "TORQUILL_TRACE" not in os.environ or os.environ["TORQUILL_TRACE"] != pipe.value
        sim.inject("drop", None)
        assert controller.set_speed(M1, 10) is True
        for _ in range(3):
            controller.read_encoder(M1)
        deadline = time.monotonic() + 10
        while pipe.totals().get((sim.port, 128), {}).get("attempts", 0) < 5:  # live, before the release
            assert time.monotonic() < deadline, pipe.totals()
            time.sleep(0.01)
        del controller
        gc.collect()
    finally:
        pipe.close()
    counts = pipe.totals()[(sim.port, 128)]
    assert (counts["attempts"], counts["retries"], counts["timeouts"], counts["port_errors"]) == (5, 1, 1, 0)
    assert pipe.dropped() == 0


def test_two_threads_sharing_an_object_that_traces_to_python_stderr_never_see_already_borrowed(sim, tmp_path,
                                                                                               monkeypatch):
    monkeypatch.setenv("TORQUILL_TRACE", "-")
    log = open(tmp_path / "stderr.log", "w")
    monkeypatch.setattr(sys, "stderr", log)  # a real file: its writes let the interpreter lock go
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    refused = []

    def calls():
        for _ in range(150):
            try:
                controller.read_serial_timeout()
            except RuntimeError as error:
                refused.append(str(error))

    threads = [threading.Thread(target=calls) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    del controller
    gc.collect()
    log.close()
    assert refused == []
    lines = (tmp_path / "stderr.log").read_text().splitlines()
    assert sum(" outcome=value " in line for line in lines) == 300
    assert lines[-1].startswith("counters ") and " attempts=300 " in lines[-1]


SLOW_STDERR = """
    import signal, sys, time
    from torquill_python import Torquill
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Slow:
        def write(self, text):
            time.sleep(0.05)
            return len(text)
        def flush(self):
            pass

    controller = Torquill(port, 38400, 200, 3, 128)
    sys.stderr = Slow()
    print("ready", flush=True)
    calls = 0
    try:
        while calls < 400:
            controller.read_serial_timeout()
            calls += 1
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted after", calls)
"""


def test_ctrl_c_while_a_slow_python_stderr_takes_the_trace_reaches_the_program(sim):
    environment = dict(os.environ, TORQUILL_TRACE="-")
    program = "port = %r\n" % sim.port + textwrap.dedent(SLOW_STDERR)
    process = subprocess.Popen([sys.executable, "-c", program], env=environment, stdout=subprocess.PIPE,
                               text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.5)  # most of the time goes in the slow writes
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=30)
    finally:
        process.kill()
    assert out.startswith("interrupted after"), out
