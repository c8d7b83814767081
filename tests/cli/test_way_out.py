"""Every way out of every program that moves a motor, against a simulated
controller whose settings are not the defaults: afterwards each channel's
last command (as the host sent it, whatever the watchdog did) is 0 and the
watchdog setting is as found; after SIGKILL the watchdog of drive and step
is left armed, and has stopped the motors.

The rows run side by side, each with a simulator of its own; the table of
results is printed."""

import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from cli_processes import Terminal

from torquill_sim import Simulator

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")
FOUND = {128: 37, 129: 38}  # the serial timeouts the controllers start with, longer than any armed
# The watchdog each program arms: drive and step with --timeout 1000 (twice
# it and 0.1 s, so that the wait after a failed call cannot trip it),
# control_loop.py its own 0.5 s.
ARMED = {"drive": 21, "step": 21, "control_loop.py": 5}
# set_speed, drive, turn, duty: the commands that move a motor.
MOTION = {0, 1, 4, 5, 8, 9, 10, 11, 32, 33, 34}
# A closed terminal races the second SIGHUP against the stop: run it this often.
CLOSED_TERMINAL_RUNS = 12


def _sigint_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # a background shell may ignore it


# program: (command line with {port}, the same for a short run to its end, addresses)
PROGRAMS = {
    "step": ([sys.executable, "-m", "torquill_cli", "step", "{port}", "--motor", "M1", "--speed", "50",
              "--timeout", "1000", "--seconds"], ["30"], ["0.3"], (128,)),
    "demo.py": ([sys.executable, os.path.join(EXAMPLES, "demo.py"), "--port", "{port}", "--timeout", "1000",
                 "--step-seconds"], ["30"], ["0.05"], (128,)),
    "two_controllers.py": ([sys.executable, os.path.join(EXAMPLES, "two_controllers.py"), "--port", "{port}",
                            "--seconds"], ["1"], ["0.05"], (128, 129)),
    "control_loop.py": ([sys.executable, os.path.join(EXAMPLES, "control_loop.py"), "--port", "{port}",
                         "--timeout", "1000", "--seconds"], ["30"], ["0.5"], (128,)),
}


def channels(sim, addresses):
    return {(address, motor): sim.state(address)[motor] for address in addresses for motor in ("m1", "m2")}


def moving(sim, addresses):
    return any(c["last_command"] != 0 for c in channels(sim, addresses).values())


def signals(*numbers, paused=False):
    """Send ``numbers`` 0.2 s apart; ``paused``: with the simulator stopped
    meanwhile, so that the second one lands during the program's stop."""
    def way_out(process, sim, terminal=None):
        if paused:
            os.kill(sim.pid, signal.SIGSTOP)
        try:
            for n, number in enumerate(numbers):
                if n:
                    time.sleep(0.2)
                process.send_signal(number)
            if paused:
                time.sleep(0.2)
        finally:
            if paused:
                os.kill(sim.pid, signal.SIGCONT)
    return way_out


def closed_pipe(process, sim, terminal=None):
    process.stdout.close()


def closed_terminal(delay):
    """The terminal window closed: the line hangs up (SIGHUP from the
    kernel), and the shell that ran the command passes on a SIGHUP of its
    own ``delay`` seconds later, somewhere in the command's stop."""
    def way_out(process, sim, terminal):
        terminal.hang_up()
        time.sleep(delay)
        process.send_signal(signal.SIGHUP)
    return way_out


def quit_key(process, sim, terminal):
    terminal.type("q")


def the_end(process, sim, terminal=None):
    pass  # the short run ends by itself


def faults(count):
    """Damaged replies, ``count`` of them: the program ends with an error,
    and its stops find a clean line again."""
    def way_out(process, sim, terminal=None):
        sim.inject(*["corrupt"] * count)
    return way_out


def run_row(program, way_out, expected_status):
    """One row: the program started, moving, then ``way_out``; returns the
    exit status, what it said, each channel's state (its last command as
    the host sent it) and each controller's serial timeout."""
    try:
        return _run_row(program, way_out, expected_status)
    except Exception as error:  # one row's trouble is that row's result
        return None, "%s: %s" % (type(error).__name__, error), {}, {}, []


