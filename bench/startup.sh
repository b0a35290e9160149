#!/bin/bash
# What the agent with its default options, recording nothing, costs a program's wall time, beside the
# JDK's flight recorder with its default settings: a hello world (bench/HelloWorld.java), Groovy evaluating
# scripts that each define a class at run time (bench/StartupScripts.groovy), Clojure evaluating forms
# that each compile to classes (bench/StartupForms.clj), and javac compiling a fixed generated tree of 300
# classes (tests/jvm/programs/SourceTree.java). Every class that these programs load or generate passes
# through the agent's class road, so its cost is in the figures. The configurations alternate in rotating
# order within each round; the medians of the rounds are printed with their range and the ratio to the
# run without an agent, and the median CPU time of all the JVM's threads beside them. Goals: at most 1.15x on Groovy and Clojure, at most 50 ms added to the hello
# world.
#
# Then the first starts: a program that loads and links every class of Groovy's, Guava's and H2's archives
# (tests/jvm/programs/BigProgram.java) starts CPU tracing, stops it and starts call counting; for each start
# the time it took on the starting thread and the pauses of the program's threads in the meantime (the
# JVM's safepoints, from -Xlog:safepoint, and how many of them redefined classes), median of
# $FIRST_START_ROUNDS (default 3) runs, beside the baseline library's when there is one. Goals: at most 1 s
# and at most 100 ms of pauses.
#
# $STARTUP_BASELINE_LIBRARY, when set, names another build of the library (say, an older one) that runs
# as a fourth configuration beside the others, for a before-and-after table in one run.
#
# Called by scripts/bench.sh; runs on its own as well. The library comes from the release build in
# $TALLYSCOPE_BENCH_BUILD (default build/bench), configured and built here when needed. Rounds:
# $STARTUP_ROUNDS (default 7) of each program, $HELLO_ROUNDS (default 21) of the hello world.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/setup.sh"
. "$root/bench/rounds.sh"
bench_setup groovy clojure libguava-java libh2-java
javac="$java_home/bin/javac"
rounds=${STARTUP_ROUNDS:-7}
hello_rounds=${HELLO_ROUNDS:-21}
bench_build tallyscope
library="$build/libtallyscope.so"
baseline=${STARTUP_BASELINE_LIBRARY:-}

bench_work_dir startup
classes="$work/classes"
"$javac" -d "$classes" -sourcepath "$root/tests/jvm/programs" "$root/bench/HelloWorld.java" \
  "$root/tests/jvm/programs/SourceTree.java" "$root/tests/jvm/programs/BigProgram.java"
"$java" -cp "$classes" SourceTree "$work/tree" 300
mkdir -p "$work/tmp" "$work/home"
# The agent's settings and its files stay in the work directory, not in the user's home.
export BRANTEL_HOME="$work/home"
groovy_path=$(ls /usr/share/groovy/lib/groovy-2*.jar | head -1)
clojure_path=/usr/share/java/clojure.jar:/usr/share/java/spec.alpha.jar:/usr/share/java/core.specs.alpha.jar

# The command of a program, into `command`; its JVM options go where `jvm` is.
program_command() {
  case "$1" in
    hello) command=(java "-Xmx256m" -cp "$classes" HelloWorld) ;;
    groovy) command=(java "-Xmx512m" -cp "$groovy_path" groovy.ui.GroovyMain "$root/bench/StartupScripts.groovy") ;;
    clojure) command=(java "-Xmx512m" -cp "$clojure_path" clojure.main "$root/bench/StartupForms.clj") ;;
    javac) command=(javac "-J-Xmx512m" -d "$work/out" "@$work/tree/sources.txt") ;;
  esac
}

# The JVM options of a configuration, into `options`: none, the agent's defaults, the flight recorder's
# default settings, or the baseline library's defaults. Each program and configuration logs into a
# directory of its own.
options=()
set_options() {
  local agent_options="tmpdir=$work/tmp,logdir=$work/log/$1-$2"
  mkdir -p "$work/log/$1-$2"
  case "$2" in
    none) options=() ;;
    agent) options=("-agentpath:$library=$agent_options") ;;
    baseline) options=("-agentpath:$baseline=$agent_options") ;;
    jfr) options=("-XX:StartFlightRecording=filename=$work/recording.jfr,settings=default") ;;
  esac
}

