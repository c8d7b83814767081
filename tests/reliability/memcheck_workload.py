"""A short run of every success and error path of the module, opening and
closing included, for valgrind's memcheck to watch. The simulated controller
runs in a child process that valgrind does not follow.

    valgrind --leak-check=full python tests/reliability/memcheck_workload.py
"""
import gc
import os
import sys

from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
M1, M2 = Motor.M1, Motor.M2


class RaisesValueError:
    def __index__(self):
        raise ValueError("from __index__")


def attempt(call):
    try:
        return call()
    except (RuntimeError, TypeError, OverflowError, ValueError, UnicodeEncodeError):
        return None


def main():
    master, slave = os.openpty()
    silent_path = os.ttyname(slave)
    os.close(slave)
    with Simulator() as sim:
        # Generous time-outs: everything runs many times slower under valgrind.
        answered = Torquill(sim.port, 38400, 2000, 3, 128)
        silent = Torquill(silent_path, 38400, 0, 1, 128)
        for _ in range(ROUNDS):
            for call in (lambda: answered.set_speed(M1, 10), lambda: answered.drive(-5), lambda: answered.turn(3),
                         lambda: answered.set_speed_duty(M2, -300), lambda: answered.drive_duty(70),
                         lambda: answered.reset_encoders(), lambda: answered.set_encoder(M1, -100000),
                         lambda: answered.set_velocity_pid(M2, 44000, 1, 2, -3),
                         lambda: answered.set_serial_timeout(9), lambda: answered.read_encoder(M1),
                         lambda: answered.read_encoder_speed(M2), lambda: answered.read_raw_speed(M1),
                         lambda: answered.read_avg_speed(M2), lambda: answered.read_speed_error(M1),
                         lambda: answered.read_position_error(M2), lambda: answered.read_serial_timeout()):
                attempt(call)
            sim.inject({"kind": "corrupt"})
            attempt(lambda: answered.read_encoder(M2))  # bad CRC
            attempt(lambda: silent.read_encoder(M1))  # timed out
            attempt(lambda: silent.set_encoder(M1, 1))  # never acknowledged
            attempt(lambda: silent.turn(-128))
            attempt(lambda: silent.set_speed(M1, 1.5))
            attempt(lambda: silent.set_encoder(M1, 2**31))
            attempt(lambda: silent.set_encoder(M1, 2**64))
            attempt(lambda: silent.drive(RaisesValueError()))
            attempt(lambda: silent.drive(1, adress=2))
            attempt(lambda: silent.read_encoder(1))
            attempt(lambda: Torquill("\udc80", 1, 1, 1, 1))
            attempt(lambda: Torquill("/nonexistent-torquill/tty", 9600, 1, 1, 1))
            attempt(lambda: Torquill(sim.port, 9600, 1, 1, 1))  # held
            attempt(lambda: Torquill("/dev/null", 9600, 1, 1, 1))  # not a terminal
        del answered
        gc.collect()
        opened = Torquill(sim.port, 9600, 1000, 1, 128)  # the port was closed with its object
        sim.hangup()
        attempt(lambda: opened.read_encoder(M1))  # the other end gone
        del opened
    del silent
    gc.collect()
    os.close(master)
    print("memcheck workload done")


if __name__ == "__main__":
    main()
