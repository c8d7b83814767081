"""The ``torquill`` command."""

from __future__ import annotations

import argparse
import sys
from importlib import metadata
from typing import Optional, Sequence

from . import follow, monitor, ports, scan, step, trace
from .link import CliError

# Exit status of every command.
EXIT_OK = 0  # done; for scan: at least one controller answered
EXIT_FAILED = 1  # the command failed, or scan found no controller
EXIT_USAGE = 2  # the command line is wrong (argparse's own status)
EXIT_INTERRUPTED = 130  # Ctrl-C


def version() -> str:
    """The installed package's version, from its metadata."""
    try:
        return metadata.version("torquill_python")
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "unknown (not installed)"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="torquill",
        description="Bring up and tune two-channel motor controllers on a serial line.",
        epilog="Each command has its own --help. Exit status: 0 done, 1 failed (an "
               "error is one line on standard error; for scan: no controller "
               "answered), 2 a wrong command line, 130 Ctrl-C.")
    top.add_argument("--version", action="version", version="torquill " + version())
    subparsers = top.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    ports.add_parser(subparsers)
    scan.add_parser(subparsers)
    monitor.add_parser(subparsers)
    step.add_parser(subparsers)
    follow.add_parser(subparsers)
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    failure = None
    run_trace = None
    try:
        run_trace = trace.start(args)
        status = int(args.run(args))
    except CliError as error:
        failure = "torquill %s: %s" % (args.command, error)
        status = EXIT_FAILED
    except KeyboardInterrupt:
        status = EXIT_INTERRUPTED
    # The controllers are gone now (the error's traceback with them): their
    # counters are in the trace. The error stays the last line.
    if run_trace is not None:
        for line in run_trace.finish():
            if args.trace_counters:
                print("torquill %s: %s" % (args.command, line), file=sys.stderr)
    if failure is not None:
        print(failure, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
