#!/bin/bash
# What a large "bci_filter.txt" costs a JVM's start with tracing, where every method of every class loaded
# is looked up in it: bench/HelloWorld.java under the agent with no "bci_filter.txt" (the reference), and
# with lists of $BCI_FILTER_SMALL_LINES (default 200,000) and $BCI_FILTER_LARGE_LINES (default 2,000,000)
# lines, each line naming a method of a class of its own, as a generated list would
# ("com.example.p<k>.C<n>:m<n>(*)"), every tenth a whole package ("com.example.q<n>.*"). Two more lists of
# $BCI_FILTER_SMALL_LINES lines are written as users write them: every line beginning with "*"
# ("*.p<k>.C<n>:m<n>(*)", every tenth "*:m<n>(*)", a method of any class), and every line sharing one
# head that the JDK's own classes have ("java.*.C<n>:m<n>(*)"). Reading and parsing the file, and trying
# each method of each class the JVM loads against it, is what the longer start shows. The configurations
# alternate in rotating order within each round; the medians of $BCI_FILTER_ROUNDS rounds (default 3) are
# printed in wall-clock seconds from the JVM's start to its exit, each with its ratio to the reference.
# $BCI_FILTER_AGENT_OPTIONS (default "tracing") are the agent options of every run.
#
# Called on its own or by scripts/bench.sh. The library comes from the release build in
# $TALLYSCOPE_BENCH_BUILD (default build/bench), configured and built here when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup
rounds=${BCI_FILTER_ROUNDS:-3}
small=${BCI_FILTER_SMALL_LINES:-200000}
large=${BCI_FILTER_LARGE_LINES:-2000000}
agent_options=${BCI_FILTER_AGENT_OPTIONS:-tracing}
bench_build tallyscope
library="$build/libtallyscope.so"

bench_work_dir bci-filter-startup
classes="$work/classes"
"$java_home/bin/javac" -d "$classes" "$root/bench/HelloWorld.java"
# A tracing start writes a snapshot at the exit: into the work directory, not wherever the bench runs.
mkdir -p "$work/tmp" "$work/snapshots"
configs=(none small stars prefix large)
for config in "${configs[@]}"; do mkdir -p "$work/home-$config/.tallyscope" "$work/log-$config"; done
generate() {
  awk -v lines="$1" 'BEGIN {
    for (n = 0; n < lines; n++) {
      if (n % 10 == 9) printf "com.example.q%d.*\n", n
      else printf "com.example.p%d.C%d:m%d(*)\n", n % 1000, n, n
    }
  }' >"$2"
}
generate "$small" "$work/home-small/.tallyscope/bci_filter.txt"
generate "$large" "$work/home-large/.tallyscope/bci_filter.txt"
awk -v lines="$small" 'BEGIN {
  for (n = 0; n < lines; n++) {
    if (n % 10 == 9) printf "*:m%d(*)\n", n
    else printf "*.p%d.C%d:m%d(*)\n", n % 1000, n, n
  }
}' >"$work/home-stars/.tallyscope/bci_filter.txt"
awk -v lines="$small" 'BEGIN { for (n = 0; n < lines; n++) printf "java.*.C%d:m%d(*)\n", n, n }' \
  >"$work/home-prefix/.tallyscope/bci_filter.txt"

run_start() {
  local start end output
  start=$(date +%s%N)
  output=$(BRANTEL_HOME="$work/home-$1" "$java" "-agentpath:$library=${agent_options:+$agent_options,}tmpdir=$work/tmp,logdir=$work/log-$1,dir=$work/snapshots" \
    -cp "$classes" HelloWorld 2>&1) || {
    echo "bci_filter_startup.sh: the JVM failed in configuration $1:" >&2
    echo "$output" >&2
    return 1
  }
  end=$(date +%s%N)
  if [ "$output" != "Hello, world" ]; then
    echo "bci_filter_startup.sh: unexpected output in configuration $1: $output" >&2
    return 1
  fi
  awk -v ns="$((end - start))" 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

for ((round = 0; round < rounds; round++)); do
  for config in $(rotate "$round" "${configs[@]}"); do run_start "$config" >>"$work/start-$config"; done
done
# The filters must have been read: the log counts them.
for config in small stars prefix large; do
  if ! grep -q "bci_filter.txt specified: " "$work/log-$config"/*.log; then
    echo "bci_filter_startup.sh: the agent did not read the filter in configuration $config" >&2
    exit 1
  fi
done

echo
echo "JVM start to exit of a hello world under the agent (${agent_options:-no options}) with a large"
echo "bci_filter.txt, median of $rounds alternated rounds (wall-clock seconds)"
awk -v none="$(stats "$work/start-none" 1)" -v small="$(stats "$work/start-small" 1)" \
  -v stars="$(stats "$work/start-stars" 1)" -v prefix="$(stats "$work/start-prefix" 1)" \
  -v large="$(stats "$work/start-large" 1)" -v small_lines="$small" -v large_lines="$large" 'BEGIN {
  split(none, reference, " ")
  printf "  %-44s %8s  %-20s  %8s\n", "", "s", "(range)", "ratio"
  n = split("none small stars prefix large", order, " ")
  text["none"] = none; text["small"] = small; text["stars"] = stars; text["prefix"] = prefix; text["large"] = large
  label["none"] = "no bci_filter.txt (reference)"
  label["small"] = sprintf("bci_filter.txt of %d lines", small_lines)
  label["stars"] = sprintf("%d lines, each beginning with *", small_lines)
  label["prefix"] = sprintf("%d lines, all beginning with java.*", small_lines)
  label["large"] = sprintf("bci_filter.txt of %d lines", large_lines)
  for (k = 1; k <= n; k++) {
    c = order[k]; split(text[c], f, " ")
    printf "  %-44s %8.3f  (%6.3f to %6.3f)", label[c], f[1], f[2], f[3]
    if (c != "none") printf "  %7.2fx", f[1] / reference[1]
    printf "\n"
  }
}'
