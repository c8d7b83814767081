"""The ``torquill`` command."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from . import monitor, ports, scan, step
from .link import CliError


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="torquill",
        description="Bring up and tune two-channel motor controllers on a serial line.",
        epilog="Each command has its own --help. Errors are one line on standard "
               "error, with a non-zero exit status.")
    subparsers = top.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    ports.add_parser(subparsers)
    scan.add_parser(subparsers)
    monitor.add_parser(subparsers)
    step.add_parser(subparsers)
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        return int(args.run(args))
    except CliError as error:
        print("torquill %s: %s" % (args.command, error), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
