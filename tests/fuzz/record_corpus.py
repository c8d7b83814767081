"""Writes the fuzzer's seed inputs from the simulator's own traffic.

    .venv/bin/python tests/fuzz/record_corpus.py [--sessions 32] [--out tests/fuzz/corpus]

Each session drives a simulated controller (two addresses on one line, some
of its replies faulty: dropped, a wrong acknowledgement, damaged, cut short,
with stray bytes or noise) through random calls of all sixteen methods with
`torquill_python`, then turns what the simulator answered into one fuzz
input (tests/fuzz/reply_session.h): the calls as they were made, and for each
request the bytes the simulator put on the line in reply. Needs the module
and the simulator installed (`make module`). Files are named by content, so
a second run adds only new ones.
"""
import argparse
import hashlib
import os
import random
import sys
import time

from torquill_python import Motor, Torquill
from torquill_sim import Simulator

# The method table of the fuzz input, in its order: name, integer argument ranges.
SPEED, DUTY, WORD, WATCHDOG = (-127, 127), (-32768, 32767), (-2**31, 2**31 - 1), (0, 255)
METHODS = [
    ("set_speed", [SPEED]), ("drive", [SPEED]), ("turn", [SPEED]), ("set_speed_duty", [DUTY]),
    ("drive_duty", [DUTY]), ("reset_encoders", []), ("set_encoder", [WORD]), ("set_velocity_pid", [WORD] * 4),
    ("set_serial_timeout", [WATCHDOG]), ("read_encoder", []), ("read_encoder_speed", []), ("read_raw_speed", []),
    ("read_avg_speed", []), ("read_speed_error", []), ("read_position_error", []), ("read_serial_timeout", []),
]
UNCHANNELLED = {"drive", "turn", "drive_duty", "reset_encoders", "set_serial_timeout", "read_serial_timeout"}
ADDRESSES = (128, 129)
FAULTS = ["drop", "wrong_ack", "corrupt", "short", "stray", "noise"]  # none of them lets a reply go late


def draw_argument(rng, low, high):
    # The edges of a range, then anything within it.
    return rng.choice([low, high, 0, rng.randint(low, high), rng.randint(low, high)])


def session(rng, calls):
    attempts = rng.randint(1, 4)
    observed = rng.random() < 0.5
    made = []  # (encoded call, start, end)
    with Simulator(addresses=ADDRESSES, seed=rng.randrange(2**31)) as sim:
        sim.random_faults(rate=rng.choice([0.0, 0.2, 0.5]), seed=rng.randrange(2**31), kinds=FAULTS)
        controller = Torquill(sim.port, 38400, 30, attempts, 128)
        for _ in range(calls):
            index = rng.randrange(len(METHODS))
            name, ranges = METHODS[index]
            motor = rng.choice([Motor.M1, Motor.M2])
            address = rng.choice([None, None, 129, 128])
            arguments = [draw_argument(rng, low, high) for low, high in ranges]
            encoded = bytearray([index | (0x10 if motor == Motor.M2 else 0) | (0x20 if address is not None else 0)])
            if address is not None:
                encoded.append(address)
            for (low, _), value in zip(ranges, arguments):
                encoded += (value - low).to_bytes(4, "big")
            method = getattr(controller, name)
            positional = ([] if name in UNCHANNELLED else [motor]) + arguments
            start = time.monotonic()
            try:
                method(*positional, address=address)
            except RuntimeError:
                pass
            made.append((bytes(encoded), start, time.monotonic()))
        del controller
        exchanges = sim.exchanges()
    data = bytearray([attempts | (0x80 if observed else 0), 128])
    for encoded, start, end in made:
        data += encoded
        for exchange in exchanges:
            if start <= exchange["time"] <= end:
                reply = bytes.fromhex(exchange["sent"])[:31]
                data.append(len(reply))
                data += reply
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sessions", type=int, default=32)
    parser.add_argument("--calls", type=int, default=24)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)
    written = 0
    for _ in range(args.sessions):
        data = session(rng, rng.randint(1, args.calls))
        path = os.path.join(args.out, hashlib.sha1(data).hexdigest())
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(data)
            written += 1
    print("%d sessions, %d new inputs in %s" % (args.sessions, written, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
