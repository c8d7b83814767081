"""Runs the consumer program (consumer.cpp), built against an installed
library, against a simulated controller line and checks what it did there.

    python tests/consumer/run_consumer.py CONSUMER
    python tests/consumer/run_consumer.py --wine EMULATED_UART_LIBRARY CONSUMER.exe

With --wine the program runs under Wine (inside tests/windows/wine_session.sh,
which sets WINEPREFIX) and reaches the simulator's pseudo-terminal as a COM
port, as the module's Windows tests do.
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "simulator"))
from torquill_sim.client import Simulator  # noqa: E402
from torquill_sim.protocol import frame_read, frame_write  # noqa: E402

WINE64 = os.path.join(ROOT, "tests", "windows", "wine64.sh")
COM_NUMBER = 42
RUN_LIMIT = 120  # seconds

# The consumer's exchanges with the served controllers, in order; the seventh
# gets a damaged reply; the last follows a cancelled read.
EXPECTED_COMMANDS = [0, 23, 14, 15, 17, 18, 108, 15, 15]
DAMAGED = 7


def missing_port_text(port, reason):
    return ("couldn't make a new connection\n\nCaused by:\n"
            "    0: error while while creating a new serialport using following values:\n"
            f"       port_name: {port}\n       baud_rate: 9600\n       timout: 10ms\n       retries: 1\n"
            f"    1: {reason}")


def run(command, env):
    process = subprocess.run(["timeout", "--kill-after=10", str(RUN_LIMIT), *command], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return process.returncode, process.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", metavar="EMULATED_UART_LIBRARY")
    parser.add_argument("consumer")
    args = parser.parse_args()

    problems = []
    with Simulator(addresses=(128, 129)) as sim:
        sim.inject(*[None] * (DAMAGED - 1), "corrupt")
        env = dict(os.environ)
        link = None
        if args.wine:
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % COM_NUMBER)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(sim.port, link)
            port, missing = "COM%d" % COM_NUMBER, "COM199"
            env.update(LD_PRELOAD=os.path.abspath(args.wine), EMULATED_UART_LOG=os.devnull)
            # Wine lets a COM port be opened twice; Windows refuses (docs/windows.md).
            command = [WINE64, args.consumer, port, missing, "--shared-open"]
        else:
            port, missing = sim.port, "/dev/torquill-no-such-port"
            command = [args.consumer, port, missing]
        try:
            status, output = run(command, env)
        finally:
            if link:
                os.unlink(link)
        print(output, end="")
        if status != 0:
            problems.append("the consumer's exit status is %d" % status)

        text = output.split("missing port text:\n", 1)[-1].rsplit("\n.\n", 1)[0]
        if args.wine:
            head = missing_port_text(missing, "")
            if not text.startswith(head) or not text[len(head):].strip():
                problems.append("missing port's text: %r" % text)
        elif text != missing_port_text(missing, os.strerror(2)):
            problems.append("missing port's text: %r" % text)

        commands = [e["command"] for e in sim.exchanges()]
        if commands != EXPECTED_COMMANDS:
            problems.append("exchanges %r, expected %r" % (commands, EXPECTED_COMMANDS))
        received = sim.received()
        first = frame_write(128, 0, [40]) + frame_write(129, 23, [0xFFFFFC18])
        if not received.startswith(first):
            problems.append("first bytes on the line %s, expected %s" % (received[:len(first)].hex(" "), first.hex(" ")))
        # The silent read, the write's three attempts, the cancelled read and the read after it.
        silent = frame_read(130, 15) + frame_write(130, 8, [10]) * 3 + frame_read(130, 15) + frame_read(128, 15)
        if silent not in received:
            problems.append("the silent controller's requests are not on the line as %s" % silent.hex(" "))
        if sim.state(128)["m1"]["commanded"] != 4000 or sim.state(129)["m2"]["count"] != -1000:
            problems.append("the controllers' state: %r, %r" % (sim.state(128), sim.state(129)))

    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
