"""Builds the wheel and checks what a user would install: one abi3 wheel,
clean under abi3audit, exporting only the module initialiser, needing no C++
runtime, and working from a fresh venv outside the source tree.

Usage: python tests/wheel/check_wheel.py BUILD_DIR
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXPORT = "PyInit_torquill_python"

ONE_EXCHANGE = """
from torquill_python import Motor, Torquill
from torquill_sim.client import Simulator
import torquill_python
assert "site-packages" in torquill_python.__file__, torquill_python.__file__
with Simulator() as sim:
    controller = Torquill(sim.port, 38400, 200, 3, 128)
    assert controller.set_speed(Motor.M1, 10) is True
    assert controller.read_encoder_speed(Motor.M1) == 1000
print("one exchange from the installed wheel: ok")
"""


def run(*command, **options):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, **options)


def main(build):
    out = os.path.join(build, "wheel")
    shutil.rmtree(out, ignore_errors=True)
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", out, ROOT)
    wheels = glob.glob(os.path.join(out, "torquill_python-*.whl"))
    failures = []
    if len(wheels) != 1:
        sys.exit(f"expected one wheel, found {wheels}")
    wheel = wheels[0]
    if "-cp38-abi3-" not in os.path.basename(wheel):
        failures.append(f"not tagged cp38-abi3: {os.path.basename(wheel)}")

    run(sys.executable, "-m", "abi3audit", "--strict", "--verbose", wheel)

    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        libraries = [n for n in names if n.endswith(".so")]
        if libraries != ["torquill_python.abi3.so"]:
            failures.append(f"unexpected shared objects: {libraries}")
        for package in ("torquill_sim/__init__.py", "torquill_python-stubs/__init__.pyi",
                        "torquill_cli/__init__.py"):
            if package not in names:
                failures.append(f"{package} missing from the wheel")
        library = archive.extract(libraries[0], os.path.join(out, "unpacked"))

    symbols = run("nm", "-D", "--defined-only", library, capture_output=True, text=True).stdout.split()
    exported = [s for s in symbols if s.isidentifier() and not s.startswith("_") and len(s) > 1]
    if exported != [EXPORT]:
        failures.append(f"exported symbols {exported}, expected only {EXPORT}")
    needed = run("readelf", "-d", library, capture_output=True, text=True).stdout
    if "libstdc++" in needed or "libgcc_s" in needed:
        failures.append("the module needs a C++ runtime library:\n" + needed)

    venv = os.path.join(out, "venv")
    run(sys.executable, "-m", "venv", venv)
    python = os.path.join(venv, "bin", "python")
    run(python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", wheel)
    with tempfile.TemporaryDirectory() as elsewhere:
        run(python, "-c", ONE_EXCHANGE, cwd=elsewhere)
        # The commands are installed; without the plot extra, --plot says how
        # to get it before anything else happens.
        run(os.path.join(venv, "bin", "torquill"), "--help", cwd=elsewhere, capture_output=True)
        plot = subprocess.run([os.path.join(venv, "bin", "torquill"), "step", "/nonexistent", "--motor", "M1",
                               "--speed", "1", "--plot", "p.png"], cwd=elsewhere, capture_output=True, text=True)
        if plot.returncode != 1 or "pip install 'torquill_python[plot]'" not in plot.stderr:
            failures.append(f"torquill step --plot without matplotlib: {plot.returncode} {plot.stderr!r}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"wheel checks: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))))
