#!/bin/bash
# What an allocation of a small object costs under allocation recording, and how that cost scales with the
# threads that allocate: one small object made at one site in a tight loop (bench/AllocLoop.java), the same
# total of $ALLOC_COST_COUNT timed allocations (default 2*10^6) shared out over 1, 2, 4 and 8 threads, in
# each configuration:
# - without an agent;
# - recording with recordEach 1 and 10 through the JVM's heap sampling (the road on a JVM that offers it),
#   and beside them the minimal reference agent of bench/AllocEventAgent.cpp asking the JVM for the same:
#   every allocation a SampledObjectAlloc event at interval 0, alone, and with, for each recorded object,
#   its stack, its class's tag, its size and its tags on two environments;
# - recording with recordEach 1 and 10 through instrumented allocations (the heap sampling capability taken
#   first by the test helper agent), and beside them the reference agent taking each object through a JNI
#   call from the loop, as instrumented code hands it to the agent, and tagging the recorded ones;
# - object counting, and the flight recorder's "profile" settings (jdk.ObjectAllocationSample).
# Then what a short thread (started, making ten objects, ended) costs while $ALLOC_COST_LIVE recorded objects
# (default 4*10^6) live, under recording with recordEach 1 through instrumented allocations, beside the same
# without the agent: a thread's end must not cost in proportion to the objects of all threads.
# The configurations alternate in rotating order within each round; the medians of the rounds are printed:
# the wall time per allocation (from the threads' common start to the end of the last one, over the total)
# with its ratio to the bare loop of the same thread count, then the speed-up of N threads over one thread
# doing the same total, whose goal is 0.6 * N. Last the goals against the JVM's own floor: each road's recordEach 1
# beside the reference agent asking the same of the JVM (ours / floor, per thread count), its speed-up beside the
# floor's, and recordEach 10 beside no agent.
#
# Called on its own or by scripts/bench.sh. The libraries come from the release build in
# $TALLYSCOPE_BENCH_BUILD (default build/bench), configured and built here when needed. Rounds:
# $ALLOC_COST_ROUNDS (default 3); configurations: $ALLOC_COST_CONFIGS (default all, in the order below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${ALLOC_COST_ROUNDS:-3}
count=${ALLOC_COST_COUNT:-2000000}
live=${ALLOC_COST_LIVE:-4000000}
thread_counts=(1 2 4 8)
bench_build tallyscope allocation_helper alloc_event_agent
library="$build/libtallyscope.so"
helper="$build/liballocation_helper.so"
reference="$build/liballoc_event_agent.so"

bench_work_dir alloc-cost
classes="$work/classes"
"$java_home/bin/javac" -d "$classes" "$root/bench/AllocLoop.java"
mkdir -p "$work/tmp" "$work/home" "$work/snapshots"
export BRANTEL_HOME="$work/home"

all_configs=(none jvm_sample jvm_sample_each1 jvm_sample_each10 sampling1 sampling10 jvm_jni_each1 jvm_jni_each10
  each1 each10 counting jfr)
read -r -a configs <<<"${ALLOC_COST_CONFIGS:-${all_configs[*]}}"

label() {
  case "$1" in
    none) echo "no agent" ;;
    jvm_sample) echo "JVM: heap sampling events at interval 0" ;;
    jvm_sample_each1) echo "JVM: the same, stack and tags of each" ;;
    jvm_sample_each10) echo "JVM: the same, stack and tags of 1 in 10" ;;
    sampling1) echo "ours, heap sampling, recordEach 1" ;;
    sampling10) echo "ours, heap sampling, recordEach 10" ;;
    jvm_jni_each1) echo "JVM: a JNI call each, tags of each" ;;
    jvm_jni_each10) echo "JVM: a JNI call each, tags of 1 in 10" ;;
    each1) echo "ours, instrumented, recordEach 1" ;;
    each10) echo "ours, instrumented, recordEach 10" ;;
    counting) echo "ours, instrumented, object counting" ;;
    jfr) echo "flight recorder, jdk.ObjectAllocationSample" ;;
  esac
}

options=()
arguments=()
set_options() {
  local agent="tmpdir=$work/tmp,logdir=$work/log/$1,dir=$work/snapshots"
  local hold="-agentpath:$helper=holdsampling"
  mkdir -p "$work/log/$1"
  arguments=("$count" "$2")
  case "$1" in
    none) options=() ;;
    jvm_sample) options=("-agentpath:$reference=sample") ;;
    jvm_sample_each1) options=("-agentpath:$reference=sample,stack,tag,each=1") ;;
    jvm_sample_each10) options=("-agentpath:$reference=sample,stack,tag,each=10") ;;
    sampling1) options=("-agentpath:$library=alloceach=1,$agent") ;;
    sampling10) options=("-agentpath:$library=alloceach=10,$agent") ;;
    jvm_jni_each1) options=("-agentpath:$reference=tag,each=1"); arguments+=("jni=$reference") ;;
    jvm_jni_each10) options=("-agentpath:$reference=tag,each=10"); arguments+=("jni=$reference") ;;
    each1) options=("$hold" "-agentpath:$library=alloceach=1,$agent") ;;
    each10) options=("$hold" "-agentpath:$library=alloceach=10,$agent") ;;
    counting) options=("$hold" "-agentpath:$library=$agent"); arguments+=(count) ;;
    jfr) options=("-XX:StartFlightRecording=settings=profile,filename=$work/recording-$RANDOM.jfr") ;;
    ends_none) options=(); arguments=(ends "$live" 100) ;;
    ends_each1) options=("$hold" "-agentpath:$library=alloceach=1,$agent"); arguments=(ends "$live" 100) ;;
  esac
}

