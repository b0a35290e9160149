#!/bin/bash
# The long form of the tests of unkind class loaders under an attach, whose short form runs with every
# test: a program holds a class loader's monitor and has another loader wait in its lookup while the agent
# attaches, in the default mode, under "tracing" and under "alloceach=1"
# (jvm.HostileLoaderTest.AnAttachWaitsForNoLoader), TALLYSCOPE_LOADER_RUNS times each (100 by default).
# With --busy, a busy loop on every core competes with them, as on a loaded machine. The build goes to
# $TALLYSCOPE_LOADER_BUILD (default build/loaders).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_LOADER_BUILD:-$root/build/loaders}
build_jvm_tests "$build"
export TALLYSCOPE_LOADER_RUNS=${TALLYSCOPE_LOADER_RUNS:-100}
if [ "${1:-}" = "--busy" ]; then start_busy_loops; fi
start=$(date +%s)
status=0
ctest --test-dir "$build" -R '^jvm\.HostileLoaderTest\.AnAttachWaitsForNoLoader$' --timeout 14400 --output-on-failure ||
  status=$?
echo "loader runs took $(($(date +%s) - start)) s"
exit $status
