"""Checks what an installed shared library exports: the public API of the
torquill namespace and nothing else (no internal class, no C++ runtime
template), with every command there.

    python tests/consumer/check_exports.py libtorquill.so.0.2.0 [SONAME]
    python tests/consumer/check_exports.py libtorquill.dll
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADERS = os.path.join(ROOT, "include", "torquill")
COMMANDS = ["set_speed", "drive", "turn", "set_speed_duty", "drive_duty", "reset_encoders", "set_encoder",
            "set_velocity_pid", "set_serial_timeout", "read_encoder", "read_encoder_speed", "read_raw_speed",
            "read_avg_speed", "read_speed_error", "read_position_error", "read_serial_timeout"]
VERSION_NODE = "TORQUILL_0.2"


def output(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def elf_exports(path):
    lines = output("nm", "-D", "--defined-only", path).splitlines()
    # The symbol version ("@@TORQUILL_0.2") is not part of the name.
    return [line.split(None, 2)[2].split("@", 1)[0] for line in lines if len(line.split(None, 2)) == 3]


def pe_exports(path):
    table = output("x86_64-w64-mingw32-objdump", "-p", path)
    names = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", table, re.S)
    return [line.split("]", 1)[1].strip() for line in names.group(1).splitlines()] if names else []


def public_names():
    text = "".join(open(os.path.join(HEADERS, name)).read() for name in os.listdir(HEADERS))
    return set(re.findall(r"[A-Za-z_]\w*", text))


def main(path, soname=None):
    problems = []
    pe = path.lower().endswith(".dll")
    raw = pe_exports(path) if pe else elf_exports(path)
    demangled = output("c++filt", *raw).splitlines() if raw else []
    words = public_names()
    found = set()
    for mangled, name in zip(raw, demangled):
        if not pe and name == VERSION_NODE:
            continue
        qualified = re.match(r"torquill::((?:\w+::)*)(~?\w+)", name)
        parts = (qualified.group(1).split("::")[:-1] + [qualified.group(2).lstrip("~")]) if qualified else []
        if not qualified or name != name.lstrip() or any(part not in words for part in parts):
            problems.append("exported but not public API: %s (%s)" % (name, mangled))
            continue
        found.add(qualified.group(2))
    missing = [c for c in COMMANDS + ["open", "install_interruption_check", "render"] if c not in found]
    if missing:
        problems.append("not exported: %s" % ", ".join(missing))
    if soname:
        dynamic = output("readelf", "-d", path)
        if "Library soname: [%s]" % soname not in dynamic:
            problems.append("SONAME is not %s" % soname)
    print("%s: %d symbols exported" % (os.path.basename(path), len(raw)))
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
