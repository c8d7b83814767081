#!/usr/bin/env bash
# Runs one command with a Wine server of its own that cannot outlive it:
#   tests/windows/wine_session.sh PREFIX_DIR SECONDS COMMAND...
# The server is started persistent (-p) and the prefix booted before the
# command, so that no Wine helper process holds the command's pipes open, and
# killed afterwards, whatever happened. The command is limited to SECONDS.
set -uo pipefail
prefix=$(realpath -m "$1"); limit=$2; shift 2
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"  # no Mono, Gecko or desktop menus
mkdir -p "$prefix"
stop() { timeout 30 wineserver -k >/dev/null 2>&1; timeout 30 wineserver -w >/dev/null 2>&1; }
trap stop EXIT
timeout 30 wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 300 "$(dirname "$0")/wine64.sh" wineboot --init </dev/null >/dev/null 2>&1; then
    echo "wineboot failed or timed out" >&2
    exit 1
fi
timeout --kill-after=10 "$limit" "$@"
