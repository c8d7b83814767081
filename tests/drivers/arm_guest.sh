#!/usr/bin/env bash
# Builds (once) the ARM virtual machine that the PL011 driver tests boot:
# Debian's arm64 kernel (the one linux-image-arm64 names when the guest is
# made; amba-pl011 is built in) and one initramfs
# holding busybox, Debian's arm64 CPython and, beside it in the same
# multiarch tree, Debian's armhf CPython (python3.11-armhf) for AArch32 user
# space on the 64-bit kernel, with pytest for both, and pip (from PyPI,
# unpacked in /opt/pip) to install the wheels with.
#
# Usage: arm_guest.sh BUILD_DIR    prints the guest's folder, BUILD_DIR/drivers/arm-guest-RECIPE
#
# Nothing is installed on the host: packages are fetched and unpacked by
# packaging/debian_fetch.sh, with an apt state of its own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$(dirname "$here")")
build=$(realpath -m "$1")
suite=bookworm
# The last pip for every Python from 3.8 on, as in the platform tests; it
# picks the armv7l wheel on armv8l, which pip before 24.1 does not.
pip_version=24.3.1

recipe=$(cat "$0" "$here/module_order.py" "$here/guest/compile_arm.sh" "$repo/packaging/debian_fetch.sh" | sha256sum | cut -c1-12)
guest=$build/drivers/arm-guest-$recipe
if [ -e "$guest/.complete" ]; then
    echo "$guest"
    exit 0
fi

