"""Stopping motors: each channel in an attempt of its own, with Ctrl-C and
termination held back until the stops are through."""

from __future__ import annotations

import signal
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from torquill_python import Motor, Torquill

from .link import CliError, kind_of

# The signals that end a command: held back while motors are being stopped,
# so that a second one cannot cut a stop short.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Deferred:
    """Holds the ending signals back inside its block; ``pressed`` says
    whether one came."""

    def __init__(self) -> None:
        self.pressed = False
        self._previous: Dict[int, Any] = {}

    def __enter__(self) -> Deferred:
        for number in ENDING_SIGNALS:
            try:
                self._previous[number] = signal.signal(number, self._hold)
            except ValueError:  # not the main thread: signals go elsewhere anyway
                pass
        return self

    def _hold(self, signum: int, frame: Any) -> None:
        self.pressed = True

    def __exit__(self, *exc_info: object) -> None:
        for number, previous in self._previous.items():
            signal.signal(number, previous)


def stop_motors(controller: Optional[Torquill], reopen: Callable[[], Torquill],
                motors: Sequence[Motor], describe: Callable[[RuntimeError, str], str]
                ) -> Tuple[Optional[Torquill], List[Tuple[Motor, str]]]:
    """Stop each of ``motors``, each in attempts of its own, so that one
    failure cannot skip the others.  A link that has gone is opened once
    more with ``reopen``, in case the device is back.  Returns the controller
    (None when it could not be opened again) and, for each motor that may
    still run, why."""
    failures: List[Tuple[Motor, str]] = []
    with Deferred():
        for motor in motors:
            reason: Optional[str] = "not tried"
            for _ in range(2):
                if controller is None:
                    try:
                        controller = reopen()
                    except CliError as error:
                        reason = "%s; then %s" % (reason, error)
                        break
                try:
                    if controller.set_speed(motor, 0):
                        reason = None
                        break
                except RuntimeError as error:
                    reason = describe(error, "stop command")
                    if kind_of(error) == "gone":
                        controller = None  # free the port for the new opening
            if reason is not None:
                failures.append((motor, reason))
    return controller, failures
