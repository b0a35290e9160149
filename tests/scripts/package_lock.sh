#!/bin/bash
# The package installation's wait for another apt: a lock file held by another process is waited for,
# naming its holder, until it is let go, and no longer than PACKAGE_LOCK_WAIT. $1: scripts/packages.sh.
set -u
. "$1"
work=$(mktemp -d)
trap 'kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
PACKAGE_LOCKS="$work/lock-frontend"
: >"$PACKAGE_LOCKS"
fail() { echo "FAIL: $*"; exit 1; }

# A record lock, as dpkg and apt take, held by one process that lets it go when killed.
perl -e 'use Fcntl; open(my $f, ">>", $ARGV[0]) or die; my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
  fcntl($f, F_SETLKW, $lock) or die; sleep 600' "$PACKAGE_LOCKS" </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 600); do [ -n "$(package_lock_holder)" ] && break; sleep 0.1; done
[ "$(package_lock_holder)" = "$holder perl" ] || fail "the holder is \"$(package_lock_holder)\", not $holder perl"

# Held for longer than the wait: a failure that says so.
PACKAGE_LOCK_WAIT=1 wait_for_package_lock >"$work/short.out" 2>"$work/short.err" && fail "waited past a held lock"
grep -q "still held by process $holder perl after 1 s" "$work/short.err" || fail "$(cat "$work/short.err")"

# Let go during the wait: the wait ends then, having said for whom it waited.
PACKAGE_LOCK_WAIT=600 wait_for_package_lock >"$work/long.out" 2>&1 &
waiter=$!
for _ in $(seq 600); do [ -s "$work/long.out" ] && break; sleep 0.1; done
kill "$holder"
wait "$waiter" || fail "the wait failed after the lock was let go: $(cat "$work/long.out")"
grep -q "^waiting up to 600 s for the package lock, held by process $holder perl$" "$work/long.out" ||
  fail "$(cat "$work/long.out")"
[ -z "$(package_lock_holder)" ] || fail "a holder remains: $(package_lock_holder)"
echo "OK"
