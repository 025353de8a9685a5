#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test:
#   release: unit, integration and (as root) end-to-end tests, then the .deb
#     packages (packaging/)
#   asan (AddressSanitizer + UndefinedBehaviorSanitizer, with clang): unit and
#     integration tests, then a short run of every libFuzzer target, built in
#     the same tree
#   tsan (ThreadSanitizer): unit and integration tests
# Ends with one summary line "tests: N passed, N failed".
# A few tests judge timing (supervisor pauses, watchdog ticks); under the
# sanitizers' slowdown on a 2-core machine they get up to three tries.
# Tests mostly wait (on sockets, child programs and time-outs), so ctest runs
# several at once, and the next configuration builds (at a lower priority)
# while the one before it is tested.
set -uo pipefail
cd "$(dirname "$0")/.."

# Wall time of each phase, printed as it ends and again in the summary, so a
# slow phase shows in every log.
phases=$(mktemp)
phase_start=0
begin_phase() { phase_start=$(date +%s); }
end_phase() {
  local took=$(($(date +%s) - phase_start))
  echo "=== time: $1 ${took} s"
  printf '%-16s %5d s\n' "$1" "$took" >>"$phases"
}

start=$(date +%s)
begin_phase
bash scripts/setup.sh || exit 1
end_phase setup

passed=0
failed=0
status=0
results=$(mktemp)

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local preset=$1; shift
  echo "=== ctest ($preset) $*"
  begin_phase
  local log
  log=$(mktemp)
  (cd "build/$preset" && ctest --output-on-failure --timeout 600 --repeat until-pass:3 \
    -j "$test_jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$line" ]]; then
    local total nfail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
  elif ((rc != 0)); then
    failed=$((failed + 1))
  fi
  ((rc == 0)) || status=1
  echo "$preset: rc=$rc $line" >>"$results"
  rm -f "$log"
  end_phase "test $preset"
}

build() {
  echo "=== build $1"
  begin_phase
  if ! bash scripts/build.sh "$1"; then
    end_phase "build $1"
    echo "build $1 FAILED"
    failed=$((failed + 1))
    status=1
    return 1
  fi
  end_phase "build $1"
}

# Starts building a configuration in the background, below the tests in
# priority; await_build waits for it, prints its output and counts a failure
# like build().
background_preset=""
background_pid=""
background_log=""
background_start=0
build_in_background() {
  echo "=== build $1 (in the background)"
  background_preset=$1
  background_log=$(mktemp)
  background_start=$(date +%s)
  (
    nice -n 10 bash scripts/build.sh "$1"
    rc=$?
    date +%s >"$background_log.end"
    exit $rc
  ) >"$background_log" 2>&1 &
  background_pid=$!
}
await_build() {
  local preset=$background_preset rc=0
  wait "$background_pid" || rc=$?
  echo "=== build $preset (output of the background build)"
  cat "$background_log"
  # The build's own time, from its start to its end (not to this wait).
  local ended
  ended=$(cat "$background_log.end" 2>/dev/null || date +%s)
  rm -f "$background_log" "$background_log.end"
  local took=$((ended - background_start))
  echo "=== time: build $preset ${took} s (beside the tests before it)"
  printf '%-16s %5d s (beside the tests)\n' "build $preset" "$took" >>"$phases"
  if ((rc != 0)); then
    echo "build $preset FAILED"
    failed=$((failed + 1))
    status=1
    return 1
  fi
}

export KORVANE_TEST_ROOT=$PWD
test_jobs=$(($(nproc) * 2))
# Let ccache reuse objects across clones of the tree in other folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

# Runs the dashboard page tests (headless Chromium against the release client)
# and adds the node test runner's counts to the totals.
run_web_tests() {
  echo "=== web tests"
  begin_phase
  local log
  log=$(mktemp)
  bash tests/web/run.sh 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local npass nfail
  npass=$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{print $3}')
  nfail=$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{print $3}')
  passed=$((passed + ${npass:-0}))
  if [[ -n $nfail ]]; then failed=$((failed + nfail)); fi
  if ((rc != 0)); then
    status=1
    if [[ -z $nfail || $nfail == 0 ]]; then failed=$((failed + 1)); fi
  fi
  echo "web: rc=$rc pass=${npass:-?} fail=${nfail:-?}" >>"$results"
  rm -f "$log"
  end_phase "test web"
}

# Builds the .deb packages from the release tree and installs, checks and
# removes them (packaging/test_debs.sh).
run_package_test() {
  echo "=== packages"
  begin_phase
  if bash packaging/test_debs.sh build/release; then
    passed=$((passed + 1))
    echo "packages: PASS" >>"$results"
  else
    failed=$((failed + 1))
    status=1
    echo "packages: FAIL" >>"$results"
  fi
  end_phase "test packages"
}

release_built=0
build release && release_built=1
build_in_background asan
if ((release_built)); then
  run_ctest release
  run_web_tests
  run_package_test
fi
asan_built=0
await_build && asan_built=1
build_in_background tsan
if ((asan_built)); then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest asan -L 'unit|integration'
  begin_phase
  if KORVANE_FUZZ_BUILD=build/asan bash scripts/fuzz.sh 10; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
  end_phase "test fuzz"
fi
if await_build; then
  # A relay once printed "invalid path to external symbolizer" at its exit,
  # while symbolizing a report that the suppressions then dropped, and its
  # test read the line as a fault. The symbolizer's resolved path is given
  # instead of a lookup by name.
  symbolizer=$(readlink -f "$(command -v llvm-symbolizer || true)" || true)
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp${symbolizer:+ external_symbolizer_path=$symbolizer}" \
    run_ctest tsan -L 'unit|integration'
fi

echo "=== summary ($(($(date +%s) - start)) s)"
cat "$phases"
cat "$results"
rm -f "$results" "$phases"
echo "tests: $passed passed, $failed failed"
exit $status
