#!/usr/bin/env bash
# Runs every libFuzzer target for the given seconds (default 15), as many at
# once as the machine has cores. Targets come from build/fuzz, or from the
# build folder named by KORVANE_FUZZ_BUILD. Seeds come from
# tests/fuzz/corpus/<target>/ when present. Each target's result is printed
# when it ends; a failing target prints the tail of its log.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
build=${KORVANE_FUZZ_BUILD:-build/fuzz}
jobs=$(nproc)
shopt -s nullglob
targets=()
for target in "$build"/tests/fuzz/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] && targets+=("$target")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in $build/tests/fuzz"
  exit 1
fi

results=$(mktemp -d)
# Runs one target; leaves its report in $results/<name>.report and a
# "<name>.failed" marker when it found a fault.
run_one() {
  local target=$1 name work
  name=$(basename "$target")
  work=$(mktemp -d)
  local seeds=()
  if [[ -d tests/fuzz/corpus/$name ]]; then seeds=(tests/fuzz/corpus/$name); fi
  {
    echo "=== fuzz $name (${seconds}s)"
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
      echo "fuzz $name FAILED"
      tail -40 "$work/log"
      touch "$results/$name.failed"
    else
      grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
    fi
  } >"$results/$name.report"
  cat "$results/$name.report"
  rm -rf "$work"
}

running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
wait

failed=("$results"/*.failed)
rm -rf "$results"
echo "fuzz: ${#targets[@]} targets run, ${#failed[@]} failed"
((${#failed[@]} == 0))
