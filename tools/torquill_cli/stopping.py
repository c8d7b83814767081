"""The way out of every run that moves a motor: the torquill commands and
the examples all leave through here.

Whatever ends a run (its end, an error, Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, a
closed terminal, a closed pipe; on Windows Ctrl-C, Ctrl-Break and closing
the console window), it ends in one stop: 0 to every channel the run
commanded, one call each with the port's own time-out and attempts, each
failure said and the others still tried; then every setting the run changed
put back the same way.  From the first ending signal on, further ones are
held, so that nothing cuts the stop short (a closed terminal sends two
SIGHUPs); a third Ctrl-C abandons what is left of it, loudly.  The stop
takes at most one call's time-outs per action: there is no waiting beyond.

    with ending_signals("demo.py"):
        stops = Stops("demo.py")

        def body():
            stops.commanding("M1", lambda: controller.set_speed(Motor.M1, 0))
            controller.set_speed(Motor.M1, 40)
            ...

        stops.around(body)  # the body's exception, if any, goes on after the stop
        for line in stops.outcome.warnings():
            print(line, file=sys.stderr)

A signal raises where it lands (KeyboardInterrupt for Ctrl-C, Ended for the
others), so a call waiting for the controller ends at once; the stop then
runs on the way out of ``around``.  Only SIGKILL, a crash or a pulled
cable get past this: the controller's serial-timeout watchdog is for those.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

T = TypeVar("T")

# The signals that end a run, where the system has them.
ENDING_NAMES = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGBREAK")
ENDING_SIGNALS = tuple(getattr(signal, name) for name in ENDING_NAMES if hasattr(signal, name))
# Ctrl-C presses, the one that started the way out included, that abandon the stop.
ABANDON_AFTER = 3
# Windows console events: closing the window, logging off, shutting down. The
# system ends the process when the handler returns, or some 5 s after the event.
CONSOLE_CLOSED = (2, 5, 6)
CONSOLE_WAIT_S = 4.5


class Ended(BaseException):
    """An ending signal other than Ctrl-C (which raises KeyboardInterrupt);
    ``status`` is the exit status a shell shows for it, 128 + its number."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum
        self.status = 128 + signum


class Abandoned(BaseException):
    """A third Ctrl-C: what is left of the stop is given up."""


def status_of(error: BaseException) -> int:
    """The exit status for a way out that an exception carries."""
    return error.status if isinstance(error, Ended) else 130


class Ending:
    """The ending signals of this process.  Until the way out begins each
    raises where it lands; from then on each is held: counted, and nothing
    else, but for the third Ctrl-C, which raises Abandoned."""

    def __init__(self, name: str) -> None:
        self.name = name  # the program, for the one line said on a second Ctrl-C
        self.first: Optional[int] = None  # the signal that started the way out
        self.holding = False
        self.held: List[int] = []  # the signals that came while holding
        self.ctrl_c = 0
        self.stopping = False  # a stop is going on
        self.stopped = threading.Event()  # the stop is through (a closing console waits for it)
        self._previous: Dict[int, Any] = {}
        self._console: Any = None

    def install(self) -> None:
        for number in ENDING_SIGNALS:
            try:
                self._previous[number] = signal.signal(number, self._handle)
            except (ValueError, OSError):  # not the main thread, or not a signal here
                pass
        if sys.platform == "win32" and self._previous:
            self._watch_console()

    def uninstall(self) -> None:
        for number, previous in self._previous.items():
            signal.signal(number, previous)
        self._previous.clear()
        self.stopped.set()
        if self._console is not None:
            import ctypes
            ctypes.windll.kernel32.SetConsoleCtrlHandler(self._console, False)  # type: ignore[attr-defined]
            self._console = None

    def hold(self) -> None:
        """The way out has begun: from now on signals are held."""
        self.holding = True

    def _handle(self, signum: int, frame: Any) -> None:
        if signum == signal.SIGINT:
            self.ctrl_c += 1
        if not self.holding:
            self.holding = True
            self.first = signum
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            raise Ended(signum)
        self.held.append(signum)
        if signum != signal.SIGINT:
            return
        if self.ctrl_c >= ABANDON_AFTER:
            raise Abandoned()
        if self.stopping:  # the way out may have begun with another signal: count what is left
            left = ABANDON_AFTER - self.ctrl_c
            _say("%s: stopping the motors first; %s the stop\n" % (
                self.name, "one more Ctrl-C abandons" if left == 1 else "%d more Ctrl-C abandon" % left))

    def _watch_console(self) -> None:
        """Closing the console window: Windows calls this on a thread of its
        own and ends the process once it returns.  It ends the run as
        Ctrl-Break would and waits for the stop."""
        import _thread
        import ctypes

        def closed(event: int) -> bool:
            if event not in CONSOLE_CLOSED:
                return False  # Ctrl-C and Ctrl-Break go to the signal handlers
            try:
                _thread.interrupt_main(signal.SIGBREAK)  # type: ignore[attr-defined,call-arg,unused-ignore]
            except TypeError:  # before Python 3.10: Ctrl-C's way
                _thread.interrupt_main()
            self.stopped.wait(CONSOLE_WAIT_S)
            return True

        prototype = ctypes.WINFUNCTYPE(ctypes.c_int, ctypes.c_ulong)  # type: ignore[attr-defined,unused-ignore]
        self._console = prototype(closed)
        ctypes.windll.kernel32.SetConsoleCtrlHandler(self._console, True)  # type: ignore[attr-defined,unused-ignore]


