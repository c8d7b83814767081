"""How long `torquill follow` and `torquill decode` take over traces of
10,000 and 100,000 lines, and the memory follow needs for a file with no
newline: each in a process of its own, wall time and peak resident size,
beside the same commands of another commit (--baseline, default main) when
git has it.

    python benchmarks/trace_tools.py [--baseline REF] [--limit SECONDS]

Two traces of each length: a run's usual mix (a speed command and two
reads over and over, one attempt in ten a time-out, 1 ms apart) and one of
nothing but time-outs within a few seconds, the worst case for a count of
the faults of the last minute. follow reads the whole file and draws once
(--count 1, standard output not a terminal).
"""

import argparse
import os
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = ("{t:.6f} port=/dev/ttyACM0 address=128 command={c} exchange={e} attempt=1 outcome={o} "
        "sent={s} received={r}\n")
MIX = [dict(c=0, e="write", o="ack", s="800040739E", r="FF"),
       dict(c=16, e="read", o="value", s="8010", r="000004D200C3F1"),
       dict(c=18, e="read", o="value", s="8012", r="000001F400D208")]
TIMEOUT = dict(c=16, e="read", o="timeout", s="8010", r="-")


def write_trace(path, lines, kind):
    with open(path, "w") as trace:
        trace.write("# trace version=2 port=/dev/ttyACM0 opened=2027-01-01T00:00:00Z pid=1\n")
        for n in range(lines):
            if kind == "time-outs":
                trace.write(LINE.format(t=n * 1e-4, **TIMEOUT))
            else:
                trace.write(LINE.format(t=n * 1e-3, **(TIMEOUT if n % 10 == 9 else MIX[n % 3])))


def timed(command, env, limit):
    """(wall seconds, peak resident MiB) of a command, or (None, None) past ``limit``."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    deadline = started + limit
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            process.kill()
            os.wait4(process.pid, 0)
            return None, None
        time.sleep(0.005)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("%s failed with status %d" % (" ".join(command), process.returncode))
    return time.perf_counter() - started, usage.ru_maxrss / 1024


def baseline_tree(ref, into):
    """The tools of commit ``ref``, unpacked into ``into``; None when git does not have it."""
    archive = os.path.join(into, "tools.tar")
    made = subprocess.run(["git", "-C", ROOT, "archive", "-o", archive, ref, "tools/torquill_cli"],
                          capture_output=True)
    if made.returncode != 0:
        return None
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(into)
    return os.path.join(into, "tools")


def show(seconds, mib, limit):
    return "%8s %7s" % ("> %.0f s" % limit, "") if seconds is None else "%7.2f s %4.0f MiB" % (seconds, mib)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="main", help="the commit to compare with (default: main)")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds a run may take (default: 120)")
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("TORQUILL_TRACE", "PYTHONPATH")}
    python = [sys.executable, "-m", "torquill_cli"]
    with tempfile.TemporaryDirectory() as scratch:
        tools = baseline_tree(args.baseline, scratch)
        before_env = dict(env, PYTHONPATH=tools) if tools else None
        print("\ntorquill follow and decode over traces: wall time and peak resident size of the process"
              " (load average %s)" % " ".join("%.2f" % x for x in os.getloadavg()))
        print("%-28s %-18s %-18s %-18s %-18s" % ("trace", "follow, this build",
                                                 "follow, %s" % args.baseline if tools else "",
                                                 "decode", "decode --json"))
        for kind in ("mixed", "time-outs"):
            for lines in (10_000, 100_000):
                path = os.path.join(scratch, "%s-%d.trace" % (kind, lines))
                write_trace(path, lines, kind)
                follow = python + ["follow", path, "--count", "1"]
                after = timed(follow, env, args.limit)
                before = timed(follow, before_env, args.limit) if before_env else None
                decode = timed(python + ["decode", path], env, args.limit)
                as_json = timed(python + ["decode", "--json", path], env, args.limit)
                print("%-28s %-18s %-18s %-18s %-18s" % (
                    "%d lines, %s" % (lines, kind), show(*after, args.limit),
                    show(*before, args.limit) if before else "", show(*decode, args.limit),
                    show(*as_json, args.limit)))
        path = os.path.join(scratch, "endless.trace")
        with open(path, "wb") as endless:
            for _ in range(200):  # a piece at a time: a child forked from this process counts its pages
                endless.write(b"x" * (1 << 20))
        follow = python + ["follow", path, "--count", "1"]
        after = timed(follow, env, args.limit)
        before = timed(follow, before_env, args.limit) if before_env else None
        print("%-28s %-18s %-18s" % ("200 MiB without a newline", show(*after, args.limit),
                                     show(*before, args.limit) if before else ""))
        if not tools:
            print("(no commit %r in git here: the baseline is left out)" % args.baseline)


if __name__ == "__main__":
    main()
