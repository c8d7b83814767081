#!/bin/sh
# Runs in the guest from /work (the host's shared folder): pytest on the
# driver tests, its output into out/pytest.log, and pytest's exit status out
# through isa-debug-exit, which ends qemu.
export PYTHONPATH=/work/lib:/work/simulator PYTHONDONTWRITEBYTECODE=1 HOME=/tmp
cd /work/guest
python3 -c 'import json, os, sys; os.execvp(sys.executable, [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v", "-rfE", "-o", "faulthandler_timeout=60", *json.load(open("args"))])' \
    > /work/out/pytest.log 2>&1
status=$?
python3 -c '
import os, sys
port = os.open("/dev/port", os.O_WRONLY)
os.lseek(port, 0xF4, os.SEEK_SET)
os.write(port, bytes([int(sys.argv[1]) & 0x7F]))
' "$status"
echo "guest: isa-debug-exit did not end qemu" >&2
poweroff -f
