#!/bin/sh
# Runs once in the ARM guest while arm_guest.sh makes it (as its
# guest/run_arm.sh): the shared folder (/work) holds the guest's own tree
# (root/), whose Python modules are
# compiled here, by the guest's interpreter, as if in place (-s, -p), for
# the tree to be packed again with them.
mkdir -p /dev/shm && mount -t tmpfs shm /dev/shm  # compileall's worker processes
python3 -m compileall -q -j 0 -s /work/root -p / \
    /work/root/usr/lib/python3.11 /work/root/usr/lib/python3/dist-packages /work/root/opt/pip \
    > /work/compile/compiled.log 2>&1
echo "status $?" >> /work/compile/compiled.log
poweroff -f
