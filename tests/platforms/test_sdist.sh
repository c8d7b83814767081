#!/usr/bin/env bash
# Builds a wheel from the source distribution alone, in a fresh venv outside
# the repository, with the oldest CPython the module serves (3.8, whose
# headers export nothing by themselves), then makes one exchange with it.
#
# Usage: test_sdist.sh SDIST
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$(dirname "$here")")
sdist=$(realpath "$1")
version=${TORQUILL_SDIST_PYTHON:-3.8}
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
prefix=$(find "$pyenv_root/versions" -maxdepth 1 -name "$version.*" | sort -V | tail -n 1)
[ -n "$prefix" ] || { echo "no CPython $version under $pyenv_root/versions" >&2; exit 1; }

elsewhere=$(mktemp -d /tmp/torquill-sdist.XXXXXX)
trap 'rm -rf "$elsewhere"' EXIT
"$prefix/bin/python3" -m venv "$elsewhere/venv"
python=$elsewhere/venv/bin/python
cd "$elsewhere"
# The build requirements come from the index, as for a user's pip install.
"$python" -m pip wheel -q --disable-pip-version-check --no-deps -w wheel "$sdist"
"$python" -m pip install -q --disable-pip-version-check --no-index --no-deps wheel/*.whl
"$python" "$repo/tests/wheel/one_exchange.py"
