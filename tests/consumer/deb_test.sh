#!/usr/bin/env bash
# Installs the runtime package and libtorquill-dev with dpkg -i, builds the
# consumer against them with no hint where they are, runs it, and removes the
# packages again whatever happened.
#   tests/consumer/deb_test.sh DEB_DIR BUILD_DIR "CONSUMER_CMAKE" CMAKE "CONSUMER_RUN"
set -euo pipefail
debs=$1; build=$2; consumer_cmake=$3; cmake=$4; consumer_run=$5
runtime=$(ls "$debs"/libtorquill[0-9]*.deb)
dev=$(ls "$debs"/libtorquill-dev_*.deb)
runtime_name=$(dpkg-deb -f "$runtime" Package)
version=$(dpkg-deb -f "$runtime" Version)
soversion=${version%.*}  # MAJOR.MINOR: the SONAME's, until 1.0
[ "$runtime_name" = "libtorquill$soversion" ] || { echo "runtime package $runtime_name for version $version"; exit 1; }

for package in "$runtime_name" libtorquill-dev; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed'; then
        echo "$package is installed already: not touching it" >&2
        exit 1
    fi
done
for deb in "$runtime" "$dev"; do
    dpkg-deb --field "$deb"
done
# Versioned dependencies: the C library and C++ runtime, and the exact runtime package.
dpkg-deb -f "$runtime" Depends | grep -Eq 'libc6 \(>= [0-9.]+\)' || { echo "runtime: no versioned libc6"; exit 1; }
dpkg-deb -f "$runtime" Depends | grep -Eq 'libstdc\+\+6 \(>= [0-9.]+\)' || { echo "runtime: no versioned libstdc++6"; exit 1; }
[ "$(dpkg-deb -f "$dev" Depends)" = "$runtime_name (= $version)" ] || { echo "dev: depends on $(dpkg-deb -f "$dev" Depends)"; exit 1; }
# The runtime package holds the shared library alone; the link and the rest are -dev's.
contents=$(dpkg-deb -c "$runtime")
grep -q "libtorquill\\.so\\.${soversion//./\\.}\\.0\$" <<<"$contents"
! grep -Eq 'libtorquill\.(so|a)$|\.h$' <<<"$contents"

trap 'dpkg -r libtorquill-dev "$runtime_name" >/dev/null' EXIT
dpkg -i "$runtime" "$dev"
dpkg -L "$runtime_name" | grep -E "/(libtorquill\\.so\\.${soversion//./\\.}(\\.0)?|copyright)\$"
dpkg -L libtorquill-dev | grep -E '/(libtorquill\.(a|so)|torquill-config\.cmake|torquill(-static)?\.pc|controller\.h|copyright)$'

rm -rf "$build"
# The search sees what any project on this system sees: no prefix path.
env -u CMAKE_PREFIX_PATH $consumer_cmake -B "$build" >/dev/null
grep '^torquill_DIR:' "$build/CMakeCache.txt"
grep -q '^torquill_DIR:PATH=/usr/lib/' "$build/CMakeCache.txt"
$cmake --build "$build"
readelf -d "$build/consumer" | grep "NEEDED.*libtorquill.so.$soversion\]"
echo "== consumer, the package's library"
$consumer_run "$build/consumer"
"$build/transport_consumer"
"$build/misuse_consumer"
