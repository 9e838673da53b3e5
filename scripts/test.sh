#!/bin/bash
# Sets up a fresh machine, builds everything and runs every test. This is what
# CI runs (.ci/run). The work comes in phases, run in this order:
#
#   setup  installs the Debian packages that are missing (scripts/setup.sh)
#   build  build/ (Linux) and build-win/ (mingw-w64) (scripts/build.sh)
#   test   CTest in build/: unit, black-box, Windows (tolm.exe under Wine),
#          format check
#   asan   build-asan/ (clang-19, AddressSanitizer + UndefinedBehaviorSanitizer,
#          leaks checked at exit): the unit and black-box tests
#   tsan   build-tsan/ (clang-19, ThreadSanitizer): the unit tests of the
#          store, the timers and the service, which run threads and processes
#          against each other
#   fuzz   each libFuzzer target of build-asan/ for FUZZ_SECONDS (default 60)
#          from its seed corpus in tests/fuzz/corpus/, two at a time
#
# The clang-19 trees also check the lock annotations (-Wthread-safety, an
# error: see src/base/thread_annotations.h). Each phase builds only the
# targets it runs; in a whole run, the next phase's tree is built while the
# tests of the phase before wait on the product's timers (see ahead_start),
# so a phase's time is what was left of its build plus its tests.
#
# Usage: scripts/test.sh [--only PHASE[,PHASE...]] [CTest arguments]
#
# A bare run does every phase. "--only" runs the phases named (each builds
# its own tree when needed, so "--only fuzz" works on its own); CTest
# arguments go to the test phase. Any sanitizer report (also from a child
# process whose output no test reads) or fuzzer finding fails its phase. A
# failed set-up or build stops at once; otherwise every phase runs, the run
# ends with each phase's result and time, and its status is 1 when any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all_phases=(setup build test asan tsan fuzz)

phases=("${all_phases[@]}")
ctest_args=()
while (($#)); do
  case "$1" in
    --only)
      [ $# -ge 2 ] || { echo "--only needs a phase list (${all_phases[*]})" >&2; exit 2; }
      IFS=, read -ra phases <<<"$2"
      for p in "${phases[@]}"; do
        [[ " ${all_phases[*]} " == *" $p "* ]] || { echo "unknown phase: $p (${all_phases[*]})" >&2; exit 2; }
      done
      shift 2
      ;;
    --only=*)
      set -- --only "${1#--only=}" "${@:2}"
      ;;
    *)
      ctest_args+=("$1")
      shift
      ;;
  esac
done

jobs=${JOBS:-$(nproc)}
ctest_jobs=${CTEST_JOBS:-4}
fuzz_seconds=${FUZZ_SECONDS:-60}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Sanitizer reports go to files as well as ending the process, so a report
# from a process nobody watches (the detached service, a helper) is seen too.
# Each sanitizer phase checks its folder after its tests.
sanitizer_env() {  # <reports folder>
  local dir=$1
  rm -rf "$dir" && mkdir -p "$dir"
  export ASAN_OPTIONS="log_path=$dir/asan:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="log_path=$dir/ubsan:print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="log_path=$dir/lsan"
  export TSAN_OPTIONS="log_path=$dir/tsan:halt_on_error=1:second_deadlock_stack=1"
}

check_reports() {  # <reports folder>
  local dir=$1 found=0
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "---- sanitizer report $f"
    cat "$f"
  done
  return $found
}

# The sanitizer trees are optimised at -O1, as the sanitizers' own guides
# advise, with line tables only: a report still names every frame's file and
# line, and the tree compiles in about a fifth less time than at -O2 -g.
configure_sanitized() {  # <tree> <sanitizers> [cmake options...]
  local tree=$1 sanitize=$2
  shift 2
  cmake -S "$root" -B "$root/$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_COMPILER=clang++-19 -DTOLM_SANITIZE="$sanitize" -DTOLM_BENCH=OFF -DTOLM_WERROR=ON \
    -DTOLM_WIN_BUILD_DIR="$root/build-win" "${launcher[@]}" "$@" >/dev/null
}

# Builds ahead of their phase. The test phases spend most of their time
# waiting on the product's own timers (the export tick, the pause after a
# start) while the processors idle, so the next sanitizer tree is built
# meanwhile, at low priority: the asan tree during the test phase, the tsan
# tree during the asan tests, the fuzz targets during the tsan tests. A
# phase whose build ran ahead waits for it and prints its output; a phase
# run alone builds as it comes.
want_phase() {  # <phase>
  [[ " ${phases[*]} " == *" $1 "* ]]
}

ahead_start() {  # <phase> <build command...>
  local name=$1
  shift
  want_phase "$name" || return 0
  (
    renice -n 10 -p "$BASHPID" >/dev/null 2>&1
    "$@" >"$ahead/$name.log" 2>&1
    echo $? >"$ahead/$name.rc"
  ) &
  echo "(the $name phase's build runs ahead, at low priority)"
}

built_ahead() {  # <phase> <build command...>: its build run ahead, else the command
  local name=$1
  shift
  if [ -e "$ahead/$name.log" ]; then
    while [ ! -e "$ahead/$name.rc" ]; do sleep 1; done
    cat "$ahead/$name.log"
    return "$(cat "$ahead/$name.rc")"
  fi
  "$@"
}

phase_setup() {
  "$root/scripts/setup.sh"
}

phase_build() {
  "$root/scripts/build.sh"
}