def _say(text: str) -> None:
    try:
        os.write(2, text.encode("utf-8", "replace"))
    except OSError:
        pass  # the terminal is gone: nobody to tell


_active: List[Ending] = []


class ending_signals:
    """The ending signals raise, then are held, inside this block (main
    thread only; elsewhere signals go to the main thread anyway)."""

    def __init__(self, name: str, to_the_end: bool = False) -> None:
        """``to_the_end``: the block is the program's main, and once its way
        out has begun the ending signals stay ignored after it, until the
        process is gone (a closed terminal's second SIGHUP may come late)."""
        self.ending = Ending(name)
        self.to_the_end = to_the_end

    def __enter__(self) -> Ending:
        self.ending.install()
        _active.append(self.ending)
        return self.ending

    def __exit__(self, *exc_info: object) -> None:
        _active.remove(self.ending)
        self.ending.uninstall()
        if self.to_the_end and self.ending.holding:
            for number in ENDING_SIGNALS:
                with contextlib.suppress(ValueError, OSError):
                    signal.signal(number, signal.SIG_IGN)


def current() -> Optional[Ending]:
    return _active[-1] if _active else None


class Outcome:
    """What the stop did: ``failed`` (label, why) for each action that did
    not take, ``abandoned`` the labels of those a third Ctrl-C cut off."""

    def __init__(self, name: str, failed: List[Tuple[str, str]], abandoned: List[str],
                 commanded: List[str], settings: List[str]) -> None:
        self.name = name
        self.failed = failed
        self.abandoned = abandoned
        self.commanded = commanded  # the channels that were to be stopped
        self.settings = settings  # the settings that were to be put back
        self._stops = commanded

    @property
    def undone(self) -> List[str]:
        return [label for label, _ in self.failed] + self.abandoned

    def stopped(self) -> List[str]:
        """The channels stopped, as acknowledged."""
        return [label for label in self.commanded if label not in self.undone]

    def put_back(self) -> List[str]:
        return [label for label in self.settings if label not in self.undone]

    @property
    def ok(self) -> bool:
        return not self.failed and not self.abandoned

    def warnings(self) -> List[str]:
        """The loud lines, one per failure, and one for an abandoned stop."""
        lines = []
        for label, why in self.failed:
            if label in self._stops:
                lines.append("%s: COULD NOT STOP %s (%s): it may still be running; stop it by hand"
                             % (self.name, label, why))
            else:
                lines.append("%s: COULD NOT %s (%s): do it by hand" % (self.name, label.upper(), why))
        if self.abandoned:
            lines.append("%s: STOP ABANDONED BY A THIRD CTRL-C, LEFT UNDONE: %s; do it by hand"
                         % (self.name, ", ".join(
                             ("stop " + label if label in self._stops else label).upper()
                             for label in self.abandoned)))
        return lines


