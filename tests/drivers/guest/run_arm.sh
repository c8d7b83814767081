#!/bin/sh
# Runs in the ARM guest from /work (the host's shared folder). The module is
# installed with the guest's pip (/opt/pip), from the wheels folder that holds both ARM wheels, into
# a venv of each user space on the one arm64 kernel, and the PL011 tests run
# in each:
#   aarch64  Debian's arm64 python3.11;
#   armhf    Debian's armhf python3.11 in AArch32 (uname -m: aarch64);
#   armv8l   the same under the linux32 personality (uname -m: armv8l).
# Booted with the PL011 as the kernel's console (the ports run), it checks
# `torquill ports` instead. Each run's status goes to out/status-NAME, the
# output to out/NAME.log; the guest then powers off.
export PYTHONDONTWRITEBYTECODE=1 HOME=/tmp PATH=/usr/bin:/bin
boot="$(cut -d' ' -f1 /proc/uptime) s of uptime"
cd /work/guest

# NAME PYTHON_COMMAND: a venv with the module installed by pip, which picks
# the wheel itself from the folder holding both.
install() {
    name=$1 python=$2
    {
        started=$(cut -d' ' -f1 /proc/uptime)
        $python -m venv --system-site-packages "/tmp/venv-$name" --without-pip &&
        $python_prefix "/tmp/venv-$name/bin/python" /opt/pip/pip install -q \
            --disable-pip-version-check --no-compile --no-deps --no-index --find-links /work/wheels \
            torquill_python &&
        echo "pip install: from $started to $(cut -d' ' -f1 /proc/uptime) s of uptime"
    } > "/work/out/$name.log" 2>&1 || echo "install failed" > "/work/out/status-$name"
}

# NAME WHEEL_PROCESSOR [PYTEST_ARGS...]: the tests, in the venv install made.
run_tests() {
    name=$1 processor=$2
    shift 2
    [ -e "/work/out/status-$name" ] && return
    TORQUILL_DRIVER_LABEL=$name TORQUILL_WHEEL_PROCESSOR=$processor \
        $python_prefix "/tmp/venv-$name/bin/python" -m pytest -p no:cacheprovider -v -rfE \
        -o faulthandler_timeout=60 "$@" >> "/work/out/$name.log" 2>&1
    echo $? > "/work/out/status-$name"
}

if grep -q 'console=ttyAMA0' /proc/cmdline; then
    echo "guest (PL011 as the console): first command at $boot" >> /work/out/boot.txt
    # A Raspberry Pi's defaults: the UART is the kernel's console, a login
    # waits on it, and /dev/serial0 names it.
    ln -s ttyAMA0 /dev/serial0
    setsid getty 115200 ttyAMA0 vt100 < /dev/null > /dev/null 2>&1 &
    # The wheel's files serve here unpacked: what pip does is the other boot's test.
    mkdir /tmp/wheel && python3 -m zipfile -e /work/wheels/*_aarch64.whl /tmp/wheel &&
        PYTHONPATH=/tmp/wheel python3 -m pytest -p no:cacheprovider -v -rfE test_ports_console.py \
        > /work/out/ports.log 2>&1
    echo $? > /work/out/status-ports
else
    echo "guest: first command at $boot" >> /work/out/boot.txt
    eval "set -- $(python3 -c 'import json, shlex; print(" ".join(map(shlex.quote, json.load(open("args")))))')"
    # The installs side by side (they need no port), the tests one after the other.
    python_prefix= install aarch64 python3 &
    python_prefix= install armhf python3.11-armhf &
    python_prefix=linux32 install armv8l "linux32 python3.11-armhf" &
    wait
    python_prefix= run_tests aarch64 aarch64 test_drivers.py test_pl011.py "$@"
    python_prefix= run_tests armhf armv7l test_drivers.py test_pl011.py "$@"
    python_prefix=linux32 run_tests armv8l armv7l test_drivers.py test_pl011.py "$@"
fi
sync
poweroff -f
