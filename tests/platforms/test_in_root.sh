#!/usr/bin/env bash
# Installs a manylinux wheel into a Debian root filesystem and runs the
# module's tests there: a bullseye root (glibc 2.31, Python 3.9) of the
# wheel's processor, or (sid) Debian's newest x86_64 root, with the tests run
# once on each of its two CPythons. arm64 and armhf run under qemu-user
# through binfmt_misc (armhf as a Cortex-A7, the core of the oldest Raspberry
# Pi the armv7l wheel is for); the simulated controller always runs natively,
# as a user's real device would answer.
#
# Usage: test_in_root.sh amd64|arm64|armhf|sid WHEEL BUILD_DIR [PYTEST_ARGS...]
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
# Each root's suite, the interpreters the tests run on there and the pip that
# installs the wheel (see fetch_pip). sid's python3.15 is a package of its own
# beside the default python3.14.
bullseye_pip=24.3.1  # the last pip for every Python from 3.8 on
sid_pip=26.3.1       # 24.3.1 does not run on 3.15
suite=bullseye pythons=python3 pip_version=$bullseye_pip
if [ "$arch" = sid ]; then
    suite=sid arch=amd64 pythons="python3.14 python3.15" pip_version=$sid_pip
fi
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
rootfs=$build/rootfs
root=$rootfs/$suite-$arch
native_root=$rootfs/bullseye-amd64
qemu_dir=$rootfs/qemu/usr/bin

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

# Makes (once) the root filesystem of suite $1 and processor $2 in
# $rootfs/$1-$2. debootstrap fetches the packages and sets the tree up; its
# second stage, which runs every package's set-up scripts inside the root, is
# left out: under the emulator it takes a quarter of an hour, and the tests
# need the packages' files only. The remaining packages are unpacked here,
# natively.
make_root() {
    local suite=$1 arch=$2 root=$rootfs/$1-$2 started=$SECONDS deb packages
    [ -e "$root/.complete" ] && return 0
    remove_unmounted "$root"
    echo "making the $suite $arch root filesystem in $root"
    case $suite in
        sid) packages=python3.14,python3.15,python3-pytest ;;
        *) packages=python3,python3-distutils,python3-pytest ;;
    esac
    debootstrap --foreign --variant=minbase --arch="$arch" --include="$packages" \
        "$suite" "$root" "$mirror" > "$rootfs/debootstrap-$suite-$arch.log" \
        || { tail -n 30 "$rootfs/debootstrap-$suite-$arch.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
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
# itself, release $1, comes from the host as a wheel, run as it is (a root's
# own would bring ca-certificates, whose set-up is left out with the rest).
fetch_pip() {
    [ -e "$rootfs/pip/pip-$1-py3-none-any.whl" ] && return 0
    mkdir -p "$rootfs/pip"
    "${PYTHON:-python3}" -m pip download -q --disable-pip-version-check \
        --no-deps --only-binary=:all: -d "$rootfs/pip" "pip==$1"
}

if [ "$arch" = prepare ]; then
    make_root bullseye amd64
    make_root bullseye arm64
    make_root bullseye armhf
    make_root sid amd64
    fetch_qemu
    fetch_pip "$bullseye_pip"
    fetch_pip "$sid_pip"
    exit 0
fi
# The emulated processors: binfmt_misc's name and qemu's, and the core emulated.
case $arch in
    arm64) emulated=aarch64 qemu_cpu= ;;
    armhf) emulated=arm qemu_cpu=cortex-a7 ;;
    *) emulated= qemu_cpu= ;;
esac
if [ -n "$emulated" ]; then
    make_root bullseye amd64  # its Python runs the simulator natively
    fetch_qemu
    register_binfmt "$emulated" "$qemu_dir/qemu-$emulated"
fi
make_root "$suite" "$arch"
fetch_pip "$pip_version"

# A fresh copy of the wheel and the tests; pytest is the root's own.
work=$root/opt/torquill
remove_unmounted "$work"
mkdir -p "$work/wheels"
cp "$rootfs/pip/pip-$pip_version-py3-none-any.whl" "$work/"
cp "$wheel" "$work/wheels/"
cp -r "$repo/tests/python" "$work/tests"
cp -r "$repo/tests/fixtures" "$work/fixtures"  # tables the tests share with the C++ ones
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
    TORQUILL_SIM_PYTHON="$sim_python" ${qemu_cpu:+QEMU_CPU=$qemu_cpu} \
    SUITE="$suite" PYTHONS="$pythons" /bin/sh -euc '
        for python in $PYTHONS; do
            venv=/opt/torquill/venv-$python
            echo "$SUITE: $(uname -m), $(ldd --version | head -n 1), $($python --version)"
            $python -m venv --without-pip --system-site-packages "$venv"
            (cd /opt/torquill && "$venv/bin/python" "$(echo pip-*.whl)/pip" install -q --disable-pip-version-check \
                --no-index --no-deps wheels/*.whl)
            (cd /opt/torquill/tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
        done
    ' sh "$@" &
CHILD_GROUP=$!
wait "$CHILD_GROUP"
CHILD_GROUP=
echo "tests in the $suite $arch root: $((SECONDS - started)) s"
