#!/bin/bash
# Checks first that the agent's directories include each other in no circle (scripts/include-graph.sh), then
# builds everything and runs every test: the Linux build (unit, export and JVM tests), the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the recording unit tests under ThreadSanitizer, short
# runs of the fuzz targets (clang's libFuzzer), and the Windows cross-build with its tests under wine64.
# Installs the Debian packages it needs when they are missing. Prints each suite's wall time and, at the end,
# the skipped tests with their reasons and the combined count. TALLYSCOPE_JOBS sets the parallel jobs of the
# builds and of CTest (the number of cores by default).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
# shellcheck disable=SC2086
ensure_packages $LINUX_BUILD_PACKAGES $TEST_PACKAGES || exit 1
use_jdk17

jobs=${TALLYSCOPE_JOBS:-$(nproc)}
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

passed=0 failed=0 broken="" recap="" times="" skips="" skipped=0
run_suite() { # name, build directory, configure arguments...
  local name=$1 start=$SECONDS
  run_suite_steps "$@"
  local took="=== $name: $((SECONDS - start)) s"
  echo "$took"
  times+="$took"$'\n'
}

# The reason of each test that the last CTest run in build directory $1 did not run, one "name: reason" a
# line: the message of GoogleTest's skip (the lines between "...: Skipped" and "[  SKIPPED ]" in the
# test's output) or else what CTest says of it.
skip_reasons() {
  local dir=$1 line name kind reason
  sed -n '/^The following tests did not run:/,/^$/p' "$dir.ctest.log" | grep -E '^\s+[0-9]+ - ' |
    while IFS= read -r line; do
      name=$(sed -E 's/^\s+[0-9]+ - (.*) \(([^)]*)\)$/\1/' <<<"$line")
      kind=$(sed -E 's/^\s+[0-9]+ - (.*) \(([^)]*)\)$/\2/' <<<"$line")
      reason=$(awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { mine = substr($0, index($0, ": ") + 2) == name; next }
        mine && /^\[  SKIPPED \]/ { inside = 0 }
        mine && inside { printf "%s%s", sep, $0; sep = " " }
        mine && /: Skipped$/ { inside = 1 }' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null)
      echo "$name: ${reason:-$kind}"
    done
}

run_suite_steps() { # name, build directory, configure arguments...
  local name=$1 dir=$2; shift 2
  echo "=== $name"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; broken="$broken $name(configure)"; return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then broken="$broken $name(build)"; return; fi
  ctest --test-dir "$dir" -j "$jobs" --timeout 600 --output-on-failure | tee "$dir.ctest.log"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$dir.ctest.log" | tail -n 1)
  if [ -z "$summary" ]; then broken="$broken $name(ctest)"; return; fi
  local total fails
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - fails)); failed=$((failed + fails))
  local reasons
  reasons=$(skip_reasons "$dir")
  if [ -n "$reasons" ]; then
    skips+=$(sed "s/^/  $name: /" <<<"$reasons")$'\n'
    skipped=$((skipped + $(wc -l <<<"$reasons")))
  fi
  # The failed tests and their assertion lines again, so that the end of a long log says what went wrong.
  if [ "$fails" != 0 ]; then
    recap+="--- $name: failed tests"$'\n'
    recap+=$(sed -n '/^The following tests FAILED:/,$p' "$dir.ctest.log" | grep -E '^\s+[0-9]+ - ')$'\n'
    recap+=$(grep -E -A4 '(: Failure$|^\[  FAILED  \]|ERROR: |Timeout|\*\*\*Exception)' "$dir.ctest.log" | head -n 60)$'\n'
  fi
}

# The cheap check first; a circle fails the run, and the suites still run so that their results show too.
echo "=== include graph"
bash "$root/scripts/include-graph.sh" || broken="$broken include-graph"

mkdir -p "$root/build"
run_suite linux "$root/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitizers "$root/build/sanitizers" -DCMAKE_BUILD_TYPE=Debug -DTALLYSCOPE_SANITIZE=ON
run_suite tsan "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DTALLYSCOPE_TSAN=ON
run_suite fuzz "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYSCOPE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The Windows tests start one wineserver in $WINEPREFIX for all of them (a fixture of their own).
run_suite windows "$root/build/windows" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"

printf '%s' "$times"
echo "skipped: $skipped"
printf '%s' "$skips"
[ -n "$recap" ] && printf '%s' "$recap"
[ -n "$broken" ] && echo "could not run:$broken"
echo "total: $passed passed, $failed failed"
[ -z "$broken" ] && [ "$failed" = 0 ]
