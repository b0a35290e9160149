#!/bin/bash
# Real programs from Debian's packages, without the agent and under each of its recordings: Ant running a
# JUnit 4 suite in its own JVM (by <java fork="false"> with JUnitCore and by the junit task of ant-optional),
# javac compiling a generated tree of classes (tests/jvm/programs/SourceTree.java), Rhino evaluating a
# script that defines its constructors and functions at run time, and the embedded database H2 running a
# fixed SQL workload on a database file. The modes: no agent, the agent's defaults (no recording),
# "sampling", "tracing", "alloceach=1", "alloceach=100", "monitors" and "exceptions=on", each with
# "onexit=snapshot" into a directory of the run and a log and tmpdir of its own; the JDK's flight recorder
# (settings "default" and "profile") runs beside them for reference, checked for its exit and output alone.
#
# Each program in each mode must exit as it does without the agent with the same output (times masked),
# leave no line with "error" in the agent's log, and write a snapshot that every snapshot reader reads,
# with the program's own methods in what the recording shows (its entry points in the hot paths and the call
# tree, its classes among the allocation sites, the exceptions it throws among the exception sites), and
# the main thread, where each program works, the busiest by running time under sampling and tracing. One
# more run per mode under -Xverify:all must pass the same checks and meet no VerifyError. Every run has a
# time limit ($REAL_PROGRAMS_LIMIT s, default 600); a run that outlives it has its thread stacks printed
# before it is killed.
#
# Prints a table of program by mode: pass or FAIL, and the median wall time of $REAL_PROGRAMS_ROUNDS
# (default 3) rounds beside the median without the agent; the modes run in rotating order within each
# round, so that a change in the machine's load falls on all of them. The library and the readers come from
# $REAL_PROGRAMS_BUILD (default build/linux, RelWithDebInfo), configured and built here when needed. The runs
# go to a work directory that stays when something failed. $REAL_PROGRAMS names the programs to run (default
# "ant javac rhino h2").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
. "$root/bench/rounds.sh"
# shellcheck disable=SC2086
ensure_packages $LINUX_BUILD_PACKAGES ant ant-optional junit4 rhino libh2-java gdb
use_jdk17
java_home=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
java="$java_home/bin/java"
javac="$java_home/bin/javac"
rounds=${REAL_PROGRAMS_ROUNDS:-3}
limit=${REAL_PROGRAMS_LIMIT:-600}
build=${REAL_PROGRAMS_BUILD:-$root/build/linux}
readers="snapshot_summary cpu_hot_paths call_tree allocation_sites monitor_sites exception_sites"
fixtures="$root/scripts/real-programs"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target tallyscope $readers -j 4 >/dev/null
library="$build/libtallyscope.so"

work=$(mktemp -d "${TMPDIR:-/tmp}/real-programs.XXXXXX")
# The runs stay for a look unless all passed (an interrupted script keeps them too).
passed=0
trap 'if [ "$passed" = 1 ]; then rm -rf "$work"; else echo "the runs are kept in $work"; fi' EXIT
mkdir -p "$work/classes" "$work/home"
export BRANTEL_HOME="$work/home"  # the agent's settings directory, away from the user's own
"$javac" -d "$work/classes" "$root/tests/jvm/programs/SourceTree.java"
"$java" -cp "$work/classes" SourceTree "$work/tree" 300

read -r -a programs <<<"${REAL_PROGRAMS:-ant javac rhino h2}"
modes=(none defaults sampling tracing alloc1 alloc100 monitors exceptions)
references=(jfr-default jfr-profile)

# The agent's recording options of a mode.
recording_of() {
  case "$1" in
    defaults) echo "" ;;
    alloc1) echo "alloceach=1," ;;
    alloc100) echo "alloceach=100," ;;
    exceptions) echo "exceptions=on," ;;
    *) echo "$1," ;;
  esac
}

# The JVM options of a run in a mode, into `options`; `run` is the run's directory.
set_options() { # mode, run
  local mode=$1 run=$2
  case "$mode" in
    none) options=() ;;
    jfr-default | jfr-profile)
      options=("-XX:StartFlightRecording=filename=$run/recording.jfr,settings=${mode#jfr-}") ;;
    *)
      mkdir -p "$run/snapshots" "$run/log" "$work/tmp/$mode"
      local files="dir=$run/snapshots,logdir=$run/log,tmpdir=$work/tmp/$mode"
      options=("-agentpath:$library=$(recording_of "$mode")onexit=snapshot,$files")
      ;;
  esac
}

