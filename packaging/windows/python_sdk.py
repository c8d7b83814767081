"""CPython's Windows build inputs for the module, made from Debian's python3.11
source package: the C API headers (Include/ with PC/pyconfig.h) and python3.def,
the stable-ABI export list of python3.dll (from PC/python3dll.c), from which
the build makes the import library with dlltool.

Usage: python packaging/windows/python_sdk.py OUT_DIR [CACHE_DIR]

The source tarball comes through apt-get (signed indexes, a private list and
cache under CACHE_DIR, the system's own apt state untouched) and is checked
against the pinned hash; it is downloaded once and kept in CACHE_DIR.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

SOURCE_PACKAGE = "python3.11"
TARBALL = "python3.11_3.11.2.orig.tar.gz"
TARBALL_SHA256 = "2411c74bda5bbcfcddaf4531f66d1adc73f247f529aee981b029513aefdbf849"
TOP = "Python-3.11.2/"
SOURCES = """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
EXPORT = re.compile(r"^EXPORT_(FUNC|DATA)\((\w+)\)\s*$")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def apt_get(cache, *arguments, cwd=None):
    """apt-get with the private source list, lists and cache under `cache`."""
    state = os.path.join(cache, "apt")
    for folder in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(state, folder), exist_ok=True)
    sources = os.path.join(state, "debian-sources.sources")
    with open(sources, "w") as stream:
        stream.write(SOURCES)
    command = ["apt-get", "-q", "-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + state,
               "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
               "-o", "Dir::Cache=" + os.path.join(state, "cache"), "-o", "Debug::NoLocking=1",
               "-o", "APT::Sandbox::User=root", *arguments]
    print("+", " ".join(command), flush=True)
    subprocess.run(command, check=True, cwd=cwd, stdin=subprocess.DEVNULL)


def fetch_tarball(cache):
    tarball = os.path.join(cache, TARBALL)
    if os.path.exists(tarball) and sha256(tarball) == TARBALL_SHA256:
        return tarball
    with tempfile.TemporaryDirectory(dir=cache) as download:
        apt_get(cache, "update")
        apt_get(cache, "source", "--download-only", "--tar-only", SOURCE_PACKAGE, cwd=download)
        got = os.path.join(download, TARBALL)
        if not os.path.exists(got):
            sys.exit(f"apt-get source {SOURCE_PACKAGE} brought {os.listdir(download)}, not {TARBALL}")
        if sha256(got) != TARBALL_SHA256:
            sys.exit(f"{TARBALL}: sha256 {sha256(got)}, expected {TARBALL_SHA256}")
        os.replace(got, tarball)
    return tarball


def export_list(python3dll_c):
    lines = ["; python3.dll's exports, the stable ABI (from CPython's PC/python3dll.c)",
             "LIBRARY python3.dll", "EXPORTS"]
    for line in python3dll_c.splitlines():
        match = EXPORT.match(line.strip())
        if match:
            lines.append(match.group(2) + (" DATA" if match.group(1) == "DATA" else ""))
    if len(lines) < 500:
        sys.exit(f"only {len(lines) - 3} exports found in PC/python3dll.c")
    return "\n".join(lines) + "\n"


def main(out, cache):
    stamp = os.path.join(out, "source.sha256")
    if os.path.exists(stamp) and open(stamp).read().strip() == TARBALL_SHA256:
        return 0
    os.makedirs(cache, exist_ok=True)
    tarball = fetch_tarball(cache)
    shutil.rmtree(out, ignore_errors=True)
    include = os.path.join(out, "include")
    os.makedirs(include)
    with tarfile.open(tarball) as archive:
        for member in archive:
            if not member.isfile():
                continue
            name = member.name
            if name.startswith(TOP + "Include/") and name.endswith(".h"):
                target = os.path.join(include, name[len(TOP + "Include/"):])
            elif name == TOP + "PC/pyconfig.h":
                target = os.path.join(include, "pyconfig.h")
            elif name == TOP + "PC/python3dll.c":
                text = archive.extractfile(member).read().decode()
                with open(os.path.join(out, "python3.def"), "w") as stream:
                    stream.write(export_list(text))
                continue
            else:
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as stream:
                stream.write(archive.extractfile(member).read())
    with open(stamp, "w") as stream:
        stream.write(TARBALL_SHA256 + "\n")
    print(f"CPython headers and python3.def in {out}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out_dir = os.path.abspath(sys.argv[1])
    sys.exit(main(out_dir, os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else os.path.join(out_dir, "cache")))
