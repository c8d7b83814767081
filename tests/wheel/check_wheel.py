"""Checks the wheels a user installs: abi3 and manylinux_2_17 tags, clean
under abi3audit, one shared object of the tagged processor (hard-float on
armv7l) exporting only the module initialiser, needing no C++ runtime and no
C library symbol newer than glibc 2.17; and the wheel of this machine's
processor makes an exchange from a fresh venv outside the source tree, where
its commands are installed.

Usage: python tests/wheel/check_wheel.py BUILD_DIR WHEEL...
"""
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORT = "PyInit_torquill_python"
GLIBC = (2, 17)
# What the manylinux_2_17 policy lets a module need from the system.
SYSTEM_LIBRARIES = re.compile(r"^(libc|libm|libpthread|libdl|librt)\.so\.\d+$|^ld-linux[-.\w]*\.so\.\d+$")
MACHINES = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64", "armv7l": "EM_ARM"}
# armv7l wheels are for the hard-float ABI (armhf): a soft-float module would
# not load there. ELF header flag of the ARM EABI.
EF_ARM_ABI_FLOAT_HARD = 0x400


def run(*command, **options):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, **options)


def elf_facts(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        dynamic = elf.get_section_by_name(".dynsym")
        exported = sorted(
            symbol.name for symbol in dynamic.iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] != "STB_LOCAL" and symbol.name)
        needed = [tag.needed for section in elf.iter_sections() if isinstance(section, DynamicSection)
                  for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
        versions = []
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for _, auxiliaries in section.iter_versions():
                    versions += [aux.name for aux in auxiliaries]
        return elf["e_machine"], elf["e_flags"], exported, needed, versions


def check(wheel, build):
    """The failures found in one wheel."""
    name = os.path.basename(wheel)
    _, _, python, abi, platforms = name[:-len(".whl")].split("-")
    arch = platforms.rpartition("manylinux_2_17_")[2].partition(".")[0]
    if (python, abi) != ("cp38", "abi3") or arch not in MACHINES \
            or set(platforms.split(".")) != {"manylinux_2_17_" + arch, "manylinux2014_" + arch}:
        return [f"not tagged cp38-abi3, manylinux_2_17 and manylinux2014 for one processor: {name}"]
    failures = []
    run(sys.executable, "-m", "abi3audit", "--strict", "--verbose", wheel)

    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        libraries = [n for n in names if n.endswith(".so") or ".so." in n]
        if libraries != ["torquill_python.abi3.so"]:
            return [f"{name}: unexpected shared objects {libraries}"]
        for package in ("torquill_sim/__init__.py", "torquill_python-stubs/__init__.pyi",
                        "torquill_cli/__init__.py"):
            if package not in names:
                failures.append(f"{name}: {package} missing")
        library = archive.extract(libraries[0], os.path.join(build, "wheel-check", arch))

    machine, flags, exported, needed, versions = elf_facts(library)
    if machine != MACHINES[arch]:
        failures.append(f"{name}: the module is built for {machine}")
    if arch == "armv7l" and not flags & EF_ARM_ABI_FLOAT_HARD:
        failures.append(f"{name}: the module is not built for the hard-float ABI")
    if exported != [EXPORT]:
        failures.append(f"{name}: exported symbols {exported}, expected only {EXPORT}")
    foreign = [n for n in needed if not SYSTEM_LIBRARIES.match(n)]
    if foreign:
        failures.append(f"{name}: needs libraries beyond the C library: {foreign}")
    too_new = [v for v in versions if v.startswith("GLIBC_")
               and tuple(int(p) for p in v[len("GLIBC_"):].split(".")[:2]) > GLIBC]
    if too_new:
        failures.append(f"{name}: needs C library symbols newer than glibc 2.17: {sorted(set(too_new))}")
    if arch == platform.machine():
        failures += exchange_from_fresh_venv(wheel, os.path.join(build, "wheel-check", "venv"))
    return failures


def exchange_from_fresh_venv(wheel, venv):
    shutil.rmtree(venv, ignore_errors=True)
    run(sys.executable, "-m", "venv", venv)
    python = os.path.join(venv, "bin", "python")
    run(python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", wheel)
    failures = []
    with tempfile.TemporaryDirectory() as elsewhere:
        done = subprocess.run([python, os.path.join(HERE, "one_exchange.py")], cwd=elsewhere)
        if done.returncode != 0:
            failures.append(f"{os.path.basename(wheel)}: the exchange from a fresh venv failed")
        # The commands are installed; without the plot extra, --plot says how
        # to get it before anything else happens.
        run(os.path.join(venv, "bin", "torquill"), "--help", cwd=elsewhere, capture_output=True)
        plot = subprocess.run([os.path.join(venv, "bin", "torquill"), "step", "/nonexistent", "--motor", "M1",
                               "--speed", "1", "--plot", "p.png"], cwd=elsewhere, capture_output=True, text=True)
        if plot.returncode != 1 or "pip install 'torquill_python[plot]'" not in plot.stderr:
            failures.append(f"torquill step --plot without matplotlib: {plot.returncode} {plot.stderr!r}")
    return failures


def main(build, wheels):
    if not wheels:
        sys.exit("no wheels given")
    failures = [failure for wheel in wheels for failure in check(wheel, build)]
    for failure in failures:
        print("FAIL:", failure)
    print(f"wheel checks: {len(wheels)} wheels, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), sys.argv[2:]))
