#!/usr/bin/env bash
# Load run of the dashboard server. Starts the client (`korvane -no-browser
# -no-elevate`, idle, with a temporary HOME) and drives "/api/state" and
# "/api/ping" with wrk over kept-alive connections, 1 and 50 at a time. Prints
# per run the median and 99th-percentile latency, requests per second, and the
# client's resident memory sampled half-way through the run (VmRSS) and its
# peak so far (VmHWM). A benchmark, not a test: nothing asserts a speed.
#
# Usage: bench/dashboard/dashboard_bench.sh [build-dir] [seconds]
# Needs wrk and curl. Only 127.0.0.1 is contacted.
set -uo pipefail

BUILD=${1:-$(dirname "$0")/../../build/release}
SECS=${2:-10}
CLIENT=$BUILD/src/korvane
WORK=$(mktemp -d /tmp/korvane-dashboard-bench.XXXXXX)
chmod 700 "$WORK"
CLIENT_PID=""

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[[ -x $CLIENT ]] || { echo "missing $CLIENT (build the korvane target first)" >&2; exit 2; }

cleanup() {
  if [[ -n $CLIENT_PID ]] && kill -0 "$CLIENT_PID" 2>/dev/null; then
    kill -TERM "$CLIENT_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CLIENT_PID" 2>/dev/null
    wait "$CLIENT_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A start port in a quiet range; the client takes the first free one of 20.
START=$((30000 + RANDOM % 20000))
mkdir -p "$WORK/config" "$WORK/data" "$WORK/run"
HOME=$WORK XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run \
  "$CLIENT" -no-browser -no-elevate -ui-port "$START" >"$WORK/client.out" 2>&1 &
CLIENT_PID=$!

# Find the bound port and the session key from the page it serves.
PORT=""
KEY=""
for _ in $(seq 100); do
  for p in $(seq "$START" $((START + 19))); do
    page=$(curl -s --max-time 1 -H "Host: 127.0.0.1:$p" "http://127.0.0.1:$p/" 2>/dev/null) || continue
    KEY=$(sed -n 's/.*<meta name="pkey" content="\([A-Za-z0-9]\{32\}\)".*/\1/p' <<<"$page" | head -n1)
    if [[ -n $KEY ]]; then PORT=$p; break 2; fi
  done
  sleep 0.1
done
[[ -n $PORT ]] || { echo "the client did not serve its dashboard"; cat "$WORK/client.out"; exit 1; }

cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.3f %.3f %.0f %d\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, summary.requests / secs, errors))
end
LUA

kib() { awk -v k="$1" '/^'"$1"':/ {print $2}' "/proc/$CLIENT_PID/status"; }

echo "dashboard bench: client pid $CLIENT_PID on 127.0.0.1:$PORT, ${SECS}s per run"
echo "client memory before the runs: VmRSS $(kib VmRSS) KiB; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %5s %10s %10s %10s %8s %12s %12s\n' path conns p50_ms p99_ms req_per_s errors rss_kib peak_kib
for path in /api/state /api/ping; do
  for conns in 1 50; do
    threads=$((conns < 2 ? 1 : 2))
    out="$WORK/wrk.out"
    wrk -t"$threads" -c"$conns" -d"${SECS}s" -s "$WORK/report.lua" \
      -H "X-Korvane-Key: $KEY" "http://127.0.0.1:$PORT$path" >"$out" 2>&1 &
    wrk_pid=$!
    sleep $((SECS / 2))
    rss=$(kib VmRSS)
    wait "$wrk_pid"
    read -r p50 p99 rps errors < <(awk '/^RESULT/ {print $2, $3, $4, $5}' "$out")
    if [[ -z ${p50:-} ]]; then echo "wrk failed:"; cat "$out"; exit 1; fi
    peak=$(kib VmHWM)
    ((rss > peak)) && peak=$rss  # the peak counter lags the resident count a little
    printf '%-12s %5d %10s %10s %10s %8s %12s %12s\n' "$path" "$conns" "$p50" "$p99" "$rps" \
      "$errors" "$rss" "$peak"
  done
done
