"""The controller's serial-timeout watchdog while a command moves a motor.

``drive`` and ``step`` arm it, so that what no way out of theirs can catch
(SIGKILL, a crash, a pulled cable) still stops the motors within half a
second (longer with a long time-out: see period_for); their own traffic
keeps it fed.  The setting found is put back on
every way out they can catch; after SIGKILL it stays armed.
"""

from __future__ import annotations

import argparse
from typing import Callable, Optional

from .link import FAILED_IN_A_ROW, CliError, Link, kind_of
from .stopping import Stops, read_back

# A call of the way out, as Stops takes it.
Action = Callable[[], object]
ARMED = 5  # tenths of a second: the motors stop 0.5 s after the last packet
LONGEST = 255  # the longest setting the controller takes: 25.5 s
# With the watchdog armed, a command talks to the controller at least this often.
FEED_EVERY_S = 0.2


def add_watchdog_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--no-watchdog", action="store_true",
                        help="leave the controller's serial-timeout watchdog as it is "
                             "(default: armed at 0.5 s, or twice --timeout and 0.1 s when "
                             "that is longer, while the command runs, so that "
                             "the motors stop if it is killed or the cable comes loose, "
                             "and put back on the way out)")


def period_for(timeout_ms: int) -> int:
    """The setting armed for a link with this time-out: 0.5 s, or longer
    when a failed exchange can leave the line quiet for longer. After one,
    the next request waits up to twice the time-out for a late reply, and
    the watchdog must not stop the motors meanwhile: twice the time-out and
    a tenth of a second more, in whole tenths."""
    return min(LONGEST, max(ARMED, -(-(2 * timeout_ms + 100) // 100)))


def seconds(setting: int) -> str:
    return "off" if setting == 0 else "%g s" % (setting / 10)


def arm(link: Link, stops: Stops, args: argparse.Namespace) -> Optional[str]:
    """Arms the watchdog unless --no-watchdog, its putting back registered
    first; the line that says so, None when nothing was changed because of
    --no-watchdog.  A setting already armed as short or shorter is left."""
    if args.no_watchdog:
        return None
    assert link.controller is not None
    armed = period_for(args.timeout)
    before = read_setting(link)
    if 0 < before <= armed:
        return ("the controller's serial-timeout watchdog is already armed (%s): left as it is"
                % seconds(before))
    stops.changed("put the serial timeout back to %d" % before,
                  lambda: link.last_call(lambda c: read_back(lambda: c.set_serial_timeout(before),
                                                             c.read_serial_timeout, before)(),
                                         "putting the serial timeout back"))
    link.controller.set_serial_timeout(armed)
    return ("serial-timeout watchdog armed at %s (it was %s), put back on the way out; "
            "--no-watchdog leaves it alone" % (seconds(armed), seconds(before)))


def read_setting(link: Link) -> int:
    """The serial timeout, read as the commands read everything else: a
    failed read is tried again, FAILED_IN_A_ROW times in all."""
    assert link.controller is not None
    for tries in range(1, FAILED_IN_A_ROW + 1):
        try:
            return link.controller.read_serial_timeout()
        except RuntimeError as error:
            if kind_of(error) == "gone" or tries == FAILED_IN_A_ROW:
                raise CliError("%s reading the serial timeout (to arm the watchdog): %s"
                               % ("%d tries" % tries if tries > 1 else "one try", link.describe(error))) from None
    raise AssertionError("unreachable")