def _run_row(program, way_out, expected_status):
    command, long_run, short_run, addresses = PROGRAMS.get(program, ([], [], [], (128,)))
    short = way_out is the_end
    with Simulator(addresses=addresses, frozen=False, time_constant=0.05) as sim:
        for address in addresses:
            sim.set_state(address=address, serial_timeout=FOUND[address])
        terminal = None
        if program == "drive":
            terminal = Terminal(sim.port, "--timeout", 1000)
            process = terminal.process
            wait_until(lambda: b"samples" in terminal.output, process)
            terminal.type("1++")  # M1 only: M2 is never commanded
        else:
            process = subprocess.Popen([a.format(port=sim.port) for a in command + (short_run if short else long_run)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       preexec_fn=_sigint_default)
        if not short:
            wait_until(lambda: moving(sim, addresses), process)
            time.sleep(0.1)
        way_out(process, sim, terminal)
        if terminal is not None:
            status = terminal.wait()
            err = terminal.output.decode(errors="replace")
        else:
            # A bound for a hang, not a timing: demo.py meets its damaged
            # replies only when its 30 s step ends, and each damaged reply
            # then costs the next call the wait for a late reply (2 s here).
            try:
                _, err = process.communicate(timeout=60)
            except ValueError:  # standard output closed by the row itself
                err = process.stderr.read()
                process.wait(timeout=60)
            status = process.returncode
        if expected_status == -signal.SIGKILL:
            time.sleep(ARMED[program] / 10 + 0.2)  # the watchdog's period
        found = channels(sim, addresses)
        timeouts = {address: sim.state(address)["serial_timeout"] for address in addresses}
        writes = [e for e in sim.exchanges() if e["kind"] == "write"]
    return status, err, found, timeouts, writes


def wait_until(condition, process):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline and process.poll() is None, "never moved"
        time.sleep(0.02)


CATCHABLE = [("SIGINT", signals(signal.SIGINT), 130), ("SIGTERM", signals(signal.SIGTERM), 143),
             ("SIGHUP", signals(signal.SIGHUP), 129), ("SIGQUIT", signals(signal.SIGQUIT), 131),
             ("SIGTERM, SIGTERM in the stop", signals(signal.SIGTERM, signal.SIGTERM, paused=True), 143),
             ("SIGHUP, SIGHUP in the stop", signals(signal.SIGHUP, signal.SIGHUP, paused=True), 129),
             ("Ctrl-C, Ctrl-C in the stop", signals(signal.SIGINT, signal.SIGINT, paused=True), 130)]

ROWS = ([(program, name, way_out, status) for program in ("step", "demo.py", "control_loop.py")
         for name, way_out, status in CATCHABLE]
        + [("two_controllers.py", name, way_out, status) for name, way_out, status in CATCHABLE[:4]]
        + [(program, "closed pipe", closed_pipe, 141) for program in ("demo.py", "control_loop.py",
                                                                      "two_controllers.py")]
        + [(program, "the end", the_end, 0) for program in PROGRAMS]
        + [("step", "an error", faults(10), 1), ("demo.py", "an error", faults(3), 1),
           ("two_controllers.py", "an error", faults(3), 1), ("drive", "an error", faults(10), 1)]
        + [(program, "SIGKILL", signals(signal.SIGKILL), -signal.SIGKILL)
           for program in ("step", "control_loop.py")]
        + [("drive", "q", quit_key, 0), ("drive", "SIGTERM", signals(signal.SIGTERM), 143),
           ("drive", "SIGQUIT", signals(signal.SIGQUIT), 131),
           ("drive", "SIGTERM, SIGTERM in the stop", signals(signal.SIGTERM, signal.SIGTERM, paused=True), 143),
           ("drive", "SIGKILL", signals(signal.SIGKILL), -signal.SIGKILL)]
        + [("drive", "closed terminal #%d" % (n + 1), closed_terminal(0.002 * n), 129)
           for n in range(CLOSED_TERMINAL_RUNS)])


def check(row, result):
    program, name, _, expected = row
    status, err, found, timeouts, writes = result
    if status is None:
        return [err]
    problems = []
    if not any(e["command"] in MOTION for e in writes):
        problems.append("never moved")
    if status != expected:
        problems.append("status %s" % status)
    if "COULD NOT" in err or "Traceback" in err:
        problems.append("said: " + " | ".join(l for l in err.splitlines() if "COULD NOT" in l or "Error" in l))
    if expected == -signal.SIGKILL:
        if any(t != ARMED[program] for t in timeouts.values()):
            problems.append("watchdog %s, not left armed" % timeouts)
        if any(c["commanded"] for c in found.values()):
            problems.append("the watchdog did not stop the motors")
    else:
        running = {key: c["last_command"] for key, c in found.items() if c["last_command"]}
        if running:
            problems.append("left running: %s" % running)
        if timeouts != {a: FOUND[a] for a in timeouts}:
            problems.append("watchdog %s, found %s" % (timeouts, FOUND))
    if program == "drive" and any(e["command"] in (4, 5) for e in writes):
        problems.append("M2 written though never commanded")
    return problems


def test_every_way_out_stops_what_was_commanded_and_puts_the_watchdog_back():
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda row: run_row(row[0], row[2], row[3]), ROWS))
    table = []
    failures = []
    for row, result in zip(ROWS, results):
        problems = check(row, result)
        status, _, found, timeouts, _ = result
        last = " ".join("%d %s %d" % (a, m.upper(), c["last_command"]) for (a, m), c in found.items())
        table.append("%-19s %-30s %5s  %-40s watchdog %s  %s" % (
            row[0], row[1], status, last, ",".join(str(t) for t in timeouts.values()),
            "; ".join(problems) or "ok"))
        if problems:
            failures.append(table[-1] + "\n    said: " + result[1][-600:].replace("\n", "\n    "))
    print("\n" + "\n".join(table))
    closed = [r for row, r in zip(ROWS, results) if row[1].startswith("closed terminal")]
    print("closed terminal: %d runs, %d left a motor running" % (
        len(closed), sum(1 for r in closed if any(c["last_command"] for c in r[2].values()))))
    assert not failures, "\n".join(failures)