phase_test() {
  cd "$root/build" || return 1
  ahead_start asan build_asan --target "${asan_targets[@]}"
  # Most black-box and Wine tests spend their time waiting on the product's
  # own fixed waits (10 s export tick, 5 s pause after a start), so they
  # overlap well.
  local log="$root/build/test-phase.log" rc skipped why
  ctest --output-on-failure -j "$ctest_jobs" "${ctest_args[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # A skipped test passed nothing: the summary line says how many, and why
  # a whole group did not run.
  skipped=$(grep -c '(Skipped)$' "$log")
  if ((skipped > 0)); then
    why="$skipped skipped"
    [ -f "$root/build-win/tolm.exe" ] ||
      why+="; no Windows build (build-win/tolm.exe): the Windows tests did not run"
    echo "$why" >"$notes/test"
  fi
  return "$rc"
}

build_asan() {
  configure_sanitized build-asan address,undefined -DTOLM_FUZZ=ON &&
    cmake --build "$root/build-asan" -j "$jobs" "$@"
}

# What the asan phase runs: the unit and black-box tests with the programs
# they start. The fuzz phase adds the fuzz targets to the same tree, over the
# same core library; the Windows tests and the script catalogue, which this
# tree never runs, are not built here.
asan_targets=(tolm hyperv_sim unit_tests unit_test_helper blackbox_other_tests
  blackbox_service_tests)

phase_asan() {
  built_ahead asan build_asan --target "${asan_targets[@]}" || return 1
  ahead_start tsan build_tsan
  local reports="$root/build-asan/sanitizer-reports" rc=0
  sanitizer_env "$reports"
  (cd "$root/build-asan" && ctest --output-on-failure -j "$ctest_jobs" -L 'unit|blackbox') || rc=1
  check_reports "$reports" || rc=1
  return $rc
}

# The unit tests where threads or processes meet: the jobs store (locking,
# merging, crash safety), the file lock, the timer queue and job timers, the
# service program, its jobs-file monitor, host and control, the logger, the
# export wait and the process runner.
tsan_tests='^(ActiveJobs|JobStore|JobsMonitor|JobTimers|TimerQueue|TimerSelfTest|TwoProcesses|Program|ServiceHost|ServiceLifecycle|ServiceControl|StatusReport|Process|FileTest|LogFile|WaitForExportCompletion|CatchUpTest)'

build_tsan() {
  configure_sanitized build-tsan thread &&
    cmake --build "$root/build-tsan" -j "$jobs" --target unit_tests unit_test_helper
}

phase_tsan() {
  built_ahead tsan build_tsan || return 1
  ahead_start fuzz build_asan --target fuzz_targets
  local reports="$root/build-tsan/sanitizer-reports" rc=0
  sanitizer_env "$reports"
  (cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -L unit -R "$tsan_tests") || rc=1
  check_reports "$reports" || rc=1
  return $rc
}

# One fuzz target for $fuzz_seconds: new inputs go to a scratch corpus, the
# seeds stay as they are; a finding is saved beside the log and fails.
fuzz_one() {  # <target name>
  local name=$1 out="$root/build-asan/fuzz"
  local seeds="$root/tests/fuzz/corpus/$name" scratch="$out/corpus-$name"
  rm -rf "$scratch" && mkdir -p "$scratch" "$seeds"
  local dict=()
  [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
  if "$root/build-asan/tests/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$name-" "${dict[@]}" \
    "$scratch" "$seeds" >"$out/$name.log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" |
      grep -o '[0-9]*$') inputs in ${fuzz_seconds}s, no finding"
  else
    echo "fuzz_$name FAILED; the end of its log ($out/$name.log):"
    tail -n 60 "$out/$name.log"
    return 1
  fi
}

phase_fuzz() {
  built_ahead fuzz build_asan --target fuzz_targets || return 1
  rm -rf "$root/build-asan/fuzz" && mkdir -p "$root/build-asan/fuzz"
  # Sanitizer reports of a fuzz target go to its log, where libFuzzer adds
  # the input that caused them.
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
  local names=()
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do
    names+=("$(basename "$f" _fuzz.cpp)")
  done
  # Two at a time: the targets are single-threaded and CI has two cores.
  export -f fuzz_one
  export root fuzz_seconds
  printf '%s\n' "${names[@]}" | xargs -P 2 -I{} bash -c 'fuzz_one "$1"' _ {}
}

# A phase may leave a note for its summary line in $notes/<phase>; a build
# run ahead leaves its output and status in $ahead.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
notes=$state/notes ahead=$state/ahead
mkdir -p "$notes" "$ahead"
results=()
failed=0
for phase in "${all_phases[@]}"; do
  [[ " ${phases[*]} " == *" $phase "* ]] || continue
  echo "==== phase $phase"
  start=$(date +%s)
  (phase_"$phase")
  status=$?
  took=$(($(date +%s) - start))
  line=$(printf '%-6s %-6s %dm%02ds' "$phase" "$([ $status = 0 ] && echo ok || echo FAILED)" \
    $((took / 60)) $((took % 60)))
  [ -s "$notes/$phase" ] && line+=" ($(cat "$notes/$phase"))"
  results+=("$line")
  echo "==== $line"
  if ((status != 0)); then
    failed=1
    [[ $phase == setup || $phase == build ]] && break
  fi
done
echo "==== summary"
printf '%s\n' "${results[@]}"
exit $failed
