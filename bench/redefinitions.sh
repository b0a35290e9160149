#!/bin/bash
# What the agent costs a program that redefines classes again and again to versions of one shape (the same
# code lengths and locals, a constant changed), as hot-swap tools, mocking libraries and test frameworks do
# (bench/RedefinitionLoad.java): one class redefined $REDEFINITIONS_SMALL (default 20000) and
# $REDEFINITIONS_LARGE (default 100000) times; 1000 classes redefined in 10 rounds of one call each; and 4
# threads each allocating $REDEFINITIONS_ALLOCATIONS (default 2*10^6) small objects after 5000 redefinitions,
# under "alloceach=1", which reads the allocating thread's stack at every allocation. Each runs without
# the agent and under the agent's defaults, alternating within each round; the allocations also under
# "alloceach=1" after no redefinition, the figure their cost after the redefinitions is held to. The
# medians of the timed parts (ms) and their ratios. Goal: the agent within 1.5x of the run without it (the
# allocations: of the run after no redefinition). The 1000 classes also run without the agent as the agent
# instrumented them (its dumps): what redefining the instrumented classes costs the JVM itself.
#
# Called on its own or by scripts/bench.sh. The library comes from the release build in
# $TALLYSCOPE_BENCH_BUILD (default build/bench), configured and built here when needed, or from
# $REDEFINITIONS_LIBRARY as it is. Rounds: $REDEFINITIONS_ROUNDS (default 3; the large case runs once).
# $REDEFINITIONS_CASES picks cases by their labels (default all: "one-small one-large many alloc").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${REDEFINITIONS_ROUNDS:-3}
small=${REDEFINITIONS_SMALL:-20000}
large=${REDEFINITIONS_LARGE:-100000}
allocations=${REDEFINITIONS_ALLOCATIONS:-2000000}
cases=" ${REDEFINITIONS_CASES:-one-small one-large many alloc} "
if [ -n "${REDEFINITIONS_LIBRARY:-}" ]; then
  library=$REDEFINITIONS_LIBRARY
else
  bench_build tallyscope
  library="$build/libtallyscope.so"
fi
javac="$java_home/bin/javac"
jar="$java_home/bin/jar"

bench_work_dir redefinitions
mkdir -p "$work/tmp" "$work/log" "$work/home" "$work/agent" "$work/snapshots"
export BRANTEL_HOME="$work/home"

# The classes' two versions: Target, and Target0..Target999, each with a method whose constant differs.
for version in 2 4; do
  mkdir -p "$work/src$version" "$work/v$version"
  for name in Target $(seq -f "Target%g" 0 999); do
    cat >"$work/src$version/$name.java" <<JAVA
public class $name {
  public static int answer() {
    int sum = 0;
    for (int i = 0; i < 10; i++) {
      sum += $version;
    }
    return sum;
  }
}
JAVA
  done
  "$javac" -d "$work/v$version" "$work/src$version"/*.java
done
"$javac" -d "$work/agent" "$root/bench/RedefinitionLoad.java"
printf 'Premain-Class: RedefinitionLoad\nCan-Redefine-Classes: true\n' >"$work/manifest.txt"
"$jar" --create --file "$work/redefinition-load.jar" --manifest "$work/manifest.txt" -C "$work/agent" .
a="$work/v2"
b="$work/v4"

# Runs a case in a configuration; prints the timed part's ms.
run_case() {
  local config=$1
  shift
  local -a options=()
  case "$config" in
    none) ;;
    defaults) options=("-agentpath:$library=tmpdir=$work/tmp,logdir=$work/log,dir=$work/snapshots") ;;
    alloceach) options=("-agentpath:$library=alloceach=1,tmpdir=$work/tmp,logdir=$work/log,dir=$work/snapshots") ;;
  esac
  local classes=$a
  [ "$config" = instrumented ] && classes=$work/i2
  local output
  output=$("$java" "${options[@]}" "-javaagent:$work/redefinition-load.jar" -cp "$classes:$work/agent" RedefinitionLoad "$@") || {
    echo "redefinitions.sh: the case $* failed in configuration $config:" >&2
    echo "$output" >&2
    return 1
  }
  echo "$output" | awk '$1 == "ms" { print $2 }'
}

# The classes' two versions as the agent instrumented them, into i2 and i4: its dumps of both rounds.
instrument_versions() {
  mkdir -p "$work/i2" "$work/i4"
  "$java" "-agentpath:$library=tmpdir=$work/tmp,logdir=$work/log,dir=$work/snapshots,_dump_classes=$work/dump" \
    "-javaagent:$work/redefinition-load.jar" -cp "$a:$work/agent" RedefinitionLoad many 1000 2 "$a" "$b" >/dev/null
  local before made name version
  for before in "$work/dump"/Target*_before.class; do
    made=${before%_before.class}
    name=$(basename "$made")
    for version in 2 4; do
      if cmp -s "$before" "$work/v$version/${name%_*}.class"; then cp "$made.class" "$work/i$version/${name%_*}.class"; fi
    done
  done
}

# Runs the case named `label` in each configuration for `runs` rounds, if it is among the cases picked.
measure() {
  local label=$1 runs=$2
  shift 2
  [[ $cases == *" $label "* ]] || return 0
  local -a configs
  read -r -a configs <<<"$1"
  shift
  local round config
  for ((round = 0; round < runs; round++)); do
    for config in $(rotate "$round" "${configs[@]}"); do
      case "$config" in
        alloceach0) run_case alloceach alloc 0 4 "$allocations" "$a" "$b" >>"$work/$label-$config" ;;
        alloceach) run_case alloceach "$@" >>"$work/$label-$config" ;;
        instrumented) run_case instrumented many 1000 10 "$work/i2" "$work/i4" >>"$work/$label-$config" ;;
        *) run_case "$config" "$@" >>"$work/$label-$config" ;;
      esac
    done
  done
}

measure one-small "$rounds" "none defaults" one "$small" "$a" "$b"
measure one-large 1 "none defaults" one "$large" "$a" "$b"
if [[ $cases == *" many "* ]]; then instrument_versions; fi
measure many "$rounds" "none defaults instrumented" many 1000 10 "$a" "$b"
measure alloc "$rounds" "none alloceach0 alloceach" alloc 5000 4 "$allocations" "$a" "$b"

line() {
  local label=$1 text=$2 reference=$3 measured=$4
  [[ $cases == *" $label "* ]] || return 0
  awk -v text="$text" -v r="$(stats "$work/$label-$reference" 1)" -v m="$(stats "$work/$label-$measured" 1)" 'BEGIN {
    split(r, rs); split(m, ms)
    printf "%-58s %9.0f %9.0f   %.2fx\n", text, rs[1], ms[1], (rs[1] > 0 ? ms[1] / rs[1] : 0) }'
}
echo
echo "redefinitions of versions of one shape: median ms of the timed part (reference, with the agent, ratio)"
line one-small "one class redefined $small times" none defaults
line one-large "one class redefined $large times (one run)" none defaults
line many "1000 classes x 10 rounds" none defaults
line many "the same, instrumented by the agent, run without it" none instrumented
line alloc "4 threads x $allocations allocations, alloceach=1: after 5000 vs none" alloceach0 alloceach
line alloc "the same without the agent (what alloceach=1 itself costs)" none alloceach
