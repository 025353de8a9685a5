#!/usr/bin/env bash
# Measures what the link emulator carries, with iperf3 over every link at once:
#   1. links unlimited and without delay (the emulator's own ceiling), TCP;
#   2. the same with UDP at full speed (1400-byte datagrams), as packets per second;
#   3. links at 50 Mbit/s and 10 ms (the lab's usual load), TCP.
# Besides iperf3's receiver figure it prints what the emulator itself forwarded
# (from its counters), since a UDP receiver on a busy host overflows its socket
# buffer well before the emulator runs out of steam.
# Usage (root): bench_ceiling.sh [path/to/korvane-lab] [seconds]
# Builds its own lab "bench" and removes it at the end.
set -euo pipefail
LAB=${1:-$(dirname "$0")/../../build/release/tools/lab/korvane-lab}
SECS=${2:-5}
ID=bench
N=3
cleanup() { "$LAB" down --id "$ID" >/dev/null 2>&1 || true; }
trap cleanup EXIT

sum_json() {  # prints the sum of the receivers' rates in Mbit/s and packets/s
  python3 - "$@" <<'PY'
import json, sys
mbit = pps = 0.0
for path in sys.argv[1:]:
    d = json.load(open(path))
    end = d["end"]
    s = end.get("sum_received") or end.get("sum")
    mbit += s["bits_per_second"] / 1e6
    if "packets" in s and s.get("seconds"):
        pps += (s["packets"] - s.get("lost_packets", 0)) / s["seconds"]
print(f"{mbit:.1f} Mbit/s" + (f", {pps:.0f} packets/s" if pps else ""))
PY
}

emulated() {  # total delivered packets and bytes over all links and directions
  "$LAB" status --id "$ID" --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(l[x]["delivered"] for l in d["links"] for x in ("up", "down")),
      sum(l[x]["delivered_bytes"] for l in d["links"] for x in ("up", "down")))'
}

run() {  # run <label> <iperf3 client args...>
  local label=$1; shift
  local files=()
  local before after t0 t1
  read -r -a before < <(emulated)
  for i in $(seq 1 $N); do
    "$LAB" exec --id "$ID" relay -- iperf3 -s -1 -D -p $((5200 + i))
  done
  sleep 0.3
  for i in $(seq 1 $N); do
    local f; f=$(mktemp /tmp/korvane-lab-bench.XXXXXX)
    files+=("$f")
    "$LAB" exec --id "$ID" client -- iperf3 -c 10.200.0.2 -B 10.201.$i.2 -p $((5200 + i)) -t "$SECS" -J "$@" >"$f" &
  done
  t0=$(date +%s.%N)
  wait
  t1=$(date +%s.%N)
  read -r -a after < <(emulated)
  echo "$label: receivers $(sum_json "${files[@]}"); emulator forwarded $(python3 -c "
s = $t1 - $t0
print(f'{(${after[1]} - ${before[1]}) * 8 / s / 1e6:.1f} Mbit/s, {(${after[0]} - ${before[0]}) / s:.0f} packets/s')")"
  rm -f "${files[@]}"
}

"$LAB" up --id "$ID" --links $N --rate 0 --delay 0 >/dev/null
run "unlimited, TCP, $N links" 
run "unlimited, UDP 1400 B, $N links" -u -b 0 -l 1400
"$LAB" up --id "$ID" --links $N --rate 50 --delay 10 >/dev/null
run "50 Mbit/s 10 ms, TCP, $N links (configured total $((50 * N)) Mbit/s)"
