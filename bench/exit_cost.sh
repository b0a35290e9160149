#!/bin/bash
# What the agent with its default options adds to the exit of a JVM with a large live heap: the parked
# heap of bench/HeapSnapshotBench.java ("large" of bench/heap_snapshot.sh by default: about 2 GB and
# 2*10^7 objects), kept reachable to the end by bench/ExitHeap.java, which prints the wall-clock time at
# which main is about to leave and then returns from main ("return"), calls System.exit ("exit") or has
# another thread call it ("thread", the way whose exit drains the agent's ObjectFree events). The
# exit's time runs from that stamp to the process's end as this script sees it: the JVM's shutdown, the
# agent's work at its death (the drain of its events, any snapshot on exit, the release of its maps) and
# the process's teardown. Per way of leaving, without and with the agent (only its tmpdir and logdir set),
# alternated in rotating order within each round; the medians of the rounds with their range, and the
# ratio to the run without the agent, and beside them the agent's own share: its VM death callback, from
# its log. Goal: at most 1.1x.
#
# $EXIT_COST_BASELINE_LIBRARY, when set, names another build of the library (say, an older one) that runs
# as a third configuration beside the others, for a before-and-after table in one run.
#
# Runs on its own. The library comes from the release build in $TALLYSCOPE_BENCH_BUILD (default
# build/bench), configured and built here when needed. Rounds: EXIT_COST_ROUNDS (default 5); the JVM's
# heap: EXIT_COST_XMX (default 5g); the heap's sizes: HEAP_SNAPSHOT_RECORDS, HEAP_SNAPSHOT_LIST and
# HEAP_SNAPSHOT_ARRAY_MB (defaults 3000000, 5000000 and 1500).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${EXIT_COST_ROUNDS:-5}
heap=${EXIT_COST_XMX:-5g}
bench_build tallyscope
library="$build/libtallyscope.so"
baseline=${EXIT_COST_BASELINE_LIBRARY:-}

bench_work_dir exit-cost
classes="$work/classes"
"$java_home/bin/javac" -d "$classes" "$root/bench/HeapSnapshotBench.java" "$root/bench/ExitHeap.java"
mkdir -p "$work/tmp" "$work/home"
export BRANTEL_HOME="$work/home"

# One JVM leaving by `way` in configuration `config` (none, agent, baseline); appends the exit's ms to its
# samples, and the agent's VM death callback's ms to the configuration's.
run() {
  local way=$1 config=$2 status=0 end
  local -a options=()
  local log="$work/log/$way-$config-$round"
  case "$config" in
    agent) options=("-agentpath:$library=tmpdir=$work/tmp,logdir=$log") ;;
    baseline) options=("-agentpath:$baseline=tmpdir=$work/tmp,logdir=$log") ;;
  esac
  mkdir -p "$log"
  "$java" "-Xmx$heap" "${options[@]}" -cp "$classes" ExitHeap "$way" >"$work/output.txt" 2>&1 || status=$?
  end=$(date +%s%N)
  if [ "$status" != 0 ] || ! grep -q '^leaving ' "$work/output.txt"; then
    echo "exit_cost.sh: the JVM leaving by $way failed in configuration $config (exit code $status):" >&2
    cat "$work/output.txt" >&2
    return 1
  fi
  awk -v end="$end" '$1 == "leaving" { printf "%.1f\n", (end - $2) / 1e6 }' "$work/output.txt" >>"$work/$way-$config"
  awk '$1 == "heap" { print $2, $3 }' "$work/output.txt" >"$work/heap"
  # The agent's VM death callback, first line to last, in ms as its log stamps them.
  [ "$config" != none ] && awk '$3 == "vmDeath:" && $4 == "1" { start = $2 } $3 == "vmDeath:" && $4 == "OK" {
    printf "%.0f\n", ($2 - start) * 1000 }' "$log"/*.log >>"$work/$way-$config-death"
  return 0
}

ways=(return exit thread)
configs=(none agent)
[ -n "$baseline" ] && configs+=(baseline)
for ((round = 0; round < rounds; round++)); do
  for way in "${ways[@]}"; do
    for config in $(rotate "$round" "${configs[@]}"); do run "$way" "$config"; done
  done
done

read -r objects bytes <"$work/heap"
echo
echo "exit of a JVM with a live heap of $objects objects and $((bytes >> 20)) MB built, -Xmx$heap: from main" \
     "about to leave to the process's end, in ms, median of $rounds alternated runs, and the ratio to the run" \
     "without the agent"
printf "  %-8s %-17s %9s  %-20s  %7s\n" leaving configuration median "(range)" ratio
for way in "${ways[@]}"; do
  read -r base _ _ <<<"$(stats "$work/$way-none" 1)"
  for config in "${configs[@]}"; do
    case "$config" in
      none) label="no agent" ;;
      agent) label="agent, defaults" ;;
      baseline) label="baseline library" ;;
    esac
    read -r median low high <<<"$(stats "$work/$way-$config" 1)"
    death=""
    [ "$config" != none ] && read -r death _ _ <<<"$(stats "$work/$way-$config-death" 1)"
    awk -v d="$death" -v w="$way" -v l="$label" -v m="$median" -v lo="$low" -v hi="$high" -v b="$base" 'BEGIN {
      printf "  %-8s %-17s %9.1f  (%7.1f to %7.1f)  %6.2fx", w, l, m, lo, hi, m / b
      if (l != "no agent") printf "  (goal 1.1x: %s; VM death callback %s ms)", m <= 1.1 * b ? "met" : "missed", d
      printf "\n" }'
  done
done
echo "  (load average of the machine at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
