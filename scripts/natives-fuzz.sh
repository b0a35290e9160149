#!/bin/bash
# The long form of the random native calls (jvm.HostileNativesTest.Random*, whose short form runs with every
# test): four threads each call TALLYSCOPE_NATIVES_FUZZ_CALLS natives (200000 by default) with nulls,
# primitive classes, zero, negative and real identifiers, odd indices and sizes, once under the agent and once
# in the host. The build goes to $TALLYSCOPE_NATIVES_FUZZ_BUILD (default build/natives-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_NATIVES_FUZZ_BUILD:-$root/build/natives-fuzz}
build_jvm_tests "$build"
# The agent's home as the test run has it (cmake/Tests.cmake).
export BRANTEL_HOME="$build/test-home"
export TALLYSCOPE_NATIVES_FUZZ_CALLS=${TALLYSCOPE_NATIVES_FUZZ_CALLS:-200000}
start=$(date +%s)
status=0
"$build/jvm_tests" --gtest_filter='HostileNativesTest.Random*' || status=$?
echo "native fuzz runs of $TALLYSCOPE_NATIVES_FUZZ_CALLS calls per thread took $(($(date +%s) - start)) s"
exit $status
