"""Assembles the Windows wheel, torquill_python-VERSION-cp38-abi3-win_amd64.whl,
from the cross-built torquill_python.pyd and the type stubs. (The simulated
controller needs Linux pseudo-terminals and stays out of it.)

Usage: python packaging/windows/build_wheel.py PYD OUT_DIR   (prints the wheel's path)
"""
import base64
import hashlib
import os
import sys
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAG = "cp38-abi3-win_amd64"
STUBS = "stubs/torquill_python-stubs/__init__.pyi"
# The way out that the examples share with the torquill command, which
# itself needs a POSIX terminal and is not in this wheel.
STOP_PATH = ["tools/torquill_cli/__init__.py", "tools/torquill_cli/stopping.py"]


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(pyd, out):
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as stream:
        project = tomllib.load(stream)["project"]
    name, version = project["name"], project["version"]
    dist_info = f"{name}-{version}.dist-info"
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
        readme = stream.read()
    metadata = (
        "Metadata-Version: 2.1\n"
        f"Name: {name}\n"
        f"Version: {version}\n"
        f"Summary: {project['description']}\n"
        f"License: {project['license']['text']}\n"
        f"Requires-Python: {project['requires-python']}\n"
        "Description-Content-Type: text/markdown\n\n" + readme)
    wheel_file = ("Wheel-Version: 1.0\n"
                  "Generator: torquill packaging/windows/build_wheel.py\n"
                  "Root-Is-Purelib: false\n"
                  f"Tag: {TAG}\n")
    with open(pyd, "rb") as stream:
        module = stream.read()
    with open(os.path.join(ROOT, STUBS), "rb") as stream:
        stubs = stream.read()
    files = [
        ("torquill_python.pyd", module),
        ("torquill_python-stubs/__init__.pyi", stubs),
        *[(path.split("/", 1)[1], open(os.path.join(ROOT, path), "rb").read()) for path in STOP_PATH],
        (f"{dist_info}/METADATA", metadata.encode()),
        (f"{dist_info}/WHEEL", wheel_file.encode()),
    ]
    record = "\n".join([record_line(n, d) for n, d in files] + [f"{dist_info}/RECORD,,", ""])
    files.append((f"{dist_info}/RECORD", record.encode()))
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, f"{name}-{version}-{TAG}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for file_name, data in files:
            info = zipfile.ZipInfo(file_name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    print(path)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
