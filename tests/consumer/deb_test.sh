#!/usr/bin/env bash
# Installs libtorquill-dev with dpkg -i, builds the consumer against it with no
# hint where it is, runs it, and removes the package again whatever happened.
#   tests/consumer/deb_test.sh PACKAGE.deb BUILD_DIR "CONSUMER_CMAKE" CMAKE "CONSUMER_RUN"
set -euo pipefail
deb=$1; build=$2; consumer_cmake=$3; cmake=$4; consumer_run=$5

if dpkg-query -W -f='${Status}' libtorquill-dev 2>/dev/null | grep -q '^install ok installed'; then
    echo "libtorquill-dev is installed already: not touching it" >&2
    exit 1
fi
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
trap 'dpkg -r libtorquill-dev >/dev/null' EXIT
dpkg -i "$deb"
dpkg -L libtorquill-dev | grep -E '/(libtorquill\.(a|so\.0\.1)|torquill-config\.cmake|torquill\.pc|controller\.h)$'

rm -rf "$build"
# The search sees what any project on this system sees: no prefix path.
env -u CMAKE_PREFIX_PATH $consumer_cmake -B "$build" >/dev/null
grep '^torquill_DIR:' "$build/CMakeCache.txt"
grep -q '^torquill_DIR:PATH=/usr/lib/' "$build/CMakeCache.txt"
$cmake --build "$build"
readelf -d "$build/consumer" | grep 'NEEDED.*libtorquill.so.0.1'
echo "== consumer, the package's library"
$consumer_run "$build/consumer"
