"""Starts the C++ responder (responder.cpp) in a child process and hands out
the pseudo-terminal it answers on."""

import os
import subprocess

BUILD_DIR = os.environ.get("TORQUILL_BENCH_BUILD", os.path.join("build", "bench"))


class Responder:
    """with Responder() as port: ... ; flags: "--silent" or "--pause-us", "N"."""

    # Set by the driver: the CPUs the responders run on, kept apart from the clients'.
    cpus = None

    def __init__(self, *flags):
        self.flags = flags
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen([os.path.join(BUILD_DIR, "responder"), *self.flags],
                                        stdout=subprocess.PIPE, text=True)
        if self.cpus is not None:
            os.sched_setaffinity(self.process.pid, self.cpus)
        port = self.process.stdout.readline().strip()
        if not port:
            self.__exit__()
            raise RuntimeError("the responder did not start")
        return port

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