# The command line of a program run with the JVM options in `options`, into `command`; the program's files
# are made in the run's directory first.
set_command() { # program, run
  local program=$1 run=$2
  case "$program" in
    ant)
      cp -r "$fixtures/ant" "$run/ant"
      command=("$java" "${options[@]}" -cp /usr/share/ant/lib/ant-launcher.jar -Dant.home=/usr/share/ant
               org.apache.tools.ant.launch.Launcher -noinput -f "$run/ant/build.xml") ;;
    javac)
      command=("$javac")
      local option
      for option in "${options[@]}"; do command+=("-J$option"); done
      command+=(-d "$run/out" "@$work/tree/sources.txt") ;;
    rhino)
      command=("$java" "${options[@]}" -cp /usr/share/java/js.jar org.mozilla.javascript.tools.shell.Main
               "$fixtures/workload.js") ;;
    h2)
      command=("$java" "${options[@]}" -cp /usr/share/java/h2.jar org.h2.tools.RunScript
               -url "jdbc:h2:$run/db" -user sa -script "$fixtures/workload.sql" -showResults) ;;
  esac
}

# What each recording must show of a program: the reader and a regular expression that its output matches.
# The hot paths come from sampling and tracing alike and fold their middles, so they are asked for the
# program's main method, the outermost frame that every path keeps; the call tree, from tracing alone, for
# the program's own work below it.
expectations() { # program, mode
  local top entry
  case "$1" in
    ant) top='Launcher\.main'; entry=Project.executeTarget ;;
    javac) top='javac\.Main\.main'; entry=JavaCompiler.compile ;;
    rhino) top='Main\.main'; entry=_c_script_0 ;;  # the script's body, compiled to a class at run time
    h2) top='RunScript\.main'; entry=RunScript.process ;;
  esac
  case "$2" in
    sampling) echo "cpu_hot_paths $top" ;;
    tracing) echo "cpu_hot_paths $top"; echo "call_tree $entry" ;;
  esac
  case "$1:$2" in
    ant:alloc*) echo "allocation_sites WorkTest." ;;
    javac:alloc*) echo "allocation_sites com.sun.tools.javac" ;;
    rhino:alloc*) echo "allocation_sites NativeArray." ;;
    h2:alloc*) echo "allocation_sites Value[A-Za-z]*\.|MVStore|Page\.|RunScript" ;;
    ant:exceptions) echo "exception_sites IllegalStateException" ;;
    rhino:exceptions) echo "exception_sites JavaScriptException" ;;
  esac
}

# The output of a run with what changes from run to run masked: times, the run's directory, the agent's
# and the flight recorder's own lines on the console.
masked() { # file, run
  sed -E -e "s|$2|<run>|g" \
    -e 's/(Time: |Time elapsed: |took )[0-9.]+/\1<time>/g' -e 's/Total time: .*/Total time: <time>/' \
    -e '/^\[Brantel TallyScope/d' -e '/\[jfr/d' -e '/^Started recording /d' -e '/^Use jcmd /d' \
    -e '/^No limit specified/d' -e '/^$/d' "$1"
}

# Prints the thread stacks of a hung JVM, then kills it.
dump_and_kill() { # pid, what
  echo "$2: still running after $limit s; its threads:" >&2
  timeout 60 "$java_home/bin/jstack" "$1" >&2 2>&1 ||
    timeout 120 gdb -batch -p "$1" -ex "thread apply all bt" >&2 2>&1 || true
  kill -KILL "$1" 2>/dev/null || true
}

# Runs a program in a mode (with extra JVM options after the mode's), checks it and prints its wall time in
# ms; a failed check is noted in $work/failures and in the run's directory.
run_program() { # program, mode, name of the run, extra JVM options...
  local program=$1 mode=$2 name=$3
  shift 3
  local run="$work/runs/$program/$mode/$name"
  mkdir -p "$run"
  local -a options command
  set_options "$mode" "$run"
  options+=("$@")
  set_command "$program" "$run"
  local start end status=0 pid watcher
  start=$EPOCHREALTIME
  (cd "$run" && exec "${command[@]}" >"$run/stdout" 2>"$run/stderr" </dev/null) &
  pid=$!
  (timeout "$limit" tail --pid="$pid" -s 0.2 -f /dev/null || dump_and_kill "$pid" "$program $mode $name") &
  watcher=$!
  wait "$pid" || status=$?
  end=$EPOCHREALTIME
  wait "$watcher" || true
  echo "$status" >"$run/status"
  check_run "$program" "$mode" "$name" "$run" >"$run/problems" 2>&1 || true
  if [ -s "$run/problems" ]; then
    echo "$program $mode" >>"$work/failures"
    { echo "--- $program, $mode, run $name ($run):"; cat "$run/problems"; } >>"$work/report"
  else
    # Memory snapshots are large: a run that passed keeps only its output and log.
    rm -rf "$run/snapshots" "$run/db"* "$run/out" "$run/recording.jfr"
  fi
  awk -v start="$start" -v end="$end" 'BEGIN { printf "%.1f\n", (end - start) * 1000 }'
}

