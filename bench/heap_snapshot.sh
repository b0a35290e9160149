#!/bin/bash
# What a memory snapshot costs beside the JVM's own heap dump of the same heap, on two parked heaps
# (bench/HeapSnapshotBench.java: records in a HashMap, long[] and byte[] arrays, Strings, a long linked
# list): "small", about 200 MB and 2*10^6 objects, and "large", about 2 GB and 2*10^7 objects. In one JVM
# per heap, mode and order: the agent's memory snapshot and HotSpotDiagnosticMXBean.dumpHeap(path,
# live=false) of the same heap, in both orders (ours first, then the JVM's; the JVM's first, then ours),
# with the field values filled through one view of the whole region ("whole") and, when asked for, in
# page mode ("page", forced with "_region_limit_mb=1"). Per dump: the pause (wall time of the call), the
# file's size, the memory the call added at its peak (VmHWM, reset just before, less the resident set
# before) and the memory it kept (the resident set after the call less the one before), with the ratio of
# our pause to the JVM's dump in the same run. The dump files are removed as soon as they are measured.
# Beside them, in JVMs of their own and both orders, the JVMTI floor (bench/HeapWalkAgent.cpp): every object
# numbered with a tag and every reference followed, which any snapshot that names objects through JVMTI must
# ask of the JVM. Goal: our pause at most 1.3 times the floor's on the same heap in the same run, and the
# memory our snapshot adds during the call at most the floor's plus 15% of the heap built; the memory kept
# after it is printed beside the floor's (the tags the next snapshot's generations need). Our ratio to the
# JVM's own dump is printed beside it. Beside the floor, also in JVMs of their own, the floor with the values:
# its numbering walk also takes every primitive field value and array element from the JVM, as a snapshot's
# file must hold them; our pause's ratio to it is printed too.
#
# Runs on its own. The library comes from the release build in $TALLYSCOPE_BENCH_BUILD (default
# build/bench), configured and built here when needed. HEAP_SNAPSHOT_SIZES (default "small large") picks
# the heaps, HEAP_SNAPSHOT_MODES (default "whole page") the modes; the JVM's heap: HEAP_SNAPSHOT_XMX
# (default 5g). Rounds: HEAP_SNAPSHOT_ROUNDS (default 1; each runs the JVMs of a heap in rotating order;
# medians of the rounds are printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${HEAP_SNAPSHOT_ROUNDS:-1}
heap=${HEAP_SNAPSHOT_XMX:-5g}
read -r -a sizes <<<"${HEAP_SNAPSHOT_SIZES:-small large}"
read -r -a modes <<<"${HEAP_SNAPSHOT_MODES:-whole page}"
bench_build tallyscope heap_walk_agent
library="$build/libtallyscope.so"
floor_agent="$build/libheap_walk_agent.so"

bench_work_dir heap-snapshot
classes="$work/classes"
"$java_home/bin/javac" -d "$classes" "$root/bench/HeapSnapshotBench.java"
mkdir -p "$work/tmp" "$work/home" "$work/dumps"
export BRANTEL_HOME="$work/home"

# The sizes of a heap as HEAP_SNAPSHOT_RECORDS, HEAP_SNAPSHOT_LIST and HEAP_SNAPSHOT_ARRAY_MB.
size_environment() {
  case $1 in
    small) echo "HEAP_SNAPSHOT_RECORDS=300000 HEAP_SNAPSHOT_LIST=500000 HEAP_SNAPSHOT_ARRAY_MB=150" ;;
    large) echo "HEAP_SNAPSHOT_RECORDS=3000000 HEAP_SNAPSHOT_LIST=5000000 HEAP_SNAPSHOT_ARRAY_MB=1500" ;;
    *)
      echo "heap_snapshot.sh: unknown heap size $1" >&2
      return 1
      ;;
  esac
}

