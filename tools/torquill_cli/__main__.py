"""The ``torquill`` command."""

from __future__ import annotations

import argparse
import contextlib
import difflib
import errno
import os
import sys
from importlib import metadata
from typing import Any, List, NoReturn, Optional, Sequence, cast

from . import counters_line, decode, drive, follow, monitor, ports, scan, step, trace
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
        self.given: List[str] = []  # the command line being parsed, for error()

    def parse_known_args(self, args: Optional[Sequence[str]] = None,  # type: ignore[override]
                         namespace: Optional[argparse.Namespace] = None) -> Any:
        self.given = list(sys.argv[1:] if args is None else args)
        return super().parse_known_args(args, namespace)

    def _print_message(self, message: str, file: Optional[Any] = None) -> None:
        """--help and --version on a closed standard output end as a closed
        pipe does (argparse would end them with 0, having said nothing); a
        usage error on a closed standard error keeps its status 2."""
        if message and (file is None or file is sys.stdout):
            sys.stdout.write(message)
            sys.stdout.flush()
        else:
            super()._print_message(message, file)

    def error(self, message: str) -> NoReturn:
        """An unknown option before the command is named, not taken for a
        missing command; an unknown option after it given the closest of
        the command's own."""
        given = self.given[:self.given.index("--")] if "--" in self.given else self.given
        if "required: COMMAND" in message:
            known = [o for action in self._actions for o in action.option_strings]
            unknown = [a for a in given if a.startswith("-") and a.split("=")[0] not in known]
            if unknown:
                message = "unrecognized option %s%s" % (unknown[0], _closest(unknown[0], known))
        elif message.startswith("unrecognized arguments: "):
            commands = [a for a in self._actions if isinstance(a, argparse._SubParsersAction)]
            chosen = [commands[0].choices[a] for a in given if commands and a in commands[0].choices]
            first = message.split()[2]
            if chosen and first.startswith("-") and first in given:
                known = [o for action in chosen[0]._actions for o in action.option_strings]
                message += (" (an option of %s: give it after the command)" % chosen[0].prog
                            if first.split("=")[0] in known else _closest(first, known))
        super().error(message)


def _closest(option: str, known: List[str]) -> str:
    close = difflib.get_close_matches(option.split("=")[0], known, 1)
    return " (did you mean %s?)" % close[0] if close else ""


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


class ClosedStream:
    """Standard output or error that was closed before the command started:
    writing to it fails as writing to a closed pipe does."""

    def write(self, text: str) -> int:
        if not text:
            return 0
        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))

    def flush(self) -> None:
        pass

    def isatty(self) -> bool:
        return False

    def fileno(self) -> int:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))


def fill_closed_streams() -> None:
    """A closed descriptor 0, 1 or 2 taken by /dev/null, so that no port or
    file the command opens becomes standard output by chance; the stream
    itself then fails on writing, as a closed pipe."""
    for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            taken = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if taken != fd:  # a lower one was closed too and has been filled first
                os.dup2(taken, fd)
                os.close(taken)
            if fd:
                setattr(sys, name, ClosedStream())
            else:  # the interpreter left sys.stdin None: reading it now finds an end at once
                sys.stdin = open(0, "r", closefd=False)
                # ... and a command that reads it as its input says it was closed.
                setattr(sys.stdin, "closed_at_start", True)


# Writing standard output failed for want of room or of a working device.
OUTPUT_FAILURES = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO)


def output_failure(error: OSError) -> str:
    return "standard output cannot be written (%s)" % (error.strerror or error)


def quiet_stdout() -> None:
    """Whatever is still buffered for standard output goes nowhere, so that
    the interpreter's last flush cannot fail again."""
    if not isinstance(sys.stdout, ClosedStream):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def main(argv: Optional[Sequence[str]] = None, to_the_end: bool = False) -> int:
    """The command; ``to_the_end``: run as the program itself, whose ending
    signals stay held once its way out has begun (stopping.ending_signals)."""
    fill_closed_streams()
    try:
        args = parser().parse_args(argv)
    except BrokenPipeError:  # --help or --version with standard output closed
        return EXIT_PIPE_CLOSED
    except OSError as error:  # ... or full
        if error.errno not in OUTPUT_FAILURES:
            raise
        quiet_stdout()
        with contextlib.suppress(OSError):
            print("torquill: " + output_failure(error), file=sys.stderr)
        return EXIT_FAILED
    # Every ending signal ends the command through its own way out (the motor
    # stopped, the run's trace finished), then is held.
    with ending_signals("torquill " + args.command, to_the_end):
        return run(args)


def console() -> None:
    """The installed ``torquill`` command and ``python -m torquill_cli``."""
    sys.exit(main(to_the_end=True))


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
        quiet_stdout()
        status = EXIT_PIPE_CLOSED
    except OSError as error:
        if error.errno not in OUTPUT_FAILURES:
            raise
        failure = "torquill %s: %s" % (args.command, output_failure(error))
        quiet_stdout()
        status = EXIT_FAILED
    # The controllers are gone now (the error's traceback with them): their
    # counters are in the trace.  The error is the one line a failure says;
    # the counters follow it.
    said = [] if failure is None else [failure]
    if run_trace is not None:
        prefix = "torquill %s: " % args.command
        counters = run_trace.finish(args.verbose, counters_line.WIDTH - len(prefix))
        if args.trace_counters:
            said += [prefix + line for line in counters]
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
