#!/bin/bash
# The long form of the exit tests, whose short form runs with every test: programs that leave, by
# System.exit on the main thread or another one, by returning from main, by an exception out of main or by
# SIGTERM, while the agent samples (jvm.SamplingTest.ExitWhile*), traces (jvm.TracingTest.ExitWhile*),
# records allocations in each of its modes with the memory snapshot at the exit, also while a thread asks
# for collections all the time (jvm.AllocationTest.ExitWhile*), retransforms classes or writes memory
# snapshots (jvm.ExitDuringRecordingTest.*), or attaches (jvm.AttachExitTest.*), TALLYSCOPE_EXIT_RUNS
# times each (100 by default). The tests run side by side, most of them several programs at a time. With
# --busy, a busy loop on every core competes with them, as on a loaded machine; --busy=N runs N on every
# core. --gc=NAME[,NAME...] runs them under each collector named in turn (G1, Parallel, Serial, Z,
# Shenandoah), given to every JVM through JAVA_TOOL_OPTIONS; --tests=REGEX runs only the exit tests whose
# names it matches. The build goes to $TALLYSCOPE_EXIT_BUILD (default build/exits).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_EXIT_BUILD:-$root/build/exits}
export TALLYSCOPE_EXIT_RUNS=${TALLYSCOPE_EXIT_RUNS:-100}
tests='^jvm\.(SamplingTest\.ExitWhile|TracingTest\.ExitWhile|AllocationTest\.ExitWhile|ExitDuringRecordingTest\.|AttachExitTest\.)'
collectors=(default)
busy_per_core=0
for argument in "$@"; do
  case "$argument" in
    --busy) busy_per_core=1 ;;
    --busy=*) busy_per_core=${argument#--busy=} ;;
    --gc=*) IFS=, read -r -a collectors <<<"${argument#--gc=}" ;;
    --tests=*) tests=${argument#--tests=} ;;
    *) echo "usage: $0 [--busy[=N]] [--gc=NAME[,NAME...]] [--tests=REGEX]" >&2; exit 2 ;;
  esac
done
build_jvm_tests "$build"
if [ "$busy_per_core" -gt 0 ]; then start_busy_loops "$busy_per_core"; fi
status=0
for collector in "${collectors[@]}"; do
  start=$(date +%s)
  if [ "$collector" = default ]; then
    unset JAVA_TOOL_OPTIONS
  else
    export JAVA_TOOL_OPTIONS="-XX:+UnlockExperimentalVMOptions -XX:+Use${collector}GC"
  fi
  ctest --test-dir "$build" -R "$tests" -j 4 --timeout 14400 --output-on-failure || status=$?
  echo "exit runs under the $collector collector took $(($(date +%s) - start)) s"
done
exit $status
