#!/usr/bin/env bash
# Builds (once) the virtual machine that the driver tests boot: Debian's own
# kernel, the one that Debian's linux-image-amd64 names today, with a busybox
# initramfs and a bookworm root filesystem image holding python3, pytest,
# kmod and the kernel's USB serial modules.
#
# Usage: guest.sh BUILD_DIR    prints the guest's folder, BUILD_DIR/drivers/guest-KERNEL
#
# Nothing is installed or mounted on the host: packages are fetched with
# `apt-get download` and unpacked with dpkg-deb, debootstrap runs in a mount
# namespace of its own (`unshare --mount`) and only fetches and unpacks
# (--foreign), and the image is written from the folder with `mke2fs -d`.
set -euo pipefail

build=$(realpath -m "$1")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm

kernel_package=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
[ -n "$kernel_package" ] || { echo "guest.sh: no kernel package behind linux-image-amd64" >&2; exit 1; }
kernel=${kernel_package#linux-image-}
# A new kernel or a changed recipe makes a new guest.
recipe=$(cat "$0" "$(dirname "$0")/module_order.py" | sha256sum | cut -c1-12)
guest=$build/drivers/guest-$kernel-$recipe
if [ -e "$guest/.complete" ]; then
    echo "$guest"
    exit 0
fi

work=$build/drivers/making-$kernel
# A folder left by an interrupted build holds no mount (none is ever made).
rm -rf --one-file-system "$work" "$build"/drivers/guest-*
mkdir -p "$work/debs"
trap 'rm -rf --one-file-system "$work"' EXIT
started=$SECONDS
echo "guest: kernel $kernel from $kernel_package" >&2

# --- the kernel, and busybox for the initramfs --------------------------------
(cd "$work/debs" && apt-get download -qq -o APT::Sandbox::User=root "$kernel_package" busybox-static) >&2
mkdir -p "$work/kernel" "$work/busybox"
dpkg-deb -x "$work/debs/$kernel_package"_*.deb "$work/kernel"
dpkg-deb -x "$work/debs"/busybox-static_*.deb "$work/busybox"
modules=$work/kernel/lib/modules/$kernel

# The modules that `$@` need, dependencies first, as paths below $modules.
closure() {
    python3 "$(dirname "$0")/module_order.py" "$modules" "$@"
}

# --- the initramfs: busybox, the modules for the disk, and /init --------------
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,dev,proc,sys,root,modules}
cp "$work/busybox/bin/busybox" "$initramfs/bin/"
for tool in sh mount insmod switch_root mkdir echo poweroff sleep cpio find; do
    ln -s busybox "$initramfs/bin/$tool"
done
# crc32c_generic: ext4 asks for "crc32c" by name, which no depends= field lists.
closure virtio_pci virtio_blk crc32c_generic ext4 > "$initramfs/modules/order"
while read -r path; do
    cp "$modules/$path" "$initramfs/modules/"
done < "$initramfs/modules/order"
cat > "$initramfs/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t devtmpfs dev /dev
while read -r path; do
    insmod "/modules/${path##*/}"
done < /modules/order
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    [ -b /dev/vda ] && break
    sleep 0.2
done
mount -t ext4 -o ro /dev/vda /root || { echo "guest: no root disk"; poweroff -f; }
exec switch_root /root /sbin/driver-test-init
EOF
chmod 755 "$initramfs/init"
(cd "$initramfs" && find . | "$work/busybox/bin/busybox" cpio -o -H newc | gzip -1) > "$work/initrd.gz"

# --- the root filesystem --------------------------------------------------------
root=$work/root
unshare --mount debootstrap --foreign --variant=minbase --include=python3,python3-pytest,kmod \
    "$suite" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 \
    || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --skip-old-files --keep-directory-symlink -C "$root"
done
rm -rf "$root"/var/cache/apt/archives/*.deb "$root/debootstrap"
# debootstrap --foreign leaves /proc as a symbolic link to itself.
rm -f "$root/proc" && mkdir -p "$root/proc"
mkdir -p "$root/lib/modules/$kernel" "$root/work"
# Without udev nothing loads a module for a new device: the guest loads these
# itself, in this order (/lib/modules/KERNEL/order; modules.dep is not made).
# The USB gadget's functions come before g_serial, which would ask modprobe.
closure 9pnet_virtio 9p xhci_pci ftdi_sio cdc_acm dummy_hcd usb_f_acm g_serial > "$work/root-modules"
while read -r path; do
    cp "$modules/$path" "$root/lib/modules/$kernel/"
    echo "${path##*/}" >> "$root/lib/modules/$kernel/order"
done < "$work/root-modules"
cat > "$root/sbin/driver-test-init" <<'EOF'
#!/bin/sh
# The guest's first process: the shared folder, then the host's test script.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
# Every module up to the USB host side; the tests load the gadget's.
modules=/lib/modules/$(uname -r)
while read -r module; do
    case $module in dummy_hcd.ko|libcomposite.ko|u_serial.ko|usb_f_acm.ko|g_serial.ko) continue ;; esac
    [ -e "/sys/module/$(echo "${module%.ko}" | tr - _)" ] && continue  # loaded by the initramfs
    insmod "$modules/$module"
done < "$modules/order"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /work
cd /work && exec /bin/sh /work/guest/run.sh
EOF
chmod 755 "$root/sbin/driver-test-init"
echo "driver-test" > "$root/etc/hostname"

mkdir -p "$work/guest"
cp "$work/kernel/boot/vmlinuz-$kernel" "$work/guest/vmlinuz"
mv "$work/initrd.gz" "$work/guest/initrd.gz"
size_mb=$(( $(du -sm "$root" | cut -f1) + 128 ))
mke2fs -q -t ext4 -L guest -d "$root" "$work/guest/root.ext4" "${size_mb}M"
echo "$kernel" > "$work/guest/kernel"
mkdir -p "$(dirname "$guest")"
mv "$work/guest" "$guest"
touch "$guest/.complete"
echo "guest: made in $((SECONDS - started)) s" >&2
echo "$guest"
