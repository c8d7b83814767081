"""Simulated controllers for programs under Wine, on the loopback.

The simulator is a Linux process on a pseudo-terminal; a Windows program
under Wine reaches it as a COM port, a symlink ``$WINEPREFIX/dosdevices/comN``
to the pty. Each connection to this service gets a fresh simulator and its
own COM port (numbered from 10 up, so two-digit names are always in use). The
first line sent is the simulator's greeting with ``port`` changed to the COM
name and ``device`` added (the pty's "major:minor", as the emulated UART's log
names it); then the connection carries the simulator's JSON control lines both
ways. Closing the connection ends the simulator and removes the port.

    service = SimulatorService(wine_prefix)   # listens on service.address
    ...
    service.close()
"""
import json
import os
import socket
import subprocess
import sys
import threading

SIMULATOR_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "simulator")
FIRST_COM_PORT = 10


class SimulatorService:
    def __init__(self, wine_prefix):
        self._devices = os.path.join(wine_prefix, "dosdevices")
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = "%s:%d" % self._listener.getsockname()[:2]
        self._lock = threading.Lock()
        self._ports_in_use = set()
        self._sessions = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        self._listener.close()
        for session in list(self._sessions):
            session.close()

    def _accept(self):
        while not self._closed:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _claim_port(self, pty):
        with self._lock:
            number = FIRST_COM_PORT
            while number in self._ports_in_use:
                number += 1
            self._ports_in_use.add(number)
        link = os.path.join(self._devices, "com%d" % number)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(pty, link)
        return number, link

    def _release_port(self, number, link):
        if os.path.lexists(link):
            os.unlink(link)
        with self._lock:
            self._ports_in_use.discard(number)

    def _serve(self, connection):
        env = dict(os.environ, PYTHONPATH=SIMULATOR_PATH)
        env.pop("LD_PRELOAD", None)
        simulator = subprocess.Popen([sys.executable, "-m", "torquill_sim.server"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        session = _Session(connection, simulator)
        self._sessions.append(session)
        number = link = None
        try:
            hello = json.loads(simulator.stdout.readline())
            pty = hello["port"]
            number, link = self._claim_port(pty)
            rdev = os.stat(pty).st_rdev
            hello.update(port="COM%d" % number, pty=pty, device="%d:%d" % (os.major(rdev), os.minor(rdev)))
            connection.sendall((json.dumps(hello) + "\n").encode())
            threading.Thread(target=session.relay_answers, daemon=True).start()
            session.relay_requests()
        except (OSError, ValueError, KeyError):
            pass
        finally:
            session.close()
            if number is not None:
                self._release_port(number, link)
            self._sessions.remove(session)


class _Session:
    def __init__(self, connection, simulator):
        self.connection = connection
        self.simulator = simulator

    def relay_requests(self):
        while True:
            data = self.connection.recv(65536)
            if not data:
                return
            self.simulator.stdin.write(data)
            self.simulator.stdin.flush()

    def relay_answers(self):
        try:
            while True:
                data = os.read(self.simulator.stdout.fileno(), 65536)
                if not data:
                    break
                self.connection.sendall(data)
        except OSError:
            pass
        finally:
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        try:
            self.simulator.stdin.close()  # the simulator ends when its input closes
        except OSError:
            pass
        try:
            self.simulator.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.simulator.kill()
            self.simulator.wait()
        self.connection.close()
