"""Checks the Windows wheel as a user would get it: tagged cp38-abi3-win_amd64,
holding the module, its stubs and the examples' stop path, clean under abi3audit at the 3.8 level, its
torquill_python.pyd exporting only the module initialiser and importing only
python3.dll (the stable ABI) and system DLLs, so no C++ runtime or MinGW DLL
needs to be shipped.

Usage: python tests/wheel/check_windows_wheel.py WHEEL [OBJDUMP]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

EXPORT = "PyInit_torquill_python"
EXPECTED_FILES = {"torquill_python.pyd", "torquill_python-stubs/__init__.pyi",
                  "torquill_cli/__init__.py", "torquill_cli/stopping.py"}
# DLLs every Windows system has; python3.dll comes with the interpreter.
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|ucrtbase|advapi32|user32|ws2_32|api-ms-win-[\w-]+)\.dll", re.I)


def run(*command):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def pe_exports_and_imports(objdump, library):
    dump = run(objdump, "-p", library)
    imports = re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)
    table = dump.partition("[Ordinal/Name Pointer] Table")[2]
    exports = re.findall(r"^\s*\[\s*\d+\] (\S+)\s*$", table.split("\n\n")[0], re.M)
    return exports, imports


def main(wheel, objdump):
    failures = []
    if not os.path.basename(wheel).endswith("-cp38-abi3-win_amd64.whl"):
        failures.append(f"not tagged cp38-abi3-win_amd64: {os.path.basename(wheel)}")
    with zipfile.ZipFile(wheel) as archive:
        names = {n for n in archive.namelist() if ".dist-info/" not in n}
        if names != EXPECTED_FILES:
            failures.append(f"wheel holds {sorted(names)}, expected {sorted(EXPECTED_FILES)}")
        with tempfile.TemporaryDirectory() as unpacked:
            library = archive.extract("torquill_python.pyd", unpacked)
            exports, imports = pe_exports_and_imports(objdump, library)

    print("exports:", exports, "imports:", imports)
    if exports != [EXPORT]:
        failures.append(f"exports {exports}, expected only {EXPORT}")
    if "python3.dll" not in imports:
        failures.append("does not link against python3.dll")
    others = [dll for dll in imports if dll != "python3.dll" and not SYSTEM_DLLS.fullmatch(dll)]
    if others:
        failures.append(f"imports DLLs that are neither python3.dll nor the system's: {others}")

    report = json.loads(run(sys.executable, "-m", "abi3audit", "--strict", "--report", wheel))
    for audited in report["specs"].values():
        for extension in audited["wheel"]:
            result = extension["result"]
            print("abi3audit:", extension["name"], result)
            if not result["is_abi3"] or result["non_abi3_symbols"] or not result["is_abi3_baseline_compatible"]:
                failures.append(f"abi3audit: {extension['name']}: {result}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"windows wheel checks: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "x86_64-w64-mingw32-objdump"))