def test_a_third_ctrl_c_abandons_the_stop_and_says_so():
    def three_ctrl_c(process, sim, terminal=None):
        signals(signal.SIGINT, signal.SIGINT, signal.SIGINT, paused=True)(process, sim)

    status, err, _, _, _ = run_row("step", three_ctrl_c, 1)
    assert status == 1
    assert "torquill step: stopping the motors first; one more Ctrl-C abandons the stop" in err
    assert ("torquill step: STOP ABANDONED BY A THIRD CTRL-C, LEFT UNDONE: STOP M1, PUT THE SERIAL "
            "TIMEOUT BACK TO %d; do it by hand" % FOUND[128]) in err


def test_ctrl_c_at_the_terminal_reaches_the_example_alone():
    """Without --port the simulator is a process of the example's: a Ctrl-C
    typed at the terminal goes to the whole foreground group, and must not
    take the simulator down before the example's stops."""
    def run(name, *args):
        process = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=lambda: (os.setpgrp(), _sigint_default()))
        time.sleep(3)  # the simulator started, the motors moving
        os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=30)
        return name, process.returncode, err, out

    with ThreadPoolExecutor(max_workers=3) as pool:
        runs = list(pool.map(lambda a: run(*a), [("demo.py", "--step-seconds", "30"),
                                                ("two_controllers.py", "--seconds", "30"),
                                                ("control_loop.py", "--seconds", "30")]))
    for name, status, err, out in runs:
        assert (status, err) == (130, "%s: interrupted\n" % name), (name, out)


def test_a_line_that_hung_up_is_said_not_done(tmp_path):
    # A stable name for the port, as /dev/serial/by-id gives: the pty's own
    # number may be taken by another program's once it is hung up.
    link = tmp_path / "controller"
    with Simulator(frozen=False) as sim:
        sim.set_state(serial_timeout=7)
        os.symlink(sim.port, link)
        process = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "control_loop.py"), "--port", str(link),
                                    "--seconds", "1.5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: sim.state()["m1"]["last_command"] != 0, process)
        sim.hangup()
        os.remove(link)
        out, err = process.communicate(timeout=30)
    assert process.returncode == 1, out
    lines = err.splitlines()
    assert lines[0].startswith("control_loop.py: COULD NOT STOP M1 (")
    assert lines[1].startswith("control_loop.py: COULD NOT PUT THE SERIAL TIMEOUT BACK TO 7 (")
