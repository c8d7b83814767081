#!/usr/bin/env bash
# Installs a manylinux wheel into a Debian bullseye root filesystem (glibc
# 2.31, Python 3.9) of the wheel's processor and runs the module's tests
# there. arm64 and armhf run under qemu-user through binfmt_misc (armhf as a
# Cortex-A7, the core of the oldest Raspberry Pi the armv7l wheel is for);
# the simulated controller always runs natively, as a user's real device
# would answer.
#
# Usage: test_in_root.sh amd64|arm64|armhf WHEEL BUILD_DIR [PYTEST_ARGS...]
#        test_in_root.sh prepare BUILD_DIR    (only what is kept between runs)
#
# The root filesystems, qemu and pip are kept in BUILD_DIR/rootfs, so a
# second run only installs the wheel and tests. Everything mounted or registered here is
# undone when the script ends, however it ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$(dirname "$here")")
# shellcheck source=host_state.sh
source "$here/host_state.sh"

if [ "$1" = prepare ]; then
    arch=prepare
    build=$(realpath -m "$2")
else
    arch=$1
    wheel=$(realpath "$2")
    build=$(realpath -m "$3")
    shift 3
fi
suite=bullseye
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
rootfs=$build/rootfs
root=$rootfs/$suite-$arch
native_root=$rootfs/$suite-amd64
qemu_dir=$rootfs/qemu/usr/bin
pip_version=24.3.1  # the last pip for every Python from 3.8 on

release_on_exit "$rootfs"
mkdir -p "$rootfs"

# qemu 10 from Debian trixie, for TCGETS2/TCSETS2 (7.2, bookworm's, answers
# them with ENOSYS): its two ARM emulators, unpacked from the package alone.
fetch_qemu() {
    [ -x "$qemu_dir/qemu-aarch64" ] && [ -x "$qemu_dir/qemu-arm" ] && return 0
    rm -rf "$rootfs/qemu"
    bash "$repo/packaging/debian_fetch.sh" trixie amd64 qemu-user "$rootfs/qemu" \
        ./usr/bin/qemu-aarch64 ./usr/bin/qemu-arm
    "$qemu_dir/qemu-arm" --version | head -n 1
}

# A native x86_64 Python inside an emulated root, for the simulator: bullseye's
# own python3.9 with its libraries, started through its loader by full path.
add_native_python() {
    local target=$1/opt/native loader
    rm -rf "$target" && mkdir -p "$target/usr/bin" "$target/usr/lib"
    cp -a "$native_root/usr/bin/python3.9" "$target/usr/bin/"
    cp -a "$native_root/usr/lib/python3.9" "$native_root/usr/lib/x86_64-linux-gnu" "$target/usr/lib/"
    loader=$(cd "$target" && find usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name 'ld-*.so*' | head -n 1)
    cat > "$1/usr/local/bin/native-python" <<EOF
#!/bin/sh
# bullseye's x86_64 python3.9, run natively from inside the $(basename "$1") root.
PYTHONHOME=/opt/native/usr exec /opt/native/$loader \\
    --library-path /opt/native/usr/lib/x86_64-linux-gnu /opt/native/usr/bin/python3.9 "\$@"
EOF
    chmod 755 "$1/usr/local/bin/native-python"
}

# Makes (once) the root filesystem of processor $1 in $rootfs/bullseye-$1.
# debootstrap fetches the packages and sets the tree up; its second stage,
# which runs every package's set-up scripts inside the root, is left out:
# under the emulator it takes a quarter of an hour, and the tests need the
# packages' files only. The remaining packages are unpacked here, natively.
make_root() {
    local arch=$1 root=$rootfs/$suite-$1 started=$SECONDS deb
    [ -e "$root/.complete" ] && return 0
    remove_unmounted "$root"
    echo "making the $suite $arch root filesystem in $root"
    debootstrap --foreign --variant=minbase --arch="$arch" --include=python3,python3-distutils,python3-pytest \
        "$suite" "$root" "$mirror" > "$rootfs/debootstrap-$arch.log" \
        || { tail -n 30 "$rootfs/debootstrap-$arch.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
    release_mounts "$root"  # debootstrap's own, should it have left any
    for deb in "$root"/var/cache/apt/archives/*.deb; do
        dpkg-deb --fsys-tarfile "$deb" | tar -x --skip-old-files --keep-directory-symlink -C "$root"
    done
    rm -rf "$root/var/cache/apt/archives/"*.deb
    mkdir -p "$root/usr/local/bin"
    if [ "$arch" != amd64 ]; then
        add_native_python "$root"
    fi
    touch "$root/.complete"
    echo "root filesystem ready in $((SECONDS - started)) s"
}

# pip inside a root reaches no index: it installs the wheel alone, and pip
# itself comes from the host as a wheel, run as it is (bullseye's own would
# bring ca-certificates, whose set-up takes minutes under the emulator).
fetch_pip() {
    [ -n "$(ls "$rootfs/pip" 2>/dev/null)" ] && return 0
    mkdir -p "$rootfs/pip"
    "${PYTHON:-python3}" -m pip download -q --disable-pip-version-check \
        --no-deps --only-binary=:all: -d "$rootfs/pip" "pip==$pip_version"
}

if [ "$arch" = prepare ]; then
    make_root amd64
    make_root arm64
    make_root armhf
    fetch_qemu
    fetch_pip
    exit 0
fi
# The emulated processors: binfmt_misc's name and qemu's, and the core emulated.
case $arch in
    arm64) emulated=aarch64 qemu_cpu= ;;
    armhf) emulated=arm qemu_cpu=cortex-a7 ;;
    *) emulated= qemu_cpu= ;;
esac
if [ -n "$emulated" ]; then
    make_root amd64  # its Python runs the simulator natively
    fetch_qemu
    register_binfmt "$emulated" "$qemu_dir/qemu-$emulated"
fi
make_root "$arch"
fetch_pip

# A fresh copy of the wheel and the tests; pytest is bullseye's.
work=$root/opt/torquill
remove_unmounted "$work"
mkdir -p "$work/wheels"
cp "$rootfs/pip"/pip-*.whl "$work/"
cp "$wheel" "$work/wheels/"
cp -r "$repo/tests/python" "$work/tests"
find "$work/tests" -name __pycache__ -prune -exec rm -rf {} +

sim_python=
if [ -n "$emulated" ]; then
    sim_python=/usr/local/bin/native-python
fi

mount_for_chroot "$root"
started=$SECONDS
# In a process group of its own, waited for in the background: a signal to
# this script then ends the tests at once (release_on_exit stops the group)
# instead of waiting for them to finish before undoing the mounts. A
# background command starts with Ctrl-C ignored; the tests need it as usual.
setsid env --default-signal=INT,QUIT chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    TORQUILL_SIM_PYTHON="$sim_python" ${qemu_cpu:+QEMU_CPU=$qemu_cpu} /bin/sh -euc '
        cd /opt/torquill
        echo "$(uname -m), $(ldd --version | head -n 1), $(python3 --version)"
        python3 -m venv --without-pip --system-site-packages venv
        venv/bin/python "$(echo pip-*.whl)/pip" install -q --disable-pip-version-check \
            --no-index --no-deps wheels/*.whl
        cd tests
        exec ../venv/bin/python -m pytest -q -p no:cacheprovider "$@"
    ' sh "$@" &
CHILD_GROUP=$!
wait "$CHILD_GROUP"
CHILD_GROUP=
echo "tests in the $suite $arch root: $((SECONDS - started)) s"
