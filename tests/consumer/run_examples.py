"""Runs the C++ examples (examples/cpp), built against an installed library,
against simulated controllers, putting each kind of line trouble in the
control loop's way as it runs.

    python tests/consumer/run_examples.py CONTROL_LOOP TWO_CONTROLLERS TCP_LINK

TCP_LINK reaches its simulated controller through socat, as it would one
behind a serial-to-network bridge.
"""
import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "simulator"))
from torquill_sim.client import Simulator  # noqa: E402

LIMIT = 60  # seconds for one run


def control_loop(program):
    """The loop meets a damaged reply, a silent controller and an unplugged
    device, each once, each put on the line after the loop shows it got over
    the previous one; it must tell them apart and reconnect."""
    problems = []
    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        link = os.path.join(folder, "controller")
        sims = [stack.enter_context(Simulator(frozen=False))]
        os.symlink(sims[0].port, link)

        def unplug():
            # The device's name goes with it, as a real unplug takes its node:
            # a freed pseudo-terminal number may meanwhile be another run's.
            sims[-1].hangup()
            os.remove(link)

        def replug():
            sims.append(stack.enter_context(Simulator(frozen=False)))
            os.symlink(sims[-1].port, link)

        # (what the loop prints, what happens to the line then)
        steps = [
            ("cycle 0: position", lambda: sims[-1].inject("corrupt")),
            ("  damaged reply, cycle skipped: crc mismatch during reading", lambda: sims[-1].inject("drop")),
            ("  no answer (Operation timed out)", None),
            ("  the controller answers again", unplug),
            ("  the device went away (Input/output error", None),
            ("  cannot connect yet: No such file or directory", replug),
            ("cycle ", None),  # positions again after the replug
            ("done after ", None),
        ]
        process = subprocess.Popen([program, link, "4"], stdout=subprocess.PIPE, text=True)
        timer = threading.Timer(LIMIT, process.kill)
        timer.start()
        lines = []
        try:
            for line in process.stdout:
                print(line, end="")
                lines.append(line.rstrip("\n"))
                if steps and line.startswith(steps[0][0]):
                    _, action = steps.pop(0)
                    if action:
                        action()
        finally:
            timer.cancel()
            process.wait()
        if process.returncode != 0:
            problems.append("control_loop: exit status %d" % process.returncode)
        if steps:
            problems.append("control_loop: never printed %r" % steps[0][0])
        elif not lines[-1].endswith("failures: damaged 1, silent 1, gone 1"):
            problems.append("control_loop: last line %r" % lines[-1])
    return problems


def two_controllers(program):
    problems = []
    with Simulator(addresses=(128, 129), frozen=False) as sim:
        result = subprocess.run([program, sim.port, "0.1"], stdout=subprocess.PIPE, text=True, timeout=LIMIT)
        print(result.stdout, end="")
        lines = result.stdout.splitlines()
        if result.returncode != 0 or [line.split("  ")[0] for line in lines] != ["forward", "spin left", "arc right"]:
            problems.append("two_controllers: exit status %d, output %r" % (result.returncode, lines))
        # Spinning left: the left wheels back, the right ones forward, on each controller.
        spin = [int(word) for word in lines[1].split() if word.lstrip("-").isdigit()] if len(lines) > 1 else []
        forward = [int(word) for word in lines[0].split() if word.lstrip("-").isdigit()] if lines else []
        if len(spin) != 4 or len(forward) != 4 or not (spin[0] < forward[0] and spin[2] > forward[2] > 0):
            problems.append("two_controllers: positions %r after forward, %r after the spin" % (forward, spin))
        for address in (128, 129):
            state = sim.state(address)
            if state["serial_timeout"] != 5 or state["m1"]["commanded"] != 0 or state["m2"]["commanded"] != 0:
                problems.append("two_controllers: controller %d left as %r" % (address, state))
    return problems


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def bridge(device):
    """socat between a TCP port on the loopback and the simulator's line."""
    port = free_tcp_port()
    process = subprocess.Popen(["socat", "-d", "-d", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                                f"FILE:{device},raw,echo=0"], stderr=subprocess.PIPE, text=True)
    try:
        timer = threading.Timer(LIMIT, process.kill)
        timer.start()
        for line in process.stderr:  # "listening on AF=2 127.0.0.1:PORT"
            if "listening on" in line:
                break
        timer.cancel()
        if process.poll() is not None:
            raise RuntimeError("socat did not start")
        yield port
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait()
        process.stderr.close()


def tcp_link(program):
    """The run over TCP reads both channels in one exchange, moves M1 and
    leaves both motors stopped; so does a run ended by SIGINT, SIGTERM, a
    closed terminal's SIGHUP or SIGQUIT."""
    problems = []
    expected = ["watchdog: ", "encoders: M1 ", "average speeds: M1 ", "M1 forward at 40", "stopped"]
    endings = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    for seconds, ending in [("0.3", None)] + [("30", ending) for ending in endings]:
        interrupted = ending is not None
        with Simulator(frozen=False) as sim, bridge(sim.port) as port:
            before = sim.state()["m1"]["count"]
            process = subprocess.Popen([program, "127.0.0.1", str(port), seconds], stdout=subprocess.PIPE, text=True)
            lines = []
            try:
                for line in process.stdout:
                    print(line, end="")
                    lines.append(line.rstrip("\n"))
                    if interrupted and line.startswith("M1 forward"):
                        threading.Timer(0.3, process.send_signal, (ending,)).start()
                process.wait(timeout=LIMIT)
            finally:
                process.kill()
                process.wait()
            state = sim.state()
            prefixes = [line for line, start in zip(lines, expected) if line.startswith(start)]
            name = "tcp_link%s" % (" ended by " + ending.name if interrupted else "")
            if process.returncode != 0 or len(lines) != len(expected) or len(prefixes) != len(expected):
                problems.append("%s: exit status %d, output %r" % (name, process.returncode, lines))
            elif interrupted != lines[-1].startswith("stopped (interrupted)"):
                problems.append("%s: last line %r" % (name, lines[-1]))
            if state["m1"]["commanded"] != 0 or state["m2"]["commanded"] != 0 or state["m1"]["count"] <= before:
                problems.append("%s: M1 from %d, controller left as %r" % (name, before, state))
    return problems


def main(loop_program, two_program, tcp_program):
    problems = control_loop(loop_program) + two_controllers(two_program) + tcp_link(tcp_program)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