# Runs a program in a configuration; prints its wall time and its CPU time (user and system, all its
# threads) in ms.
run() {
  program_command "$1"
  set_options "$1" "$2"
  local -a argv=()
  local option
  if [ "${command[0]}" = javac ]; then
    argv=("$javac")
    for option in "${options[@]}"; do argv+=("-J$option"); done
  else
    argv=("$java" "${options[@]}")
  fi
  argv+=("${command[@]:1}")
  rm -rf "$work/out" "$work/recording.jfr"
  local TIMEFORMAT='%R %U %S' status=0
  { time "${argv[@]}" >"$work/output.txt" 2>&1 || status=$?; } 2>"$work/time.txt"
  if [ "$status" != 0 ]; then
    echo "startup.sh: $1 failed in configuration $2:" >&2
    cat "$work/output.txt" >&2
    return 1
  fi
  awk '{ printf "%.1f %.1f\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/time.txt"
}

configs=(none agent jfr)
[ -n "$baseline" ] && configs+=(baseline)
programs=(hello groovy clojure javac)
for program in "${programs[@]}"; do
  count=$rounds
  [ "$program" = hello ] && count=$hello_rounds
  for ((round = 0; round < count; round++)); do
    for config in $(rotate "$round" "${configs[@]}"); do run "$program" "$config" >>"$work/$program-$config"; done
  done
done

