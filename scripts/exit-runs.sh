#!/bin/bash
# The long form of the exit tests, whose short form runs with every test: programs that leave, by
# System.exit on the main thread or another one, by returning from main, by an exception out of main or by
# SIGTERM, while the agent samples (jvm.SamplingTest.ExitWhile*), traces (jvm.TracingTest.ExitWhile*),
# records allocations in each of its modes with the memory snapshot at the exit, also while a thread asks
# for collections all the time (jvm.AllocationTest.ExitWhile*), retransforms classes or writes memory
# snapshots (jvm.ExitDuringRecordingTest.*), or attaches (jvm.AttachExitTest.*), TALLYSCOPE_EXIT_RUNS
# times each (100 by default). The tests run side by side, most of them several programs at a time. With
# --busy, a busy loop on every core competes with them, as on a loaded machine; --busy=N runs N on every
# core. The build goes to $TALLYSCOPE_EXIT_BUILD (default build/exits).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_EXIT_BUILD:-$root/build/exits}
build_jvm_tests "$build"
export TALLYSCOPE_EXIT_RUNS=${TALLYSCOPE_EXIT_RUNS:-100}
case "${1:-}" in
  --busy) start_busy_loops ;;
  --busy=*) start_busy_loops "${1#--busy=}" ;;
esac
start=$(date +%s)
status=0
ctest --test-dir "$build" \
  -R '^jvm\.(SamplingTest\.ExitWhile|TracingTest\.ExitWhile|AllocationTest\.ExitWhile|ExitDuringRecordingTest\.|AttachExitTest\.)' \
  -j 4 --timeout 14400 --output-on-failure || status=$?
echo "exit runs took $(($(date +%s) - start)) s"
exit $status
