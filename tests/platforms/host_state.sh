# Mounts and binfmt_misc entries that the platform tests make on the host,
# made in one place so that they are always undone. Sourced by the scripts
# beside it; `bash host_state.sh release DIR` undoes them from outside
# (make clean runs it before deleting the build folder).
#
# Why this matters: a bind mount of /dev left inside the build folder turns
# `rm -rf build` into deleting the host's device nodes. Every mount goes
# below a root filesystem in the build folder, is recorded nowhere but the
# mount table, and release_mounts finds and undoes them all from that table.

BINFMT_DIR=/proc/sys/fs/binfmt_misc
# binfmt entries of this project carry this prefix, so release touches no other.
BINFMT_PREFIX=torquill-
# Set when this process mounted binfmt_misc itself, so it unmounts it again.
BINFMT_MOUNTED_HERE=

# Every mount point at or below DIR, deepest first.
mounts_below() {
    local dir
    dir=$(realpath -m "$1")
    findmnt -rn -o TARGET | awk -v d="$dir" '$0 == d || index($0, d "/") == 1' | sort -r
}

# Unmounts everything at or below DIR; fails if anything stays mounted.
release_mounts() {
    local dir=$1 target
    for target in $(mounts_below "$dir"); do
        umount "$target" 2>/dev/null || umount --lazy "$target" || true
    done
    if [ -n "$(mounts_below "$dir")" ]; then
        echo "still mounted below $dir:" >&2
        mounts_below "$dir" >&2
        return 1
    fi
}

# Deletes DIR only when nothing is mounted below it.
remove_unmounted() {
    local dir=$1
    [ -e "$dir" ] || return 0
    release_mounts "$dir" || { echo "not deleting $dir" >&2; return 1; }
    rm -rf --one-file-system "$dir"
}

# Makes DIR (below ROOT) a plain directory to mount on. A symlink there would
# take the mount outside: debootstrap leaves `proc -> /proc` in a root whose
# second stage has not run, and a proc mounted through it lands on the host's
# /proc.
mount_point() {
    local root dir=$2
    root=$(realpath "$1")
    if [ -L "$dir" ]; then
        rm "$dir"
    fi
    mkdir -p "$dir"
    case $(realpath "$dir") in
        "$root"/*) ;;
        *) echo "refusing to mount on $dir: it leads outside $root" >&2; return 1 ;;
    esac
}

# The mounts a test inside root filesystem ROOT needs: processes, devices,
# pseudo-terminals (the simulator's port lives in the host's /dev/pts).
mount_for_chroot() {
    local root=$1
    mount_point "$root" "$root/proc"
    mount -t proc proc "$root/proc"
    mount_point "$root" "$root/dev"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
}

binfmt_ready() {
    if [ ! -e "$BINFMT_DIR/register" ]; then
        mount -t binfmt_misc binfmt_misc "$BINFMT_DIR"
        BINFMT_MOUNTED_HERE=1
    fi
}

# Lets the kernel run ELF files of processor NAME (aarch64 or arm) through the
# emulator EMULATOR. Flag F: the kernel opens the emulator now, so it works
# inside a chroot that does not contain it.
register_binfmt() {
    local name=$1 emulator=$2 magic mask
    case $name in
        aarch64)
            magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
            mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
        arm)
            magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
            mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
        *) echo "no binfmt pattern for $name" >&2; return 1 ;;
    esac
    binfmt_ready
    unregister_binfmt "$name"
    printf ':%s%s:M::%s:%s:%s:F\n' "$BINFMT_PREFIX" "$name" "$magic" "$mask" "$emulator" \
        > "$BINFMT_DIR/register"
}

unregister_binfmt() {
    local entry="$BINFMT_DIR/$BINFMT_PREFIX$1"
    if [ -e "$entry" ]; then
        echo -1 > "$entry"
    fi
}

# Removes this project's binfmt entries, and binfmt_misc itself if mounted here.
release_binfmt() {
    local entry
    [ -d "$BINFMT_DIR" ] || return 0
    for entry in "$BINFMT_DIR/$BINFMT_PREFIX"*; do
        [ -e "$entry" ] && echo -1 > "$entry"
    done
    if [ -n "$BINFMT_MOUNTED_HERE" ]; then
        umount "$BINFMT_DIR" || true
        BINFMT_MOUNTED_HERE=
    fi
    return 0
}

# A process group started in the background (setsid) that uses the mounts;
# stopped before they are undone.
CHILD_GROUP=

stop_child_group() {
    [ -n "$CHILD_GROUP" ] || return 0
    kill -TERM -- "-$CHILD_GROUP" 2>/dev/null || return 0
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 -- "-$CHILD_GROUP" 2>/dev/null || return 0
        sleep 0.2
    done
    kill -KILL -- "-$CHILD_GROUP" 2>/dev/null || true
}

# Installs the trap that undoes everything below DIR on any exit, also after
# a failure or an interruption.
release_on_exit() {
    RELEASE_DIR=$1
    trap 'status=$?; trap - EXIT INT TERM; stop_child_group; release_mounts "$RELEASE_DIR"; release_binfmt; exit $status' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case ${1:-} in
        release)
            [ -n "${2:-}" ] || { echo "usage: $0 release DIR" >&2; exit 2; }
            release_mounts "$2"
            release_binfmt ;;
        *) echo "usage: $0 release DIR" >&2; exit 2 ;;
    esac
fi