# One JVM: the heap built under the agent option given, then the steps of the order; its output into
# `output`, and each result line into the samples named by the prefix, the first step and the step. A
# JVM or a step that fails stops the run with its output; `what` names the run in that message.
run_heap_jvm() { # size, agent option, order, sample prefix, what
  local size=$1 agent=$2 order=$3 prefix=$4 what=$5
  # shellcheck disable=SC2046
  output=$(env $(size_environment "$size") "$java" "-Xms$heap" "-Xmx$heap" "$agent" \
    -cp "$classes" HeapSnapshotBench "$work/dumps" "$order" 2>&1) || {
    echo "heap_snapshot.sh: the JVM failed $what:" >&2
    echo "$output" >&2
    return 1
  }
  if echo "$output" | grep -q '^failed'; then
    echo "heap_snapshot.sh: a step failed $what:" >&2
    echo "$output" >&2
    return 1
  fi
  echo "$output" | awk -v prefix="$prefix-${order%%,*}" '$1 == "result" {
    print $3, $4, $6 - $5, $7 - $5 >> (prefix "-" $2) }'
}

# One JVM under the agent, in a mode and an order ("<mode>:ours,jvm" or "<mode>:jvm,ours"), whose log must
# show the mode it ran and no write error; the heap's size is kept from its output.
run_jvm() {
  local size=$1 mode=${2%%:*} order=${2#*:}
  # The option string separates its options by commas: none in the log directory's name.
  local log="$work/log/$size-$mode-${order/,/-}"
  local agent="tmpdir=$work/tmp,logdir=$log"
  [ "$mode" = page ] && agent+=",_region_limit_mb=1"
  rm -rf "$log"
  mkdir -p "$log"
  run_heap_jvm "$size" "-agentpath:$library=$agent" "$order" "$work/sample-$size-$mode" \
    "on the $size heap in $mode mode, order $order"
  # The mode must have run as named: page mode maps pages, the whole view does not.
  local paged=0
  grep -q 'FileMemoryMapper: using pages' "$log"/*.log && paged=1
  if [ "$paged" -ne "$([ "$mode" = page ] && echo 1 || echo 0)" ]; then
    echo "heap_snapshot.sh: the snapshot in $mode mode (order $order) did not fill its values as named" >&2
    return 1
  fi
  if grep -q 'WSN: write error' "$log"/*.log; then
    echo "heap_snapshot.sh: our snapshot logged a write error in $mode mode, order $order:" >&2
    grep 'WSN: write error' "$log"/*.log >&2
    return 1
  fi
  echo "$output" | awk '$1 == "heap" { print $2, $3 }' >"$work/heap-$size"
}

# One JVM under the floor agent, steps in the order given ("floor,jvm", "jvm,floor", "values,jvm" or
# "jvm,values"), its samples under the floor's name given.
run_floor_jvm() { # size, order, floor name
  run_heap_jvm "$1" "-agentpath:$floor_agent" "$2" "$work/$3-$1" "under the floor agent on the $1 heap, order $2"
}

# The medians of a sample file: pause ns, file bytes, KB added at the peak, KB kept.
medians() {
  local file=$1 column out=""
  for column in 1 2 3 4; do out+="$(stats "$file" "$column" | cut -d' ' -f1) "; done
  echo "$out"
}

for size in "${sizes[@]}"; do
  runs=()
  for mode in "${modes[@]}"; do runs+=("$mode:ours,jvm" "$mode:jvm,ours"); done
  for ((round = 0; round < rounds; round++)); do
    for run in $(rotate "$round" "${runs[@]}"); do run_jvm "$size" "$run"; done
    for order in $(rotate "$round" floor,jvm jvm,floor); do run_floor_jvm "$size" "$order" floor; done
    for order in $(rotate "$round" values,jvm jvm,values); do run_floor_jvm "$size" "$order" values; done
  done

  samples=""
  for mode in "${modes[@]}"; do
    for first in ours jvm; do
      for step in ours jvm; do
        samples+="$mode-$first-$step=$(medians "$work/sample-$size-$mode-$first-$step");"
      done
    done
  done
  read -r objects bytes <"$work/heap-$size"
  echo
  echo "$size heap: memory snapshot against the JVM's heap dump (live=false) of a parked heap of $objects" \
    "objects and $((bytes >> 20)) MB built, -Xmx$heap; one JVM per mode and order, median of $rounds round(s)"
  floor="" values=""
  for first in floor jvm; do
    for step in floor jvm; do floor+="$(medians "$work/floor-$size-$first-$step") "; done
  done
  for first in values jvm; do
    for step in values jvm; do values+="$(medians "$work/values-$size-$first-$step") "; done
  done
  awk -v samples="$samples" -v modes="${modes[*]}" -v built="$bytes" -v floor="$floor" -v values="$values" 'BEGIN {
    n = split(samples, entries, ";")
    for (e = 1; e <= n; e++) if (split(entries[e], kv, "=") == 2) sample[kv[1]] = kv[2]
    order["ours"] = "ours first"; order["jvm"] = "JVM first"
    printf "  %-22s %-10s %9s %9s %9s %11s %9s %8s\n", "", "order", "pause s", "file MB", "MB/s", "during MB",
           "kept MB", "ratio"
    m = split(modes, names, " ")
    for (i = 1; i <= m; i++) {
      mode = names[i]
      for (s = 1; s <= 2; s++) {
        step = s == 1 ? "ours" : "jvm"
        name = step == "ours" ? "ours, " mode (mode == "whole" ? " view" : " mode") : "JVM heap dump"
        for (f = 1; f <= 2; f++) {
          first = f == 1 ? "ours" : "jvm"
          split(sample[mode "-" first "-" step], v, " ")
          pause = v[1] / 1e9; mb = v[2] / 1048576
          printf "  %-22s %-10s %9.2f %9.0f %9.0f %11.0f %9.0f", name, order[first], pause, mb, mb / pause,
                 v[3] / 1024, v[4] / 1024
          if (step == "ours") {
            split(sample[mode "-" first "-jvm"], j, " ")
            printf " %7.2fx", v[1] / j[1]
            ours[mode] += v[1] / 2; jvm[mode] += j[1] / 2
            during[mode] = v[3] > during[mode] ? v[3] : during[mode]
            kept[mode] = v[4] > kept[mode] ? v[4] : kept[mode]
          }
          printf "\n"
        }
      }
    }
    # The floor per order: its pause, bytes, KB during, KB kept, then the JVM dump of the same JVM.
    split(floor, fl, " ")
    walk = (fl[1] + fl[9]) / 2; dump = (fl[5] + fl[13]) / 2
    floorDuring = fl[3] > fl[11] ? fl[3] : fl[11]; floorKept = fl[4] > fl[12] ? fl[4] : fl[12]
    printf "  JVMTI floor (every object numbered by a tag, every reference followed; no class, value or array" \
           " written): %.2f s against the JVM'"'"'s %.2f s in the same JVMs, ratio %.2f; %.0f MB added during and" \
           " %.0f MB kept after, %.0f%% and %.0f%% of the heap built\n", walk / 1e9, dump / 1e9, walk / dump,
           floorDuring / 1024, floorKept / 1024, 100 * floorDuring * 1024 / built, 100 * floorKept * 1024 / built
    split(values, vf, " ")
    valuesWalk = (vf[1] + vf[9]) / 2; valuesDump = (vf[5] + vf[13]) / 2
    printf "  JVMTI floor with the values (the same, with every primitive field value and array element taken" \
           " and written): %.2f s against the JVM'"'"'s %.2f s in the same JVMs, ratio %.2f; %.2fx the floor\n",
           valuesWalk / 1e9, valuesDump / 1e9, valuesWalk / valuesDump, valuesWalk / walk
    allowed = floorDuring + 0.15 * built / 1024
    for (i = 1; i <= m; i++) {
      mode = names[i]
      printf "  %s: ours %.2f s, floor %.2f s, JVM %.2f s (means of both orders): ours/floor %.2f (goal 1.3: %s)," \
             " ours/JVM %.2f; added during %.0f MB against the floor'"'"'s %.0f MB + 15%% of the heap built = %.0f MB" \
             " (goal: %s); kept %.0f MB against the floor'"'"'s %.0f MB; ours/floor with the values %.2f\n",
             mode, ours[mode] / 1e9, walk / 1e9, jvm[mode] / 1e9, ours[mode] / walk,
             ours[mode] <= 1.3 * walk ? "met" : "missed", ours[mode] / jvm[mode], during[mode] / 1024,
             floorDuring / 1024, allowed / 1024, during[mode] <= allowed ? "met" : "missed", kept[mode] / 1024,
             floorKept / 1024, ours[mode] / valuesWalk
    }
  }'
done
