"""The ``torquill`` command."""

from __future__ import annotations

import argparse
import os
import sys
from importlib import metadata
from typing import Any, Optional, Sequence, cast

from . import decode, drive, follow, monitor, ports, scan, step, trace
from .link import CliError
from .stopping import Abandoned, Ended, ending_signals
from .terminal_text import printable

# Exit status of every command.
EXIT_OK = 0  # done; for scan: at least one controller answered
EXIT_FAILED = 1  # the command failed, or scan found no controller
EXIT_USAGE = 2  # the command line is wrong (argparse's own status)
EXIT_INTERRUPTED = 130  # Ctrl-C
# SIGTERM, SIGHUP, SIGQUIT (a closed terminal is SIGHUP): 128 + the signal's
# number, as a shell shows a process ended by it (143, 129, 131).
EXIT_PIPE_CLOSED = 141  # the reader of standard output went away (128 + SIGPIPE, as a shell shows it)


class Parser(argparse.ArgumentParser):
    """Options are taken only as spelled in full: an abbreviation that
    happens to match today could mean another option tomorrow."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)


def version() -> str:
    """The installed package's version, from its metadata."""
    try:
        return metadata.version("torquill_python")
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "unknown (not installed)"


def parser() -> argparse.ArgumentParser:
    top = Parser(
        prog="torquill",
        description="Bring up and tune two-channel motor controllers on a serial line.",
        epilog="Each command has its own --help. Exit status: 0 done, 1 failed (an "
               "error is one line on standard error; for scan: no controller "
               "answered), 2 a wrong command line, 130 Ctrl-C, 141 standard "
               "output closed by its reader (e.g. | head), 129 a closed "
               "terminal (SIGHUP), 131 SIGQUIT, 143 SIGTERM.")
    top.add_argument("--version", action="version", version="torquill " + version())
    # Each command's parser is a Parser too (argparse makes them of the top's class).
    subparsers = cast("argparse._SubParsersAction[argparse.ArgumentParser]",
                      top.add_subparsers(dest="command", metavar="COMMAND"))
    subparsers.required = True
    ports.add_parser(subparsers)
    scan.add_parser(subparsers)
    monitor.add_parser(subparsers)
    step.add_parser(subparsers)
    drive.add_parser(subparsers)
    follow.add_parser(subparsers)
    decode.add_parser(subparsers)
    return top


def main(argv: Optional[Sequence[str]] = None, to_the_end: bool = False) -> int:
    """The command; ``to_the_end``: run as the program itself, whose ending
    signals stay held once its way out has begun (stopping.ending_signals)."""
    args = parser().parse_args(argv)
    # Every ending signal ends the command through its own way out (the motor
    # stopped, the run's trace finished), then is held.
    with ending_signals("torquill " + args.command, to_the_end):
        return run(args)


def console() -> None:
    """The installed ``torquill`` command and ``python -m torquill_cli``."""
    sys.exit(main(to_the_end=True))


def quiet_standard_output() -> None:
    """What standard output still holds goes nowhere if it cannot be
    written, so that the interpreter's last flush does not fail too."""
    try:
        sys.stdout.flush()
    except OSError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def run(args: argparse.Namespace) -> int:
    failure = None
    run_trace = None
    try:
        run_trace = trace.start(args)
        status = int(args.run(args))
        sys.stdout.flush()  # a closed pipe shows here, not in the interpreter's last flush
    except CliError as error:
        failure = "torquill %s: %s" % (args.command, error)
        status = EXIT_FAILED
    except (KeyboardInterrupt, Abandoned):
        status = EXIT_INTERRUPTED
    except Ended as end:
        status = end.status
    except BrokenPipeError:
        # Whatever is still buffered goes nowhere, quietly. Every command
        # has done its duty by now: the motor is stopped and the files are
        # written before anything is printed.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = EXIT_PIPE_CLOSED
    except OSError as error:
        # The commands turn their own files' errors into CliError: this is
        # their output (a full disk, /dev/full), after their work is done.
        quiet_standard_output()
        failure = "torquill %s: cannot write its output: %s" % (args.command, error.strerror or error)
        status = EXIT_FAILED
    # The controllers are gone now (the error's traceback with them): their
    # counters are in the trace. The error stays the last line.
    said = []
    if run_trace is not None:
        counters = run_trace.finish()
        if args.trace_counters:
            said += ["torquill %s: %s" % (args.command, line) for line in counters]
    if failure is not None:
        said.append(failure)
    try:
        if sys.stderr is not None:  # None: started with it closed (print would write to stdout)
            for line in said:
                print(printable(line), file=sys.stderr)
            sys.stderr.flush()
    except OSError:
        pass  # the terminal hung up or standard error was closed: nobody is left to tell
    return status


if __name__ == "__main__":
    console()