def read_back(write: Callable[[], object], read: Callable[[], int], value: int) -> Callable[[], bool]:
    """A putting back that reads the setting back.  An acknowledgement that
    comes late, of a call a signal cut short, can pass for the next call's;
    a read's reply cannot, and it comes only once the controller has taken
    every request before it.  Written and read once more when it reads
    otherwise or either failed (late bytes may have garbled the reply)."""
    def put_back() -> bool:
        last = RuntimeError("not tried")
        for _ in range(2):
            try:
                write()
                found = read()
            except RuntimeError as error:
                last = error
                continue
            if found == value:
                return True
            last = RuntimeError("it reads %d after being set to %d" % (found, value))
        raise last
    return put_back


class Stops:
    """What a run must undo on its way out: a stop per channel it commanded
    (registered before the command is sent: a command whose acknowledgement
    was lost may still have reached the motor) and the settings it changed
    (registered before the change, likewise).  An action that did not take
    returns False or raises."""

    def __init__(self, name: str,
                 describe: Callable[[Exception], str] = lambda error: str(error).splitlines()[0],
                 settle: Optional[Callable[[], object]] = None) -> None:
        """``settle``: a read after the stops, when no setting follows them,
        so that the stops have reached the controller (not only been
        acknowledged, see read_back) before the port closes."""
        self.name = name
        self.describe = describe
        self.settle = settle
        self._stops: Dict[str, Callable[[], object]] = {}
        self._settings: Dict[str, Callable[[], object]] = {}
        self.outcome = Outcome(name, [], [], [], [])

    def commanding(self, channel: str, stop: Callable[[], object]) -> None:
        """``channel`` is about to be commanded; ``stop`` sends it 0."""
        self._stops.setdefault(channel, stop)

    def changed(self, what: str, put_back: Callable[[], object]) -> None:
        """A setting is about to change; ``what`` is its putting back in
        words ("put the serial timeout back to 0")."""
        self._settings.setdefault(what, put_back)

    @property
    def commanded(self) -> List[str]:
        return list(self._stops)

    def around(self, body: Callable[[], T]) -> T:
        """``body()``, then the stop, however the body ends; the stop's
        outcome is ``self.outcome``, and the body's exception goes on after it."""
        try:
            return body()
        finally:
            while True:
                try:
                    self.stop()
                    break
                except (KeyboardInterrupt, Ended):
                    continue  # landed just before the stop held the signals: held from now on

    def stop(self) -> Outcome:
        """Stops every channel commanded, then puts every setting back, with
        the ending signals held; each action is tried once (with the port's
        own attempts), whatever became of the others."""
        ending = current()
        temporary = None
        if ending is None:  # no ending_signals around the run: held for the stop alone
            temporary = ending_signals(self.name)
            ending = temporary.__enter__()
        ending.hold()
        ending.stopping = True
        stops, settings = list(self._stops), list(self._settings)
        actions = list(self._stops.items()) + list(self._settings.items())
        self._stops, self._settings = {}, {}  # a second stop sends nothing again
        failed: List[Tuple[str, str]] = []
        abandoned: List[str] = []
        try:
            for index, (label, action) in enumerate(actions):
                try:
                    if action() is False:
                        failed.append((label, "refused"))
                except Abandoned:
                    abandoned = [label for label, _ in actions[index:]]
                    break
                except Exception as error:
                    failed.append((label, self.describe(error)))
            if stops and not settings and not abandoned and self.settle is not None:
                try:
                    self.settle()
                except Abandoned:
                    pass
                except Exception:
                    pass  # the stops were acknowledged: nothing more to say
        finally:
            ending.stopping = False
            ending.stopped.set()
            if temporary is not None:
                temporary.__exit__(None, None, None)
        self.outcome = Outcome(self.name, failed, abandoned, stops, settings)
        return self.outcome


def signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return "signal %d" % signum
