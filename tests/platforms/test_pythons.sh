#!/usr/bin/env bash
# Installs the one x86_64 wheel into each CPython from 3.8 to 3.13 (pyenv's
# builds) and runs the module's tests on each.
#
# Usage: test_pythons.sh WHEEL BUILD_DIR [PYTEST_ARGS...]
#        test_pythons.sh prepare BUILD_DIR   (only the venvs)
# The venvs, with pytest, are kept in BUILD_DIR/pythons.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$(dirname "$here")")
wheel=$1
[ "$wheel" = prepare ] || wheel=$(realpath "$wheel")
build=$(realpath -m "$2")
shift 2
versions=${TORQUILL_PYTHONS:-3.8 3.9 3.10 3.11 3.12 3.13}
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

# The newest pip wheel that an interpreter bundles, run from the wheel itself.
bundled_pip() {
    echo "$(find "$1"/lib/python3*/ensurepip/_bundled -name 'pip-*.whl' | sort -V | tail -n 1)/pip"
}

for version in $versions; do
    prefix=$(find "$pyenv_root/versions" -maxdepth 1 -name "$version.*" | sort -V | tail -n 1)
    if [ -z "$prefix" ] || [ ! -x "$prefix/bin/python3" ]; then
        echo "no CPython $version under $pyenv_root/versions" >&2
        exit 1
    fi
    venv=$build/pythons/$version
    if [ ! -e "$venv/.ready" ] || [ "$here/requirements-pythons.txt" -nt "$venv/.ready" ]; then
        rm -rf "$venv"
        # No pip in the venv: the interpreter's own bundled pip wheel runs
        # from outside it, which saves installing pip six times.
        "$prefix/bin/python3" -m venv --without-pip "$venv"
        "$venv/bin/python" "$(bundled_pip "$prefix")" install \
            -q --disable-pip-version-check -r "$here/requirements-pythons.txt"
        touch "$venv/.ready"
    fi
    [ "$wheel" != prepare ] || continue
    "$venv/bin/python" "$(bundled_pip "$prefix")" install \
        -q --disable-pip-version-check --no-index --no-deps --force-reinstall "$wheel"
    started=$SECONDS
    echo "== $("$venv/bin/python" --version)"
    # Ctrl-C as in a terminal, even when this runs as a background job.
    (cd "$repo/tests/python" && env --default-signal=INT "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
    echo "tests on CPython $version: $((SECONDS - started)) s"
done