# The agent's own class-load hook time over Groovy's and Clojure's classes, from its totals line of one more
# run with the debug category "bci_times" (outside the timed rounds: it logs a line per class).
road_totals() {
  program_command "$1"
  mkdir -p "$work/log/$1-times"
  "$java" "-agentpath:$library=debug=bci_times,tmpdir=$work/tmp,logdir=$work/log/$1-times" "${command[@]:1}" \
    >/dev/null 2>&1
  grep -h "total classes: processed=" "$work"/log/"$1"-times/* | tail -1 | sed 's/.*total classes: //'
}

echo
echo "start-up: wall time of programs with no recording, median of $rounds alternated runs" \
     "($hello_rounds of the hello world), in ms, and the ratio to the run without an agent; then the CPU time" \
     "of all the JVM's threads (user and system), which the machine's load sways less"
printf "  %-10s %-24s %9s  %-20s  %7s  %9s  %9s  %7s\n" program configuration median "(range)" ratio added cpu ratio
for program in "${programs[@]}"; do
  read -r base _ _ <<<"$(stats "$work/$program-none" 1)"
  read -r cpu_base _ _ <<<"$(stats "$work/$program-none" 2)"
  for config in "${configs[@]}"; do
    case "$config" in
      none) label="no agent" ;;
      agent) label="agent, defaults" ;;
      jfr) label="flight recorder, default" ;;
      baseline) label="baseline library" ;;
    esac
    read -r median low high <<<"$(stats "$work/$program-$config" 1)"
    read -r cpu _ _ <<<"$(stats "$work/$program-$config" 2)"
    awk -v p="$program" -v l="$label" -v m="$median" -v lo="$low" -v hi="$high" -v b="$base" -v c="$cpu" \
        -v cb="$cpu_base" 'BEGIN {
      printf "  %-10s %-24s %9.1f  (%7.1f to %7.1f)  %6.2fx  %+9.1f  %9.1f  %6.2fx\n", p, l, m, lo, hi, m / b, m - b,
             c, c / cb }'
  done
done
awk -v h="$(stats "$work/hello-agent" 1)" -v hn="$(stats "$work/hello-none" 1)" \
    -v g="$(stats "$work/groovy-agent" 1)" -v gn="$(stats "$work/groovy-none" 1)" \
    -v c="$(stats "$work/clojure-agent" 1)" -v cn="$(stats "$work/clojure-none" 1)" 'BEGIN {
  split(h, a); split(hn, b); split(g, d); split(gn, e); split(c, f); split(cn, k)
  printf "  goals: hello world at most +50 ms: %s (%+.1f ms); Groovy at most 1.15x: %s (%.2fx);", \
         a[1] - b[1] <= 50 ? "met" : "missed", a[1] - b[1], d[1] / e[1] <= 1.15 ? "met" : "missed", d[1] / e[1]
  printf " Clojure at most 1.15x: %s (%.2fx)\n", f[1] / k[1] <= 1.15 ? "met" : "missed", f[1] / k[1]
}'
echo "  (load average of the machine at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  (the class road's own time, one more run each with \"debug=bci_times\": Groovy $(road_totals groovy);" \
     "Clojure $(road_totals clojure))"

# The first starts after a big program's classes: per start, "<ms> <paused ms> <safepoints> <redefinitions>".
first_starts() {
  local lib=$1 round=$2 out="$work/first-$2"
  mkdir -p "$work/log/first-$round"
  "$java" -Xlog:safepoint=info:file="$out.safepoints" \
    "-agentpath:$lib=tmpdir=$work/tmp,logdir=$work/log/first-$round" -cp "$classes" BigProgram \
    /usr/share/java/groovy-all.jar /usr/share/java/guava.jar /usr/share/java/h2.jar >"$out.txt" 2>&1
  # The program marks each start with a "ThreadDump" safepoint before and after it.
  awk -v output="$out.txt" 'BEGIN {
      while ((getline line < output) > 0) {
        if (line ~ / -> .* in [0-9.]+ ms$/) { split(line, f, " in "); took[++n] = f[2] + 0 }
      }
    }
    /Safepoint "ThreadDump"/ { marks++; next }
    /Safepoint "/ && marks % 2 == 1 {
      s = int((marks + 1) / 2); count[s]++; if ($0 ~ /"RedefineClasses"/) redefined[s]++
      match($0, /Total: [0-9]+ ns/); paused[s] += substr($0, RSTART + 7, RLENGTH - 10) / 1e6
    }
    END { for (s = 1; s <= 2; s++) printf "%.1f %.1f %d %d\n", took[s], paused[s], count[s], redefined[s] }' \
    "$out.safepoints"
}

first_rounds=${FIRST_START_ROUNDS:-3}
first_libraries=(agent)
[ -n "$baseline" ] && first_libraries+=(baseline)
for ((round = 0; round < first_rounds; round++)); do
  for config in $(rotate "$round" "${first_libraries[@]}"); do
    lib=$library
    [ "$config" = baseline ] && lib=$baseline
    first_starts "$lib" "$config-$round" >"$work/first-result"
    sed -n 1p "$work/first-result" >>"$work/first-tracing-$config"
    sed -n 2p "$work/first-result" >>"$work/first-counting-$config"
  done
done
echo
echo "first starts after loading and linking every class of Groovy's, Guava's and H2's archives, median of" \
     "$first_rounds runs: the start's time on its thread and the program's pauses meanwhile (goals: 1000 ms," \
     "100 ms)"
printf "  %-10s %-18s %9s  %-20s  %9s  %10s  %13s\n" start library median "(range)" paused safepoints redefinitions
for mode in tracing counting; do
  for config in "${first_libraries[@]}"; do
    label="agent"
    [ "$config" = baseline ] && label="baseline library"
    read -r median low high <<<"$(stats "$work/first-$mode-$config" 1)"
    read -r paused _ _ <<<"$(stats "$work/first-$mode-$config" 2)"
    read -r points _ _ <<<"$(stats "$work/first-$mode-$config" 3)"
    read -r redefinitions _ _ <<<"$(stats "$work/first-$mode-$config" 4)"
    printf "  %-10s %-18s %9.1f  (%7.1f to %7.1f)  %9.1f  %10s  %13s\n" "$mode" "$label" "$median" "$low" "$high" \
      "$paused" "$points" "$redefinitions"
  done
done