work=$build/drivers/arm-making
rm -rf --one-file-system "$work" "$build"/drivers/arm-guest-*
mkdir -p "$work"
trap "rm -rf --one-file-system \"$work\"" EXIT
started=$SECONDS
fetch() {
    bash "$repo/packaging/debian_fetch.sh" "$suite" "$@" >&2
}
# The kernel that linux-image-arm64 names now: its documentation folder is a
# link to that package's.
fetch arm64 linux-image-arm64 "$work/meta"
kernel_package=$(basename "$(readlink "$work/meta/usr/share/doc/linux-image-arm64")")
[ -n "$kernel_package" ] || { echo "arm_guest.sh: no kernel package behind linux-image-arm64" >&2; exit 1; }
kernel=${kernel_package#linux-image-}
echo "arm guest: kernel $kernel" >&2

# The interpreter and the libraries it loads (the packages' Depends, less
# what a test never reaches: perl, dpkg, mime tables).
libraries=libc6,libgcc-s1,zlib1g,libexpat1,libffi8,libbz2-1.0,liblzma5,libssl3,libcrypt1,libuuid1
libraries+=,libncursesw6,libtinfo6,libreadline8,libsqlite3-0,libdb5.3,libgdbm6,libnsl2,libtirpc3
libraries+=,libgssapi-krb5-2,libkrb5-3,libk5crypto3,libkrb5support0,libcom-err2,libkeyutils1
python=python3.11-minimal,libpython3.11-minimal,libpython3.11-stdlib
pytest=python3-pytest,python3-pluggy,python3-iniconfig,python3-packaging,python3-py,python3-attr
pytest+=,python3-more-itertools,python3-pkg-resources

# --- the tree: one multiarch root, merged /usr --------------------------------
root=$work/root
mkdir -p "$root"/usr/{bin,sbin,lib} "$root"/{dev,proc,sys,tmp,run,work,modules}
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
ln -s usr/lib "$root/lib"
fetch armhf "$libraries,$python" "$root"
mv "$root/usr/bin/python3.11" "$root/usr/bin/python3.11-armhf"
fetch arm64 "$libraries,$python,$pytest,busybox-static" "$root"
ln -sf python3.11 "$root/usr/bin/python3"
"${PYTHON:-python3}" -m pip download -q --disable-pip-version-check --no-deps --only-binary=:all: \
    -d "$work/pip" "pip==$pip_version" >&2
python3 -m zipfile -e "$work/pip/pip-$pip_version-py3-none-any.whl" "$root/opt/pip"
for tool in sh ash mount umount insmod mkdir ln cat echo poweroff sleep linux32 getty setsid ps \
            grep sed rm cp ls uname stty tr env true false kill head tail; do
    ln -sf busybox "$root/usr/bin/$tool"
done
rm -rf "$root"/usr/share/{doc,man,info,locale,lintian,bug,bash-completion} "$root"/etc/{cron.*,logrotate.d} \
    "$root"/usr/lib/python3.11/{ensurepip,idlelib,lib2to3,pydoc_data,turtledemo,tkinter,config-*}

# --- the kernel and the modules for virtio-console and the shared folder ------
fetch arm64 "$kernel_package" "$work/kernel"
modules=$work/kernel/lib/modules/$kernel
python3 "$here/module_order.py" "$modules" virtio_mmio virtio_console 9pnet_virtio 9p > "$root/modules/order"
while read -r path; do
    cp "$modules/$path" "$root/modules/"
done < "$root/modules/order"

# The first process: modules, then the console (virtio-console, hvc0: the
# PL011 carries the tests' bytes only), the shared folder and the host's
# script in it.
cat > "$root/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
while read -r path; do
    insmod "/modules/${path##*/}"
done < /modules/order
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    [ -c /dev/hvc0 ] && break
    sleep 0.1
done
exec < /dev/hvc0 > /dev/hvc0 2>&1
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /work || { echo "guest: no shared folder"; poweroff -f; }
cd /work && exec /bin/sh /work/guest/run_arm.sh
EOF
chmod 755 "$root/init"
echo "driver-test-arm" > "$root/etc/hostname"

# --- the initramfs, uncompressed: the kernel reads it faster than it inflates it under TCG
fetch amd64 busybox-static "$work/host-busybox" ./bin/busybox
pack() {
    (cd "$root" && find . | "$work/host-busybox/bin/busybox" cpio -o -H newc) > "$1" 2>/dev/null
}

# Debian's packages hold no compiled modules (installing them makes those),
# and under TCG compiling what pip, pytest and the standard library import
# costs seconds at every interpreter's start: the guest compiles them once,
# into the tree shared with it, and the tree is packed again.
mkdir -p "$work/compile" "$work/guest"
pack "$work/compile/initramfs.cpio"
cp "$here/guest/compile_arm.sh" "$work/guest/run_arm.sh"  # what the guest's /init runs
# --foreground keeps qemu in this process group: Ctrl-C or a killed job ends it too.
timeout --foreground 900 qemu-system-aarch64 -machine virt -cpu cortex-a53 -accel tcg -m 1024 -smp 4 -nic none \
    -display none -no-reboot -monitor none -serial null \
    -kernel "$work/kernel/boot/vmlinuz-$kernel" -initrd "$work/compile/initramfs.cpio" \
    -append "console=hvc0 quiet panic=-1" -device virtio-serial-device \
    -chardev "file,id=console,path=$work/compile/console.log" -device virtconsole,chardev=console \
    -fsdev "local,id=work,path=$work,security_model=none" -device virtio-9p-device,fsdev=work,mount_tag=work
[ "$(tail -n 1 "$work/compile/compiled.log" 2>/dev/null)" = "status 0" ] || {
    cat "$work/compile/compiled.log" "$work/compile/console.log" >&2
    echo "arm_guest.sh: compiling the Python modules in the guest failed" >&2
    exit 1
}
rm -rf "$work/guest" && mkdir -p "$work/guest"
pack "$work/guest/initramfs.cpio"
cp "$work/kernel/boot/vmlinuz-$kernel" "$work/guest/vmlinuz"
echo "$kernel" > "$work/guest/kernel"
mkdir -p "$(dirname "$guest")"
mv "$work/guest" "$guest"
touch "$guest/.complete"
echo "arm guest: made in $((SECONDS - started)) s, initramfs $(du -m "$guest/initramfs.cpio" | cut -f1) MB" >&2
echo "$guest"
