#!/bin/bash
# The long form of the tests of unkind class loaders and of the agent's own class changes, whose short
# form runs with every test: programs whose loaders lock in orders of their own, wait in their lookups or
# are held by the program, in the default mode, under "tracing" and under "alloceach=1", from the start and
# under an attach (jvm.HostileLoaderTest), and tracing's start and stop beside a class being linked and a
# redefined class retransformed again and again (jvm.ClassChangesTest), TALLYSCOPE_LOADER_RUNS times each
# (20 by default). With --busy, a busy loop on every core competes with them, as on a loaded machine. The
# build goes to $TALLYSCOPE_LOADER_BUILD (default build/loaders).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_LOADER_BUILD:-$root/build/loaders}
build_jvm_tests "$build"
export TALLYSCOPE_LOADER_RUNS=${TALLYSCOPE_LOADER_RUNS:-20}
if [ "${1:-}" = "--busy" ]; then start_busy_loops; fi
start=$(date +%s)
status=0
ctest --test-dir "$build" -R '^jvm\.(HostileLoaderTest|ClassChangesTest)\.' --timeout 28800 --output-on-failure ||
  status=$?
echo "loader runs took $(($(date +%s) - start)) s"
exit $status
