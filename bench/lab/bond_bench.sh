#!/usr/bin/env bash
# Lab benchmark of bond mode. Builds a korvane-lab lab with three links
# (20, 30 and 50 Mbit/s; one-way delays 5, 15 and 30 ms) and prints, in one run:
#   - MPTCP over the three links (the baseline): one TCP flow's goodput;
#   - bond mode (client `korvane -auto` in the client namespace, korvane-relay
#     in tun mode in the relay namespace): one TCP flow through the tunnel;
#   - the same with 1% loss on one link (link 1 unless BENCH_LOSS_LINK names
#     another), FEC 10:1 and off, uploads and downloads;
#   - a link cut mid-transfer, pings under load per strategy, and short
#     connections one after another on an idle bond;
#   - over one unshaped link (kernel-forwarded, not through the emulator): plain iperf3, the tunnel, and wireguard-go.
# The shaped runs are made once per TCP congestion control: CUBIC (the default
# of Windows and of a stock Linux) and the machine's own default when that is
# another (BBR on some hosts). A bonded download (relay to client) is shown too.
# Every goodput is also printed as a ratio of the link-rate sum (or of plain
# iperf3 on the unshaped link), with the CPU use of the client and the relay
# during the run. Each iperf3 run lasts SECS seconds; the lab is always torn down.
#
# Usage (root): bench/lab/bond_bench.sh [build-dir] [seconds]
# Environment: BENCH_CC="bbr" runs the shaped parts with those congestion
# controls only; BENCH_PARTS picks the parts (default: all of "shaped loss
# failover latency connect single"); BENCH_RATES="20 30 50" and BENCH_DELAYS="5 15 30"
# set the three links' rates (Mbit/s) and one-way delays (ms); BENCH_LOSS_LINK=3
# puts the loss part's 1% loss on link 3 instead of link 1.
set -uo pipefail

SECS=${2:-10}
ID=bb
# shellcheck source=lab_common.sh
source "$(dirname "$0")/lab_common.sh"
lab_setup "${1:-}" bench
RATES=(${BENCH_RATES:-20 30 50})
DELAYS=(${BENCH_DELAYS:-5 15 30})
LOSS_LINK=${BENCH_LOSS_LINK:-1}
WG_PIDS=()


