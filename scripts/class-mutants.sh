#!/bin/bash
# The long form of the mutation run, whose short form runs with every test: TALLYSCOPE_CLASS_MUTANTS
# (20000 by default) mutants of the JDK's own classes, defined through a class loader of their own with and
# without the agent in each of its modes (jvm.BrokenClassTest.MutantsOfTheJdksClassesFareUnderTheAgentAsWithoutIt).
# The build goes to $TALLYSCOPE_MUTANTS_BUILD (default build/mutants).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jvm-tests.sh"
build=${TALLYSCOPE_MUTANTS_BUILD:-$root/build/mutants}
build_jvm_tests "$build"
export TALLYSCOPE_CLASS_MUTANTS=${TALLYSCOPE_CLASS_MUTANTS:-20000}
start=$(date +%s)
status=0
ctest --test-dir "$build" -R '^jvm\.BrokenClassTest\.MutantsOfTheJdksClasses' --timeout 14400 -V || status=$?
echo "mutation run took $(($(date +%s) - start)) s"
exit $status
