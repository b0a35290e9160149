#!/bin/bash
# The package installation's wait names only a holder of the package lock itself: another file that has
# the lock file's inode number on another file system, held by someone else, is not waited for. Two fresh
# tmpfs mounts give their first files the same inode number. Needs root and a mount namespace (unshare -m);
# elsewhere it says which is missing and is skipped (77). $1: scripts/packages.sh.
set -u
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "needs root and a mount namespace (unshare -m), to mount two file systems of its own"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/package" "$work/other"
unshare -m --propagation private bash -c '
  set -u
  . "$1"
  work=$2
  fail() { echo "FAIL: $*"; exit 1; }
  mount -t tmpfs package "$work/package" && mount -t tmpfs other "$work/other" || fail "cannot mount"
  : >"$work/package/lock" && : >"$work/other/lock"
  [ "$(stat -c %i "$work/package/lock")" = "$(stat -c %i "$work/other/lock")" ] ||
    fail "the two files have different inode numbers: $(stat -c "%n %i" "$work/package/lock" "$work/other/lock")"
  # A record lock, as dpkg and apt take, on the other file system'"'"'s file.
  perl -e '"'"'use Fcntl; open(my $f, ">>", $ARGV[0]) or die; my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
    fcntl($f, F_SETLKW, $lock) or die; sleep 600'"'"' "$work/other/lock" </dev/null >/dev/null 2>&1 &
  holder=$!
  trap "kill $holder 2>/dev/null" EXIT
  for _ in $(seq 600); do [ -n "$(PACKAGE_LOCKS=$work/other/lock package_lock_holder)" ] && break; sleep 0.1; done
  [ "$(PACKAGE_LOCKS=$work/other/lock package_lock_holder)" = "$holder perl" ] || fail "the lock was never taken"
  PACKAGE_LOCKS=$work/package/lock
  [ -z "$(package_lock_holder)" ] || fail "the holder of another file is named: $(package_lock_holder)"
  PACKAGE_LOCK_WAIT=1 wait_for_package_lock >"$work/wait.out" 2>&1 || fail "waited: $(cat "$work/wait.out")"
  echo "OK"
' lock-device "$1" "$work"