cleanup() {
  stop_client
  stop_relay
  stop_wireguard
  "$LAB" down --id "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


cpu_ticks() {  # utime + stime of a process, in clock ticks
  [[ -r /proc/$1/stat ]] || { echo 0; return; }
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# losses_line <iperf3 json> <lab status before> <lab status after>: what the
# flow lost on the way, under its goodput line: the TCP sender's retransmits
# and, per link, the packets its buffer dropped (overflow) and those its loss
# setting dropped, up (client to relay) and down.
losses_line() {
  python3 - "$@" <<'PY'
import json, sys
try:
    retrans = json.load(open(sys.argv[1]))["end"]["sum_sent"].get("retransmits", "?")
    before = json.load(open(sys.argv[2]))["links"]
    status = json.load(open(sys.argv[3]))
    after = status["links"]
except Exception:
    sys.exit(0)
if status.get("direct", False):
    print(f"{'':4}sender retransmits {retrans}", flush=True)
    sys.exit(0)
def moved(a, b, way, key):
    return b[way][key] - a[way][key]
links = ", ".join(
    f"{b['link']}: {moved(a, b, 'up', 'queue_drops')}+{moved(a, b, 'up', 'lost')}"
    f" / {moved(a, b, 'down', 'queue_drops')}+{moved(a, b, 'down', 'lost')}"
    for a, b in zip(before, after))
print(f"{'':4}sender retransmits {retrans}; per link, overflowed+lost up / down: {links}", flush=True)
PY
}

# iperf_run <label> <namespace of the server> <server address> <base rate, Mbit/s> <base label> [client wrapper...]
# Runs one TCP flow for SECS seconds from the client namespace and prints its
# goodput, its ratio to the base and the CPU use of the client and relay, then
# what it lost on the way (losses_line).
LAST_MBIT=0
iperf_run() {
  local label=$1 ns=$2 server=$3 base=$4 baselabel=$5; shift 5
  local out=$WORK/iperf.json hz c0 r0 c1 r1 t0 t1
  ip netns exec "$ns" "$@" iperf3 -s -1 -B "$server" -p 5301 >/dev/null 2>&1 &
  local spid=$!
  sleep 0.5
  hz=$(getconf CLK_TCK)
  "$LAB" status --id "$ID" --json >"$WORK/lab-before.json" 2>/dev/null
  c0=$(cpu_ticks "${CLIENT_PID:-0}"); r0=$(cpu_ticks "${RELAY_PID:-0}"); t0=$(date +%s.%N)
  in_client "$@" iperf3 -c "$server" -p 5301 -t "$SECS" -J --connect-timeout 3000 ${IPERF_EXTRA:-} >"$out" 2>/dev/null
  t1=$(date +%s.%N); c1=$(cpu_ticks "${CLIENT_PID:-0}"); r1=$(cpu_ticks "${RELAY_PID:-0}")
  "$LAB" status --id "$ID" --json >"$WORK/lab-after.json" 2>/dev/null
  stop_pid "$spid"
  LAST_MBIT=$(python3 -c '
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    bps = d["end"]["sum_received"]["bits_per_second"]
    print(f"{bps / 1e6:.2f}")
except Exception:
    print("0")' "$out")
  python3 - "$label" "$LAST_MBIT" "$base" "$baselabel" "$c0" "$c1" "$r0" "$r1" "$t0" "$t1" "$hz" \
    "${CLIENT_PID:-}" "${RELAY_PID:-}" <<'PY'
import sys
label, mbit, base, baselabel = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
c0, c1, r0, r1 = map(float, sys.argv[5:9])
t0, t1, hz = float(sys.argv[9]), float(sys.argv[10]), float(sys.argv[11])
wall = max(t1 - t0, 1e-3)
line = f"{label:<44} {mbit:8.2f} Mbit/s"
if base > 0:
    line += f"   ratio {mbit / base:5.3f} of {baselabel}"
cpu = []
def share(ticks):  # percent of one core, and per Gbit/s where the flow is fast enough for that to mean much
    pct = 100 * ticks / hz / wall
    return f"{pct:5.1f}%" + (f" ({pct / (mbit / 1000):4.1f}%/Gbit/s)" if mbit >= 500 else "")
if sys.argv[12]:
    cpu.append(f"client {share(c1 - c0)}")
if sys.argv[13]:
    cpu.append(f"relay {share(r1 - r0)}")
if cpu:
    line += "   cpu " + ", ".join(cpu)
print(line if mbit > 0 else f"{label:<44} FAILED (no iperf3 result)", flush=True)
PY
  [[ $LAST_MBIT != 0 ]] && losses_line "$out" "$WORK/lab-before.json" "$WORK/lab-after.json"
}

lab_up() {  # lab_up <links> <rates> <delays> [more flags of korvane-lab up]
  "$LAB" up --id "$ID" --links "$1" --rate "$2" --delay "$3" "${@:4}" >/dev/null || { echo "korvane-lab up failed" >&2; exit 1; }
}



mptcp_on() {  # endpoints for every client link; limits on both sides
  local links=$1 i
  for ns in "$CNS" "$RNS"; do
    ip netns exec "$ns" sysctl -q -w net.mptcp.enabled=1
    ip netns exec "$ns" ip mptcp limits set subflow 8 add_addr_accepted 8
  done
  in_client ip mptcp endpoint flush
  for i in $(seq 1 "$links"); do in_client ip mptcp endpoint add "10.201.$i.2" dev "eth$i" subflow; done
}
mptcp_off() { in_client ip mptcp endpoint flush 2>/dev/null; }

WG_PORT=51820
start_wireguard() {  # a wireguard-go tunnel 10.99.0.2 -> 10.99.0.1 over link 1
  local ck cp rk rp
  ck=$(wg genkey); cp=$(printf '%s' "$ck" | wg pubkey)
  rk=$(wg genkey); rp=$(printf '%s' "$rk" | wg pubkey)
  printf '%s\n' "$ck" >"$WORK/wg-client.key"; printf '%s\n' "$rk" >"$WORK/wg-relay.key"
  chmod 600 "$WORK"/wg-*.key
  ip netns exec "$CNS" env LOG_LEVEL=error WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f wgbc >/dev/null 2>&1 & WG_PIDS+=($!)
  ip netns exec "$RNS" env LOG_LEVEL=error WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f wgbr >/dev/null 2>&1 & WG_PIDS+=($!)
  for _ in $(seq 50); do
    in_client ip link show wgbc >/dev/null 2>&1 && in_relay ip link show wgbr >/dev/null 2>&1 && break
    sleep 0.1
  done
  in_relay wg set wgbr listen-port "$WG_PORT" private-key "$WORK/wg-relay.key" peer "$cp" allowed-ips 10.99.0.2/32
  in_client wg set wgbc private-key "$WORK/wg-client.key" peer "$rp" allowed-ips 10.99.0.1/32 endpoint "$RELAY_IP:$WG_PORT"
  in_relay ip address add 10.99.0.1/24 dev wgbr; in_relay ip link set wgbr mtu 1420 up
  in_client ip address add 10.99.0.2/24 dev wgbc; in_client ip link set wgbc mtu 1420 up
  for _ in $(seq 30); do in_client ping -c 1 -W 1 -q 10.99.0.1 >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "wireguard-go tunnel did not come up" >&2
  return 1
}
stop_wireguard() {
  in_client ip link del wgbc 2>/dev/null; in_relay ip link del wgbr 2>/dev/null
  for pid in "${WG_PIDS[@]}"; do stop_pid "$pid"; done
  WG_PIDS=()
}

echo "== korvane bond-mode lab benchmark: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${SECS} s per run"

# 1. Three shaped links.
SUM=$(( RATES[0] + RATES[1] + RATES[2] ))
lab_up 3 "$(IFS=,; echo "${RATES[*]}")" "$(IFS=,; echo "${DELAYS[*]}")"
echo "-- three links: ${RATES[*]} Mbit/s (sum $SUM), one-way delay ${DELAYS[*]} ms"

ratio_line() {  # ratio_line <label> <numerator> <denominator>
  python3 -c "import sys; n, d = map(float, sys.argv[2:]); print(f'{sys.argv[1]:<44} {n / d if d > 0 else 0:8.3f}')" "$@"
}

CCS=(cubic)
SYSTEM_CC=$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo cubic)
[[ $SYSTEM_CC != cubic ]] && CCS+=("$SYSTEM_CC")
if [[ -n ${BENCH_CC:-} ]]; then read -r -a CCS <<<"$BENCH_CC"; fi
PARTS=" ${BENCH_PARTS:-shaped loss failover latency connect single} "
part() { [[ $PARTS == *" $1 "* ]]; }

for cc in "${CCS[@]}"; do
  IPERF_EXTRA="-C $cc"
  "$LAB" set --id "$ID" "$LOSS_LINK" loss=0 >/dev/null
  echo "-- TCP congestion control: $cc"
  if part shaped; then
    mptcp_on 3
    iperf_run "MPTCP, one flow (mptcpize), $cc" "$RNS" "$RELAY_IP" "$SUM" "link sum" mptcpize run
    MPTCP=$LAST_MBIT
    mptcp_off
    if start_relay off && start_client off 3; then
      iperf_run "bonded, one TCP flow, FEC off, $cc" "$RNS" 10.77.0.1 "$SUM" "link sum"
      ratio_line "bonded / MPTCP, $cc" "$LAST_MBIT" "$MPTCP"
      IPERF_EXTRA="-C $cc -R"
      iperf_run "bonded download (relay to client), $cc" "$RNS" 10.77.0.1 "$SUM" "link sum"
      IPERF_EXTRA="-C $cc"
      stop_client
    fi
    stop_relay
  fi

  part loss || continue
  "$LAB" set --id "$ID" "$LOSS_LINK" loss=1 >/dev/null
  mptcp_on 3
  iperf_run "MPTCP, 1% loss on link $LOSS_LINK, $cc" "$RNS" "$RELAY_IP" "$SUM" "link sum" mptcpize run
  MPTCP_LOSS=$LAST_MBIT
  IPERF_EXTRA="-C $cc -R"
  iperf_run "MPTCP download, 1% loss on link $LOSS_LINK, $cc" "$RNS" "$RELAY_IP" "$SUM" "link sum" mptcpize run
  MPTCP_LOSS_DOWN=$LAST_MBIT
  IPERF_EXTRA="-C $cc"
  mptcp_off
  for fec in 10:1 off; do
    if start_relay "$fec" && start_client "$fec" 3; then
      iperf_run "bonded, FEC $fec, 1% loss on link $LOSS_LINK, $cc" "$RNS" 10.77.0.1 "$SUM" "link sum"
      ratio_line "bonded / MPTCP (1% loss, FEC $fec), $cc" "$LAST_MBIT" "$MPTCP_LOSS"
      IPERF_EXTRA="-C $cc -R"
      iperf_run "bonded download, FEC $fec, 1% loss, $cc" "$RNS" 10.77.0.1 "$SUM" "link sum"
      ratio_line "download / MPTCP (1% loss, FEC $fec), $cc" "$LAST_MBIT" "$MPTCP_LOSS_DOWN"
      IPERF_EXTRA="-C $cc"
      stop_client
    fi
    stop_relay
  done
done
IPERF_EXTRA=""

# failover_run <cc> [up|down]: one upload (or download) for 24 s through the
# tunnel; the fastest link (link 3) loses everything from 8 s to 16 s. Prints
# how long goodput stayed under half of what the two other links carry, and how
# soon after the link's return goodput rose above what those two could carry
# alone.
failover_run() {
  local cc=$1 dir=${2:-up} out=$WORK/failover.json t0 cut restore reverse=()
  [[ $dir == down ]] && reverse=(-R)
  ip netns exec "$RNS" iperf3 -s -1 -B 10.77.0.1 -p 5301 >/dev/null 2>&1 &
  local spid=$!
  sleep 0.5
  t0=$(date +%s.%N)
  # Writes of 16 KiB (-l): with iperf3's default size an upload's receiver
  # counted its 0.5 s intervals in steps of 21 Mbit/s (21, 42, 63, 84, 105 on
  # 100 Mbit/s of links), so a steady 44 Mbit/s read as intervals under 25.
  in_client iperf3 -c 10.77.0.1 -p 5301 -t 24 -i 0.5 -l 16K -J --get-server-output -C "$cc" --connect-timeout 3000 \
    "${reverse[@]}" >"$out" 2>/dev/null &
  local cpid=$!
  sleep 8
  cut=$(date +%s.%N)
  "$LAB" set --id "$ID" 3 loss=100 >/dev/null
  sleep 8
  restore=$(date +%s.%N)
  "$LAB" set --id "$ID" 3 loss=0 >/dev/null
  wait "$cpid"
  stop_pid "$spid"
  python3 - "$out" "$t0" "$cut" "$restore" "$(( RATES[0] + RATES[1] ))" "$cc" "$dir" <<'PY'
import json, sys
path, t0, cut, restore, remaining, cc, way = sys.argv[1], *map(float, sys.argv[2:6]), sys.argv[6], sys.argv[7]
cc = f"{cc}, {'download' if way == 'down' else 'upload'}"
try:
    d = json.load(open(path))
    # The receiver's intervals: what arrived, not what the sender wrote. On a
    # download the client is the receiver.
    if way != "down":
        d = d.get("server_output_json", d)
    iv = [(i["sum"]["start"], i["sum"]["end"], i["sum"]["bits_per_second"] / 1e6) for i in d["intervals"]]
except Exception:
    print(f"failover, {cc}: FAILED (no iperf3 result)")
    sys.exit(0)
cut, restore = cut - t0, restore - t0
during = [(s, e, m) for s, e, m in iv if s >= cut and e <= restore]
low = sum(e - s for s, e, m in during if m < remaining / 2)
back = next((e - restore for s, e, m in iv if s >= restore and m > remaining * 1.05), None)
series = " ".join(f"{m:.0f}" for _, _, m in iv)
print(f"failover (link 3 cut {cut:.1f}-{restore:.1f} s), {cc}: under half of the other links ({remaining / 2:.0f} Mbit/s) "
      f"for {low:.1f} s; above the other links' {remaining:.0f} Mbit/s "
      + (f"{back:.1f} s after the link's return" if back is not None else "never after the link's return"))
print(f"  goodput per 0.5 s, Mbit/s: {series}", flush=True)
PY
}

# The idle round trip of link 1 (the lowest delay), ms; empty when no answer.
idle_rtt() { in_client ping -c 5 -i 0.2 -q -I eth1 "$RELAY_IP" 2>/dev/null | awk -F/ '/^rtt/ {print $5}'; }

# latency_run <strategy>: the idle round trip of link 1 (the lowest delay) and
# pings through the tunnel while one upload fills the bond.
latency_run() {
  local strategy=$1 out=$WORK/ping.txt idle
  idle=$(idle_rtt)
  ip netns exec "$RNS" iperf3 -s -1 -B 10.77.0.1 -p 5301 >/dev/null 2>&1 &
  local spid=$!
  sleep 0.5
  in_client iperf3 -c 10.77.0.1 -p 5301 -t 12 -J --connect-timeout 3000 >"$WORK/load.json" 2>/dev/null &
  local cpid=$!
  sleep 3
  in_client ping -c 40 -i 0.2 10.77.0.1 >"$out" 2>/dev/null
  wait "$cpid"
  stop_pid "$spid"
  python3 - "$out" "${idle:-0}" "$strategy" "$WORK/load.json" <<'PY'
import json, re, statistics, sys
rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", open(sys.argv[1]).read())]
idle, strategy = float(sys.argv[2]), sys.argv[3]
try:
    load = json.load(open(sys.argv[4]))["end"]["sum_received"]["bits_per_second"] / 1e6
except Exception:
    load = 0.0
if not rtts:
    print(f"latency under load, {strategy}: FAILED (no ping answered)")
    sys.exit(0)
rtts.sort()
p95 = rtts[min(len(rtts) - 1, int(0.95 * len(rtts)))]
med = statistics.median(rtts)
print(f"latency under load, strategy {strategy:<8} ping median {med:6.1f} ms, p95 {p95:6.1f} ms, "
      f"{40 - len(rtts)} of 40 lost; idle link 1 {idle:.1f} ms (median - idle {med - idle:+.1f} ms); "
      f"the upload {load:.1f} Mbit/s", flush=True)
PY
}

# connect_run <strategy>: on an idle bond, 20 short HTTP exchanges one after the other
# (a new connection each, 10 KB answer) from a server in the relay's
# namespace: the median time to connect and to the last byte, beside the idle
# round trip of link 1. New connections pay the equaliser's hold while young.
connect_run() {
  local strategy=$1 idle dir=$WORK/www
  mkdir -p "$dir" && head -c 10240 /dev/urandom >"$dir/small"
  idle=$(idle_rtt)
  (cd "$dir" && exec ip netns exec "$RNS" python3 -m http.server 8080 --bind 10.77.0.1 >/dev/null 2>&1) &
  local spid=$!
  sleep 1
  for _ in $(seq 20); do
    in_client curl -s -o /dev/null -w '%{time_connect} %{time_total}\n' --max-time 5 http://10.77.0.1:8080/small
  done >"$WORK/connect.txt"
  stop_pid "$spid"
  python3 - "$WORK/connect.txt" "${idle:-0}" "$strategy" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 2 and float(l.split()[1]) > 0]
idle = float(sys.argv[2])
if not rows:
    print("short connections: FAILED (no answer)")
    sys.exit(0)
conn = statistics.median(r[0] for r in rows) * 1000
total = statistics.median(r[1] for r in rows) * 1000
print(f"short connections, strategy {sys.argv[3]:<8} (10 KB over HTTP, one at a time, {len(rows)} of 20 answered): connect {conn:.1f} ms, "
      f"last byte {total:.1f} ms; idle link 1 round trip {idle:.1f} ms", flush=True)
PY
}

if part connect; then
  "$LAB" set --id "$ID" "$LOSS_LINK" loss=0 >/dev/null
  for strategy in auto latency; do
    if start_relay off && start_client off 3 "$strategy"; then
      connect_run "$strategy"
      stop_client
    fi
    stop_relay
  done
fi

if part failover || part latency; then
  "$LAB" set --id "$ID" "$LOSS_LINK" loss=0 >/dev/null
  if part failover && start_relay off && start_client off 3; then
    for cc in "${CCS[@]}"; do failover_run "$cc" up; failover_run "$cc" down; done
    stop_client
  fi
  stop_relay
  if part latency; then
    for strategy in auto flow game latency; do
      if start_relay off && start_client off 3 "$strategy"; then
        latency_run "$strategy"
        stop_client
      fi
      stop_relay
    done
  fi
fi

# 2. One unshaped link: the tunnel's own cost.
if ! part single; then
  echo "== done"
  exit 0
fi
"$LAB" down --id "$ID" >/dev/null 2>&1
# Forwarded by the router's kernel: through the emulator, whose one thread
# moves a packet at a time, every tunnel here stopped at about 175,000 packets
# a second (1.9-2.0 Gbit/s), the emulator's figure, not the tunnel's.
lab_up 1 0 0 --direct
echo "-- one unshaped link, forwarded without the emulator (TCP congestion control: $SYSTEM_CC)"
iperf_run "plain iperf3" "$RNS" "$RELAY_IP" 0 ""
PLAIN=$LAST_MBIT
if start_relay off && start_client off 1; then
  iperf_run "bonded tunnel, one link, FEC off" "$RNS" 10.77.0.1 "$PLAIN" "plain"
  TUNNEL=$LAST_MBIT
  IPERF_EXTRA="-R" iperf_run "bonded tunnel download (relay to client)" "$RNS" 10.77.0.1 "$PLAIN" "plain"
  TUNNEL_DOWN=$LAST_MBIT
  stop_client
fi
stop_relay
if start_wireguard; then
  # The CPU figures of these runs are the two wireguard-go daemons'.
  CLIENT_PID=${WG_PIDS[0]} RELAY_PID=${WG_PIDS[1]}
  iperf_run "wireguard-go (cpu: the two daemons)" "$RNS" 10.99.0.1 "$PLAIN" "plain"
  WG=$LAST_MBIT
  IPERF_EXTRA="-R" iperf_run "wireguard-go download" "$RNS" 10.99.0.1 "$PLAIN" "plain"
  WG_DOWN=$LAST_MBIT
  CLIENT_PID="" RELAY_PID=""
  [[ -n ${TUNNEL:-} ]] && ratio_line "bonded tunnel / wireguard-go" "$TUNNEL" "$WG"
  [[ -n ${TUNNEL_DOWN:-} ]] && ratio_line "bonded tunnel / wireguard-go, download" "$TUNNEL_DOWN" "$WG_DOWN"
fi
stop_wireguard
echo "== done"
