#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given seconds (default 15).
# Seeds come from tests/fuzz/corpus/<target>/ when present.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
status=0
shopt -s nullglob
targets=(build/fuzz/tests/fuzz/fuzz_*)
for target in "${targets[@]}"; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  if [[ -d tests/fuzz/corpus/$name ]]; then seeds=(tests/fuzz/corpus/$name); fi
  echo "=== fuzz $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz $name FAILED"
    tail -40 "$work/log"
    status=1
  else
    grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
  fi
  rm -rf "$work"
done
echo "fuzz: ${#targets[@]} targets run"
exit $status
