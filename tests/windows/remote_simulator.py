"""The simulated controller as a Windows program under Wine sees it: the
simulator runs on the Linux side (simulator_service.py) and is steered over
the loopback; ``port`` is a COM name. Same interface as
torquill_sim.client.Simulator.

The service's address comes from the environment: TORQUILL_SIM_SERVICE=host:port.
"""
import json
import os
import socket
import time

from torquill_sim.client import Simulator, SimulatorError


class RemoteSimulator(Simulator):
    def __init__(self, addresses=(128,), frozen=True, time_scale=1.0, gap=0.05, reply_timeout=5.0, **model):
        self.reply_timeout = reply_timeout
        host, _, port = os.environ["TORQUILL_SIM_SERVICE"].rpartition(":")
        self._socket = socket.create_connection((host, int(port)), timeout=reply_timeout)
        self._pending = b""
        self._next_id = 0
        try:
            hello = self._read_message(time.monotonic() + reply_timeout)
            self.port = str(hello["port"])
            self.pid = int(hello["pid"])
            self.device = str(hello["device"])  # the pty as the emulated UART's log names it
            self.use_model(addresses, frozen, time_scale, gap, **model)  # baud, time_constant, ...
        except BaseException:
            self.close()
            raise

    def close(self):
        self._socket.close()

    def _check_running(self):
        pass  # the service answers for the simulator, or the socket fails

    def _send(self, line):
        self._socket.sendall(line)

    def _read_message(self, deadline):
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SimulatorError("no answer from the simulator in time")
            self._socket.settimeout(remaining)
            try:
                data = self._socket.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise SimulatorError("the simulator ended")
            self._pending += data
        line, _, self._pending = self._pending.partition(b"\n")
        return json.loads(line)
