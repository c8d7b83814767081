#!/usr/bin/env bash
# apt-get "$@", waiting while another package manager holds the package
# lists' lock (apt-get update) or dpkg's (install): a freshly booted machine
# runs its own daily apt job.  The wait is bounded by APT_WAIT_SECONDS
# (default 900) and said on standard error once a minute; any other failure
# is apt-get's own, at once.
set -u
limit=${APT_WAIT_SECONDS:-900}
SECONDS=0  # the wait is timed by the clock: apt-get update gives up on its lock at once, install after 5 s
told=-60
log=$(mktemp)
trap 'rm -f "$log"' EXIT
while true; do
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=5 "$@" 2>"$log"
    status=$?
    if [ "$status" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$log"; then
        cat "$log" >&2
        exit "$status"
    fi
    waited=$SECONDS
    if [ "$waited" -ge "$limit" ]; then
        cat "$log" >&2
        echo "apt-get $*: the lock was still held after ${limit} s (APT_WAIT_SECONDS); giving up" >&2
        exit "$status"
    fi
    if [ $((waited - told)) -ge 60 ]; then
        lock=$(grep -oE '/var/[^ ]*lock[^ ]*' "$log" | head -n 1 | tr -d '.,()')
        echo "apt-get $*: another package manager holds ${lock:-its lock}; waiting (up to ${limit} s)" >&2
        told=$waited
    fi
    sleep 5
done
