#!/usr/bin/env bash
# Fetches Debian packages of any processor and unpacks their files (or only
# the MEMBERs named, as `./usr/bin/name`) into DEST, in the order given. apt
# runs with a state of its own in a temporary folder: the host's package
# sources, architectures and installed packages stay as they are, and nothing
# is installed.
#
# Usage: debian_fetch.sh SUITE ARCH PACKAGE[,PACKAGE...] DEST [MEMBER...]
#        DEBIAN_MIRROR overrides the mirror.
set -euo pipefail

suite=$1 arch=$2 dest=$4
IFS=, read -r -a packages <<< "$3"
shift 4
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

apt=$(mktemp -d "${TMPDIR:-/tmp}/torquill-apt.XXXXXX")
trap 'rm -rf "$apt"' EXIT
options=(
    -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
    -o "Dir::Cache=$apt/cache" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o "APT::Sandbox::User=$(id -un)"
)
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/preferences.d"
touch "$apt/status"
echo "deb $mirror $suite main" > "$apt/sources.list"
apt-get "${options[@]}" -qq update
(cd "$apt" && apt-get "${options[@]}" -qq download "${packages[@]}")
mkdir -p "$dest"
for package in "${packages[@]}"; do
    dpkg-deb --fsys-tarfile "$apt/${package}"_*.deb | tar -x --keep-directory-symlink -C "$dest" "$@"
done
