"""Runs every reliability check and prints one table of figures; exits
non-zero when any figure is wrong or any check could not run.

    python tests/reliability/run_reliability.py --mode full ...

(`make reliability` and `make reliability-quick` pass the arguments.)
Checks: the pytest files beside this one (fault injection, the other end
gone, argument fuzzing, threads, descriptors and memory, signals, random
schedules through Python and through the C++ client); the whole Python
suite against the module built with AddressSanitizer and
UndefinedBehaviorSanitizer; valgrind's memcheck on a short workload; the
sources built with the strictest warnings as errors; clang-tidy.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TEST_FILES = ["test_fault_injection.py", "test_other_end_gone.py", "test_argument_fuzzing.py",
              "test_threads.py", "test_resources.py", "test_signal_storm.py", "test_schedules.py"]
# Beyond the project's own warning set: the ones that find faults, not style.
STRICT_WARNINGS = ("-Wcast-qual -Wformat=2 -Wduplicated-cond -Wduplicated-branches -Wextra-semi "
                   "-Wredundant-decls -Wundef -Wcast-align=strict -Wdouble-promotion -Wfloat-equal "
                   "-Wmismatched-tags -Wzero-as-null-pointer-constant -Wsuggest-override -Wdeprecated-copy-dtor")
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:")
FINDING = re.compile(r": (warning|error):")

figures = []


def figure(area, name, value, ok, required):
    figures.append({"area": area, "figure": name, "value": value, "ok": bool(ok), "required": required})


def run(command, log, env=None, cwd=ROOT):
    """Runs `command`, its output to `log`; returns (exit status, output)."""
    started = time.monotonic()
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    with open(log, encoding="utf-8", errors="replace") as saved:
        output = saved.read()
    print("  %-60s exit %s, %.0f s (log: %s)" % (" ".join(command[:4])[:60], status, time.monotonic() - started,
                                                 os.path.relpath(log, ROOT)), flush=True)
    return status, output


def pytest_checks(args):
    area = "test run"
    figures_file = os.path.join(args.out, "figures.jsonl")
    if os.path.exists(figures_file):
        os.remove(figures_file)
    env = dict(os.environ, TORQUILL_FIGURES=figures_file, TORQUILL_RELIABILITY=args.mode)
    if args.schedule_client:
        env["TORQUILL_SCHEDULE_CLIENT"] = args.schedule_client
    crashed = failed = 0
    for name in TEST_FILES:
        status, _ = run([args.python, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", os.path.join(HERE, name)],
                        os.path.join(args.out, name.replace(".py", ".log")), env)
        crashed += status < 0  # ended by a signal
        failed += status != 0
    if os.path.exists(figures_file):
        with open(figures_file, encoding="utf-8") as lines:
            figures.extend(json.loads(line) for line in lines)
    figure(area, "test files that crashed", crashed, crashed == 0, "= 0")
    figure(area, "test files that failed", failed, failed == 0, "= 0")


def sanitizer_check(args):
    area = "sanitizers"
    if not args.asan_python:
        figure(area, "sanitized suite run", "not run", False, "run")
        return
    preload = subprocess.check_output(["gcc", "-print-file-name=libasan.so"], text=True).strip()
    # A share of the random schedules: the whole quick set would double the run.
    env = dict(os.environ, LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1", TORQUILL_RELIABILITY="quick",
               TORQUILL_SCHEDULES="40")
    env.pop("TORQUILL_FIGURES", None)
    status, output = run([args.asan_python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/python",
                          "tests/reliability"], os.path.join(args.out, "sanitizers.log"), env)
    summary = re.findall(r"(\d+) passed", output)
    figure(area, "Python tests run under ASan and UBSan", int(summary[-1]) if summary else 0,
           bool(summary) and int(summary[-1]) > 0, "> 0")
    figure(area, "sanitizer reports", len(SANITIZER_REPORT.findall(output)),
           not SANITIZER_REPORT.search(output), "= 0")
    figure(area, "suite failures under sanitizers", status, status == 0, "= 0")


def memcheck_check(args):
    area = "valgrind memcheck"
    log = os.path.join(args.out, "memcheck.log")
    rounds = "40" if args.mode == "full" else "5"
    env = dict(os.environ, PYTHONMALLOC="malloc")
    status, output = run(["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                          "--num-callers=50", "--log-file=" + log + ".valgrind", args.python,
                          os.path.join(HERE, "memcheck_workload.py"), rounds], log, env)
    with open(log + ".valgrind", encoding="utf-8", errors="replace") as saved:
        report = saved.read()
    lost = errors = 0
    # Records are separated by an empty "==pid== " line; ours have a frame in the module.
    for record in re.split(r"\n==\d+== \n", report):
        if "torquill" not in record:
            continue
        leaked = re.search(r"([\d,]+) bytes in [\d,]+ blocks are (definitely|indirectly) lost", record)
        if leaked:
            lost += int(leaked.group(1).replace(",", ""))
        elif re.search(r"^==\d+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and dest)",
                       record, re.M):
            errors += 1
    finished = status == 0 and "memcheck workload done" in output
    figure(area, "short run finished", "yes" if finished else "no", finished, "yes")
    figure(area, "bytes lost that the module allocated", lost, lost == 0, "= 0")
    figure(area, "memory errors in the module", errors, errors == 0, "= 0")


def warnings_check(args):
    area = "static checks"
    build = os.path.join(args.out, "strict")
    configure = [args.cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + args.ninja,
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DTORQUILL_WARNINGS_AS_ERRORS=ON",
                 "-DTORQUILL_BUILD_MODULE=ON", "-DPython_EXECUTABLE=" + args.python,
                 "-DCMAKE_CXX_FLAGS=" + STRICT_WARNINGS]
    status, _ = run(configure, os.path.join(args.out, "strict-configure.log"))
    if status == 0:
        status, output = run([args.cmake, "--build", build, "--clean-first", "--", "-k", "0"],
                             os.path.join(args.out, "strict-build.log"))
    else:
        output = ""
    warnings = len(FINDING.findall(output))
    figure(area, "compiler warnings (strictest set, as errors)", warnings, status == 0 and warnings == 0, "= 0")
    return build if status == 0 else None


def tidy_check(args, build):
    area = "static checks"
    if build is None or not args.clang_tidy:
        figure(area, "clang-tidy findings", "not run", False, "= 0")
        return
    # The sources this platform compiles (serial_port_windows.cpp is not among them on Linux).
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as stream:
        compiled = {os.path.realpath(entry["file"]) for entry in json.load(stream)}
    sources = [s for s in sorted(glob.glob(os.path.join(ROOT, "src", "*", "*.cpp"))) if os.path.realpath(s) in compiled]
    share = -(-len(sources) // (os.cpu_count() or 1))
    running = []
    for start in range(0, len(sources), share):
        log = open(os.path.join(args.out, "clang-tidy-%d.log" % start), "w+", encoding="utf-8")
        # The build's GCC-only warning options mean nothing to clang.
        command = [args.clang_tidy, "-p", build, "--quiet", "--extra-arg=-Wno-unknown-warning-option"]
        running.append((subprocess.Popen(command + sources[start:start + share], stdout=log,
                                         stderr=subprocess.STDOUT, cwd=ROOT), log))
    findings, failed = 0, False
    for process, log in running:
        status = process.wait()
        log.seek(0)
        found = len(FINDING.findall(log.read()))
        log.close()
        findings += found
        failed |= status != 0 and found == 0  # it failed without saying why
    print("  clang-tidy over %d sources: %d findings" % (len(sources), findings), flush=True)
    figure(area, "clang-tidy findings (.clang-tidy checks)", findings, findings == 0 and not failed, "= 0")


def print_table():
    rows = [("area", "figure", "value", "required", "")] + [
        (f["area"], f["figure"], str(f["value"]), f["required"], "ok" if f["ok"] else "WRONG") for f in figures]
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    print()
    for index, row in enumerate(rows):
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=("quick", "full"), default="quick")
    parser.add_argument("--python", required=True)
    parser.add_argument("--asan-python")
    parser.add_argument("--schedule-client", help="the C++ client of the random schedules")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--clang-tidy")
    parser.add_argument("--skip", action="append", default=[], choices=("sanitizers", "memcheck", "tidy"),
                        help="leave a check out (it is then listed as not run)")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    for name in ("python", "asan_python", "schedule_client", "cmake", "ninja", "out"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.out, exist_ok=True)
    started = time.monotonic()
    print("reliability checks (%s)" % args.mode, flush=True)
    pytest_checks(args)
    if "sanitizers" not in args.skip:
        sanitizer_check(args)
    if "memcheck" not in args.skip:
        memcheck_check(args)
    build = warnings_check(args)
    if "tidy" not in args.skip:
        tidy_check(args, build)
    print_table()
    wrong = [f for f in figures if not f["ok"]]
    print("\n%d figures, %d wrong, %s run in %.0f s" % (len(figures), len(wrong), args.mode,
                                                     time.monotonic() - started))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