# The checks of one run; prints each problem found.
check_run() { # program, mode, name, run
  local program=$1 mode=$2 name=$3 run=$4
  local baseline="$work/runs/$program/none/baseline"
  if [ "$run" != "$baseline" ]; then
    [ "$(cat "$run/status")" = "$(cat "$baseline/status")" ] ||
      echo "exit code $(cat "$run/status"), without the agent $(cat "$baseline/status")"
    local stream
    for stream in stdout stderr; do
      diff <(masked "$baseline/$stream" "$baseline") <(masked "$run/$stream" "$run") >"$run/$stream.diff" ||
        { echo "its $stream differs from the run without the agent:"; head -20 "$run/$stream.diff"; }
    done
  elif [ "$(cat "$run/status")" != 0 ]; then
    echo "exit code $(cat "$run/status") without the agent:"
    tail -20 "$run/stderr"
  fi
  if grep -q "VerifyError" "$run/stdout" "$run/stderr" "$run"/log/* 2>/dev/null; then
    echo "a VerifyError:"
    grep -h -B2 -A5 "VerifyError" "$run/stdout" "$run/stderr" "$run"/log/* 2>/dev/null | head -40
  fi
  case "$mode" in none | jfr-*) return 0 ;; esac
  # The word alone: the log names classes such as "Types$FunctionDescriptorLookupError" and reports the
  # JVMTI calls that succeed as "JVMTI_ERROR_NONE".
  if grep -i -w -h "error" "$run"/log/* >"$run/log-errors" 2>/dev/null; then
    echo "the agent's log has errors:"
    head -20 "$run/log-errors"
  fi
  local snapshots=("$run"/snapshots/*.snapshot)
  if [ ! -f "${snapshots[0]}" ]; then
    echo "no snapshot in $run/snapshots"
    return 0
  fi
  local reader
  for reader in $readers; do
    "$build/$reader" "${snapshots[0]}" >"$run/$reader.txt" 2>&1 ||
      { echo "$reader failed on the snapshot:"; tail -5 "$run/$reader.txt"; }
  done
  # Each program works on its main thread: an idle pool's or the JDK's own thread ranked above it would be
  # waiting read as running.
  case "$mode" in
    sampling | tracing)
      local busiest
      busiest=$(awk '/^threads by running time:/ { getline; sub(/^ *[0-9]+ ms +[0-9.]+%  /, ""); print; exit }' \
        "$run/cpu_hot_paths.txt")
      [ "$busiest" = main ] ||
        echo "cpu_hot_paths ranks the thread \"$busiest\" above the main thread (its output: $run/cpu_hot_paths.txt)"
      ;;
  esac
  # None of these programs calls more than a few hundred levels deep: a deeper path is calls hung below one
  # that had ended (an exception's end not seen).
  if [ "$mode" = tracing ]; then
    local deepest
    deepest=$(grep -o -E '^ +[0-9]+\*? +[0-9]+ +[0-9]+ +[0-9]+ +\[[0-9]+\]' "$run/call_tree.txt" |
      sed -E 's/.*\[([0-9]+)\]$/\1/' | sort -n | tail -n 1)
    [ "${deepest:-0}" -le 1000 ] ||
      echo "call_tree shows a path $deepest calls deep (its output: $run/call_tree.txt)"
  fi
  local expected_reader expected
  while read -r expected_reader expected; do
    grep -q -E "$expected" "$run/$expected_reader.txt" ||
      echo "$expected_reader does not show \"$expected\" (its output: $run/$expected_reader.txt)"
  done < <(expectations "$program" "$mode")
}

echo "real programs: ${#programs[@]} programs, ${#modes[@]} modes and ${#references[@]} references," \
     "$rounds rounds; the runs go to $work"
for program in "${programs[@]}"; do
  run_program "$program" none baseline >/dev/null
  if [ -s "$work/runs/$program/none/baseline/problems" ]; then
    echo "$program fails without the agent:"
    cat "$work/runs/$program/none/baseline/problems"
    exit 1
  fi
  columns=("${modes[@]}" "${references[@]}")
  for ((round = 0; round < rounds; round++)); do
    for mode in $(rotate "$round" "${columns[@]}"); do
      run_program "$program" "$mode" "$round" >>"$work/times-$program-$mode"
    done
  done
  for mode in "${modes[@]}"; do
    run_program "$program" "$mode" verify -Xverify:all >/dev/null
  done
  echo "  $program done"
done

echo
echo "pass or FAIL, and the median wall time of $rounds runs beside the one without the agent"
printf "%-8s" program
for mode in "${modes[@]}" "${references[@]}"; do printf " %12s" "$mode"; done
echo
for program in "${programs[@]}"; do
  none=$(stats "$work/times-$program-none" 1 | cut -d' ' -f1)
  printf "%-8s" "$program"
  for mode in "${modes[@]}" "${references[@]}"; do
    median=$(stats "$work/times-$program-$mode" 1 | cut -d' ' -f1)
    verdict=pass
    grep -q -x "$program $mode" "$work/failures" 2>/dev/null && verdict=FAIL
    printf " %12s" "$verdict $(awk -v m="$median" -v n="$none" 'BEGIN { printf "%.2f", m / n }')"
  done
  printf "   (no agent: %.1f s)\n" "$(awk -v n="$none" 'BEGIN { print n / 1000 }')"
done
if [ -s "$work/report" ]; then
  echo
  echo "failures:"
  cat "$work/report"
  exit 1
fi
passed=1
