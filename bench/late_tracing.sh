#!/bin/bash
# What CPU tracing costs when it starts at run time in a JVM that has no exception events (started without
# "tracing" or "exceptions=", or attached to), beside tracing from the JVM's start with them.
#
# Per traced call (bench/LateTracing.java "calls"): 1, 4 and 8 threads, each descending 40 or 200 calls
# and then making $LATE_TRACING_CALLS calls (default 2*10^6) of a small method there, every call traced
# (the adaptive filter off): without the agent; under "tracing" from the start, which asks for the JVM's
# exception events; and under the agent started with no recording, the program starting tracing through
# the Java side after a warm-up round. The wall-clock ns per traced call of the timed round, the ratio of
# the late start to the start with tracing, and each against the bare loop. The late start twice: before
# the timed round's threads start ("late"), and while they stand at the bottom of their descent
# ("running"), their calls below frames recorded from the stack.
#
# A server under load (bench/LateTracing.java "server"): the JDK's HTTP server with four handler threads,
# each request a descent of 30 traced calls with a caught exception at every eighth, under four keep-alive
# clients in a JVM of their own; requests per second without the agent, with tracing from the start, and
# with tracing started through the Java side before the clients come, and the late start's share of
# tracing from the start.
#
# Configurations alternate in rotating order within each round; medians of the rounds are printed. Called
# on its own or by scripts/bench.sh. The library comes from the release build in $TALLYSCOPE_BENCH_BUILD
# (default build/bench), configured and built here when needed, or from $LATE_TRACING_LIBRARY as it is.
# Rounds: $LATE_TRACING_ROUNDS (default 3); server: $LATE_TRACING_WARMUP_MS (default 3000) and
# $LATE_TRACING_TIMED_MS (default 5000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${LATE_TRACING_ROUNDS:-3}
calls=${LATE_TRACING_CALLS:-2000000}
warmup_ms=${LATE_TRACING_WARMUP_MS:-3000}
timed_ms=${LATE_TRACING_TIMED_MS:-5000}
if [ -n "${LATE_TRACING_LIBRARY:-}" ]; then
  library=$LATE_TRACING_LIBRARY
else
  bench_build tallyscope
  library="$build/libtallyscope.so"
fi

bench_work_dir late-tracing
classes="$work/classes"
"$java_home/bin/javac" -d "$classes" "$root/bench/LateTracing.java"
mkdir -p "$work/tmp" "$work/home" "$work/snapshots"
printf 'adaptive=false\n' >"$work/every-call.txt"
export BRANTEL_HOME="$work/home"

# The agent's options of a configuration; each logs into a directory of its own.
agent_options() {
  mkdir -p "$work/log/$1"
  local common="tmpdir=$work/tmp,logdir=$work/log/$1,dir=$work/snapshots,tracing_settings_path=$work/every-call.txt"
  case "$1" in
    launch) echo "-agentpath:$library=tracing,$common" ;;
    late | running) echo "-agentpath:$library=$common" ;;
  esac
}

run_calls() {
  local config=$1 threads=$2 depth=$3
  local -a options=()
  local late=""
  [ "$config" = none ] || options=("$(agent_options "$config")")
  case "$config" in late | running) late=$config ;; esac
  local output
  output=$("$java" "${options[@]}" -cp "$classes" LateTracing calls "$threads" "$depth" "$calls" $late 2>&1) || {
    echo "late_tracing.sh: the calls failed in configuration $config:" >&2
    echo "$output" >&2
    return 1
  }
  echo "$output" | awk '$1 == "ns_per_call" { print $2; found = 1 } END { if (!found) exit 1 }'
}

run_server() {
  local config=$1
  local -a options=()
  local late=""
  [ "$config" = none ] || options=("$(agent_options "$config")")
  [ "$config" = late ] && late=late
  local port_file="$work/port-$config"
  rm -f "$port_file"
  "$java" "${options[@]}" -cp "$classes" LateTracing server "$port_file" $late >"$work/server-$config.out" 2>&1 &
  local server=$!
  local waited=0
  until [ -s "$port_file" ]; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -gt 1200 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "late_tracing.sh: the server did not start in configuration $config:" >&2
      cat "$work/server-$config.out" >&2
      kill "$server" 2>/dev/null || true
      return 1
    fi
  done
  local output
  output=$(timeout 300 "$java" -cp "$classes" LateTracing client "$(cat "$port_file")" 4 "$warmup_ms" "$timed_ms" 2>&1) || {
    echo "late_tracing.sh: the clients failed in configuration $config:" >&2
    echo "$output" >&2
    kill "$server" 2>/dev/null || true
    return 1
  }
  timeout 120 tail --pid="$server" -f /dev/null || kill "$server" 2>/dev/null || true
  echo "$output" | awk '$1 == "requests_per_second" { print $2 }'
}

configs=(none launch late running)
server_configs=(none launch late)
shapes=("1 40" "4 40" "8 40" "1 200" "4 200" "8 200")
for ((round = 0; round < rounds; round++)); do
  for shape in "${shapes[@]}"; do
    read -r threads depth <<<"$shape"
    for config in $(rotate "$round" "${configs[@]}"); do
      run_calls "$config" "$threads" "$depth" >>"$work/calls-$threads-$depth-$config"
    done
  done
  for config in $(rotate "$round" "${server_configs[@]}"); do run_server "$config" >>"$work/server-$config"; done
done

echo
echo "CPU tracing per traced call, $calls calls per thread at the bottom of a descent, every call traced,"
echo "median of $rounds alternated rounds (wall-clock ns per call); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "  %7s %5s %9s %11s %11s %11s %11s %14s\n" threads depth "no agent" "from start" "late start" "late/start" \
  "running" "running/start"
for shape in "${shapes[@]}"; do
  read -r threads depth <<<"$shape"
  median() { stats "$work/calls-$threads-$depth-$1" 1 | cut -d' ' -f1; }
  awk -v t="$threads" -v d="$depth" -v none="$(median none)" -v launch="$(median launch)" -v late="$(median late)" \
      -v running="$(median running)" 'BEGIN {
    printf "  %7d %5d %9.1f %11.1f %11.1f %10.2fx %11.1f %13.2fx\n", t, d, none, launch, late, late / launch, running,
           running / launch
  }'
done
echo "  goal: the late start within 1.5x of tracing from the start"

echo
echo "HTTP server under 4 keep-alive clients, $timed_ms ms timed after $warmup_ms ms, median of $rounds rounds"
echo "(requests per second)"
none=$(stats "$work/server-none" 1 | cut -d' ' -f1)
launch=$(stats "$work/server-launch" 1 | cut -d' ' -f1)
late=$(stats "$work/server-late" 1 | cut -d' ' -f1)
awk -v none="$none" -v launch="$launch" -v late="$late" 'BEGIN {
  printf "  no agent                       %10.0f\n", none
  printf "  tracing from the start         %10.0f   %.2f of no agent\n", launch, launch / none
  printf "  tracing started at run time    %10.0f   %.2f of tracing from the start\n", late, late / launch
  printf "  goal: the late start at least 0.80 of tracing from the start: %s\n", (late >= 0.8 * launch) ? "met" : "missed"
}'