# The allocation bits (0x6002) the mode word must show: 2 when recording, 0x4002 when counting.
expected_mode() {
  case "$1" in
    each1 | each10 | sampling1 | sampling10) echo 2 ;;
    counting) echo $((0x4002)) ;;
    *) echo "" ;;
  esac
}

run_loop() {
  set_options "$1" "$2"
  local output status mode
  output=$("$java" -Xmx512m "${options[@]}" -cp "$classes" AllocLoop "${arguments[@]}" 2>&1) || {
    echo "alloc_cost.sh: the loop failed in configuration $1 with $2 threads:" >&2
    echo "$output" >&2
    return 1
  }
  rm -f "$work"/recording-*.jfr "$work"/snapshots/* 2>/dev/null || true
  mode=$(expected_mode "$1")
  if [ -n "$mode" ]; then
    status=$(echo "$output" | awk '$1 == "status" { print $2 }')
    if [[ ! "$status" =~ ^0x[0-9a-f]+$ ]] || [ $((status & 0x6002)) -ne "$mode" ]; then
      echo "skipped the mode did not run (mode word ${status:-missing})"
      return 0
    fi
  fi
  if [[ "$1" == jvm_* ]] &&
    ! echo "$output" | awk -v n="$count" '$1 == "allocations" && $2 >= n { ok = 1 } END { exit !ok }'; then
    echo "skipped the reference agent saw too few allocations"
    return 0
  fi
  echo "$output" | awk '{ value[$1] = $2 } END { print value["ns_per_alloc"], value["cpu_ns_per_alloc"] }'
}

for ((round = 0; round < rounds; round++)); do
  for config in $(rotate "$round" "${configs[@]}"); do
    for threads in "${thread_counts[@]}"; do run_loop "$config" "$threads" >>"$work/loop-$config-$threads"; done
  done
done

# The short threads: one figure per run, taken after the timed loops so that their heaps stay apart.
for ((round = 0; round < rounds; round++)); do
  for config in $(rotate "$round" ends_none ends_each1); do
    set_options "$config" 1
    "$java" -Xmx1g "${options[@]}" -cp "$classes" AllocLoop "${arguments[@]}" 2>&1 |
      awk '$1 == "ms_per_thread" { print $2 }' >>"$work/ends-$config"
    rm -f "$work"/snapshots/* 2>/dev/null || true
  done
done

# "<config> <threads> measured <wall median> <cpu median>" or "<config> <threads> skipped <reason>".
for config in "${configs[@]}"; do
  for threads in "${thread_counts[@]}"; do
    file="$work/loop-$config-$threads"
    if grep -q '^skipped' "$file"; then
      echo "$config $threads $(grep -m1 '^skipped' "$file")"
    else
      echo "$config $threads measured $(stats "$file" 1 | cut -d' ' -f1) $(stats "$file" 2 | cut -d' ' -f1)"
    fi
  done
done >"$work/summary"
for config in "${configs[@]}"; do echo "label $config $(label "$config")"; done >>"$work/summary"

echo
echo "cost per allocation of a small object at one site, $count timed allocations in all shared out over the"
echo "threads, median of $rounds alternated rounds; $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v order="${configs[*]}" -v counts="${thread_counts[*]}" '
  $1 == "label" { name = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); label[name] = $0; next }
  $3 == "measured" { wall[$1, $2] = $4; cpu[$1, $2] = $5; measured[$1, $2] = 1; next }
  { reason[$1, $2] = $0 }
  END {
    n = split(order, configs, " "); m = split(counts, threads, " ")
    printf "\nwall ns per allocation, and its ratio to no agent with as many threads\n  %-44s", ""
    for (j = 1; j <= m; j++) printf "  %6s thread%s  ", threads[j], threads[j] == 1 ? " " : "s"
    printf "\n"
    for (i = 1; i <= n; i++) {
      c = configs[i]; printf "  %-44s", label[c]
      for (j = 1; j <= m; j++) {
        t = threads[j]
        if (!measured[c, t]) { printf "  %17s", "not measured"; continue }
        if (c != "none" && measured["none", t]) printf "  %8.1f %6.1fx", wall[c, t], wall[c, t] / wall["none", t]
        else printf "  %8.1f %7s", wall[c, t], ""
      }
      printf "\n"
    }
    printf "\nspeed-up of N threads over 1 thread making the same total (goal: at least 0.6 * N)\n  %-44s", ""
    for (j = 2; j <= m; j++) printf "  %5s threads (goal %.1f)", threads[j], 0.6 * threads[j]
    printf "\n"
    for (i = 1; i <= n; i++) {
      c = configs[i]; printf "  %-44s", label[c]
      for (j = 2; j <= m; j++) {
        t = threads[j]
        if (!measured[c, t] || !measured[c, 1]) { printf "  %24s", "not measured"; continue }
        s = wall[c, 1] / wall[c, t]
        printf "  %12.2f %-11s", s, (s >= 0.6 * t ? "met" : "missed")
      }
      printf "\n"
    }
    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) if ((configs[i], threads[j]) in reason) {
      printf "  not measured: %s with %s threads: %s\n", label[configs[i]], threads[j], reason[configs[i], threads[j]]
    }
    printf "\ngoals with 4 threads: recordEach 1 at most 10x no agent, recordEach 10 at most 2x\n"
    split("sampling1 10 sampling10 2 each1 10 each10 2", goals, " ")
    for (k = 1; k < 8; k += 2) {
      c = goals[k]; g = goals[k + 1]
      if (!measured[c, 4] || !measured["none", 4]) continue
      r = wall[c, 4] / wall["none", 4]
      printf "  %-44s %6.1fx  %s\n", label[c], r, (r <= g ? "met" : "missed")
    }
    # Each road of ours beside the reference agent asking the JVM for the same events and tags.
    split("sampling1 jvm_sample_each1 heap_sampling each1 jvm_jni_each1 instrumented", roads, " ")
    printf "\nours against the JVM'"'"'s floor (the reference agent, same events and tags), recordEach 1\n"
    printf "  wall ns per allocation, ours / floor (goal: at most 1.5)\n  %-20s", ""
    for (j = 1; j <= m; j++) printf "  %6s thread%s               ", threads[j], threads[j] == 1 ? " " : "s"
    printf "\n"
    for (k = 1; k < 7; k += 3) {
      ours = roads[k]; floor = roads[k + 1]; printf "  %-20s", roads[k + 2]
      for (j = 1; j <= m; j++) {
        t = threads[j]
        if (!measured[ours, t] || !measured[floor, t]) { printf "  %28s", "not measured"; continue }
        r = wall[ours, t] / wall[floor, t]
        printf "  %7.1f/%-7.1f %4.2fx %-6s", wall[ours, t], wall[floor, t], r, (r <= 1.5 ? "met" : "missed")
      }
      printf "\n"
    }
    printf "  speed-up of N threads over 1, ours / floor'"'"'s (goal: at least 0.8)\n  %-20s", ""
    for (j = 2; j <= m; j++) printf "  %6s threads       ", threads[j]
    printf "\n"
    for (k = 1; k < 7; k += 3) {
      ours = roads[k]; floor = roads[k + 1]; printf "  %-20s", roads[k + 2]
      for (j = 2; j <= m; j++) {
        t = threads[j]
        if (!measured[ours, t] || !measured[ours, 1] || !measured[floor, t] || !measured[floor, 1]) {
          printf "  %21s", "not measured"; continue
        }
        so = wall[ours, 1] / wall[ours, t]; sf = wall[floor, 1] / wall[floor, t]; r = so / sf
        printf "  %4.2f/%-4.2f %4.2f %-6s", so, sf, r, (r >= 0.8 ? "met" : "missed")
      }
      printf "\n"
    }
    printf "\nrecordEach 10 against no agent, wall (goal: at most 2x)\n  %-20s", ""
    for (j = 1; j <= m; j++) printf "  %6s thread%s  ", threads[j], threads[j] == 1 ? " " : "s"
    printf "\n"
    split("sampling10 heap_sampling each10 instrumented", tens, " ")
    for (k = 1; k < 5; k += 2) {
      c = tens[k]; printf "  %-20s", tens[k + 1]
      for (j = 1; j <= m; j++) {
        t = threads[j]
        if (!measured[c, t] || !measured["none", t]) { printf "  %15s", "not measured"; continue }
        r = wall[c, t] / wall["none", t]
        printf "  %6.2fx %-7s", r, (r <= 2 ? "met" : "missed")
      }
      printf "\n"
    }
  }' "$work/summary"
echo
printf "a short thread's start, ten objects and end while %s recorded objects live (ms, median of %s rounds)\n" \
  "$live" "$rounds"
printf "  %-44s %8s\n" "no agent" "$(stats "$work/ends-ends_none" 1 | cut -d' ' -f1)"
printf "  %-44s %8s\n" "ours, instrumented, recordEach 1" "$(stats "$work/ends-ends_each1" 1 | cut -d' ' -f1)"
