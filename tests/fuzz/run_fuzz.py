"""Runs the reply fuzzer from the kept inputs and prints its figures; exits
non-zero when it finds a wrong outcome, a crash or a leak.

    python tests/fuzz/run_fuzz.py --fuzzer build/fuzz/torquill_reply_fuzzer --seconds 5 --work build/reliability/fuzz

(`make reliability-quick` and `make reliability` pass the arguments.) The
fuzzer starts from tests/fuzz/corpus and tests/fuzz/regressions; what it adds
goes to the work folder, never into the kept inputs, and later runs start
from it too unless --fresh. With --coverage-fuzzer
(the same target built with clang's source coverage), the inputs it ended with
are replayed through that build and the library's line and branch coverage
printed.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEPT = [os.path.join(HERE, "corpus"), os.path.join(HERE, "regressions")]
# What a program's Transport leads to: the link, the commands, the records.
# (The serial port's own files are the port tests' to cover.)
LIBRARY_SOURCES = [os.path.join(ROOT, "src", "torquill", name) for name in (
    "connection.cpp", "controller.cpp", "transport_port.h", "exchange_trace.cpp", "encoder_count.cpp", "crc16.h")]


def fuzz(args):
    corpus = os.path.join(args.work, "corpus")
    crashes = os.path.join(args.work, "crashes")
    shutil.rmtree(crashes, ignore_errors=True)
    if args.fresh:
        shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(crashes)
    kept = [folder for folder in KEPT if os.path.isdir(folder)]
    command = [args.fuzzer, "-max_total_time=%d" % args.seconds, "-max_len=512", "-timeout=10",
               "-rss_limit_mb=2048", "-print_final_stats=1", "-artifact_prefix=" + crashes + "/", corpus] + kept
    log = os.path.join(args.work, "fuzz.log")
    started = time.monotonic()
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT)
    with open(log, encoding="utf-8", errors="replace") as saved:
        output = saved.read()
    executions = re.findall(r"stat::number_of_executed_units: (\d+)", output)
    coverage = re.findall(r"cov: (\d+) ft: (\d+)", output)
    found = sorted(glob.glob(os.path.join(crashes, "*")))
    print("fuzzing %d s: exit %d, %s executions, cov %s, features %s, %d inputs in the work corpus (log: %s)"
          % (time.monotonic() - started, status, executions[-1] if executions else "?",
             coverage[-1][0] if coverage else "?", coverage[-1][1] if coverage else "?",
             len(os.listdir(corpus)), os.path.relpath(log, ROOT)), flush=True)
    for wrong in re.findall(r"wrong outcome: .*", output):
        print("  " + wrong)
    for path in found:
        print("  found: %s\n  replay: %s %s\n  keep it: copy it into tests/fuzz/regressions/ once mended"
              % (path, args.fuzzer, path))
    if status != 0 or found or not executions:
        return 1
    return 0


def coverage(args):
    profiles = os.path.join(args.work, "profiles")
    shutil.rmtree(profiles, ignore_errors=True)
    os.makedirs(profiles)
    inputs = [os.path.join(args.work, "corpus")] + [folder for folder in KEPT if os.path.isdir(folder)]
    env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(profiles, "replay-%p.profraw"))
    subprocess.check_call([args.coverage_fuzzer, "-runs=0"] + inputs, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    merged = os.path.join(profiles, "replay.profdata")
    subprocess.check_call([args.llvm_profdata, "merge", "-sparse", "-o", merged]
                          + glob.glob(os.path.join(profiles, "*.profraw")))
    report = subprocess.check_output([args.llvm_cov, "report", args.coverage_fuzzer, "-instr-profile=" + merged]
                                     + LIBRARY_SOURCES, text=True)
    print("library coverage from the fuzzer's inputs (llvm-cov report):")
    print(report)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fuzzer", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--work", required=True)
    parser.add_argument("--fresh", action="store_true",
                        help="start from the kept inputs alone, forgetting what earlier runs added")
    parser.add_argument("--coverage-fuzzer")
    parser.add_argument("--llvm-profdata", default="llvm-profdata-14")
    parser.add_argument("--llvm-cov", default="llvm-cov-14")
    args = parser.parse_args()
    args.fuzzer = os.path.abspath(args.fuzzer)
    args.work = os.path.abspath(args.work)
    status = fuzz(args)
    if args.coverage_fuzzer:
        args.coverage_fuzzer = os.path.abspath(args.coverage_fuzzer)
        coverage(args)
    return status


if __name__ == "__main__":
    sys.exit(main())
