#!/usr/bin/env bash
# Lab trace of one bonded TCP flow: what each link carried, queued and dropped,
# and what the sending TCP believed, every TRACE_INTERVAL seconds. The bench
# (bond_bench.sh) says how fast a flow went; this says why. It is a tool for
# finding causes, not a benchmark: nothing here asserts anything.
#
# Usage (root): bench/lab/bond_trace.sh [build-dir] [seconds]
# Environment (defaults in brackets):
#   TRACE_RATES ["20 30 50"], TRACE_DELAYS ["5 15 30"]  the three links
#   TRACE_CC [cubic]            the flow's congestion control
#   TRACE_DIR [up]              up (client to relay) or down (iperf3 -R)
#   TRACE_FEC [off]             the client's and the relay's FEC setting
#   TRACE_LOSS_LINK [0]         a link (1-3) given 1% loss; 0 for none
#   TRACE_STRATEGY [auto]       the client's strategy
#   TRACE_INTERVAL [0.25]       seconds between samples
# Output: iperf3's lines per second; then one line per sample: the time, per
# link the Mbit/s delivered in the flow's direction, the queue in ms (backlog
# over the rate), the packets the queue dropped (d) and the loss setting
# dropped (l) since the last sample; then the sending socket's cwnd, RTT and
# (BBR) its bandwidth estimate and smallest RTT, from `ss -tin`. Last, per link,
# the totals over the run. The lab `bt` is removed at the end whatever happens.
set -uo pipefail

BUILD=${1:-$(dirname "$0")/../../build/release}
SECS=${2:-12}
LAB=$BUILD/tools/lab/korvane-lab
RELAY=$BUILD/src/korvane-relay
CLIENT=$BUILD/src/korvane
ID=bt
CNS=kvlab-$ID-client
RNS=kvlab-$ID-relay
RELAY_IP=10.200.0.2
TUNNEL_IP=10.77.0.1
RATES=(${TRACE_RATES:-20 30 50})
DELAYS=(${TRACE_DELAYS:-5 15 30})
CC=${TRACE_CC:-cubic}
DIR=${TRACE_DIR:-up}
FEC=${TRACE_FEC:-off}
LOSS_LINK=${TRACE_LOSS_LINK:-0}
STRATEGY=${TRACE_STRATEGY:-auto}
INTERVAL=${TRACE_INTERVAL:-0.25}
PSK="lab-trace-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
WORK=$(mktemp -d /tmp/korvane-bond-trace.XXXXXX)
chmod 700 "$WORK"
PIDS=()

for tool in "$LAB" "$RELAY" "$CLIENT"; do
  [[ -x $tool ]] || { echo "missing $tool (build korvane, korvane-relay and korvane-lab first)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 2; }
[[ $DIR == up || $DIR == down ]] || { echo "TRACE_DIR must be up or down" >&2; exit 2; }

cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  "$LAB" down --id "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$LAB" up --id "$ID" --links 3 --rate "$(IFS=,; echo "${RATES[*]}")" --delay "$(IFS=,; echo "${DELAYS[*]}")" \
  >/dev/null || { echo "korvane-lab up failed" >&2; exit 1; }
"$LAB" set --id "$ID" all loss=0 >/dev/null
if [[ $LOSS_LINK != 0 ]]; then "$LAB" set --id "$ID" "$LOSS_LINK" loss=1 >/dev/null; fi

printf '%s\n' "$PSK" >"$WORK/psk"
chmod 600 "$WORK/psk"
ip netns exec "$RNS" "$RELAY" -listen "$RELAY_IP" -mode tun -fec "$FEC" -psk-file "$WORK/psk" \
  -log "$WORK/relay.log" &
PIDS+=($!)
for _ in $(seq 50); do ip netns exec "$RNS" ip link show dev korvane0 >/dev/null 2>&1 && break; sleep 0.1; done

home=$WORK/home
mkdir -p "$home/.config/KorVane"
paths=""
for i in 1 2 3; do
  idx=$(ip netns exec "$CNS" cat "/sys/class/net/eth$i/ifindex")
  [[ -n $paths ]] && paths+=","
  paths+="{\"id\":$i,\"name\":\"eth$i\",\"kind\":\"lan\",\"local_ip\":\"10.201.$i.2\",\"gateway\":\"10.201.$i.1\",\"ifindex\":$idx,\"enabled\":true,\"priority\":0}"
done
cat >"$home/.config/KorVane/config.json" <<JSON
{"server":"$RELAY_IP","port":47823,"psk":"$PSK","slot":2,"fec":"$FEC","mtu":1360,"strategy":"$STRATEGY","mode":"bond",
 "proxy_direct":true,"proxy_port":0,"proxy_listen":7789,"system_proxy":false,"bond_fallback_proxy":false,
 "auto_connect":true,"auto_stop":true,"paths":[$paths],"app_rules":[]}
JSON
chmod 600 "$home/.config/KorVane/config.json"
ip netns exec "$CNS" env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  "$CLIENT" -auto -no-browser -no-elevate >"$WORK/client.out" 2>&1 &
PIDS+=($!)
up=0
for _ in $(seq 150); do
  if ip netns exec "$CNS" ping -c 1 -W 1 -q "$TUNNEL_IP" >/dev/null 2>&1; then up=1; break; fi
  sleep 0.2
done
if ((!up)); then
  echo "bond mode did not come up:" >&2
  tail -20 "$WORK/client.out" >&2
  exit 1
fi

ip netns exec "$RNS" iperf3 -s -1 -B "$TUNNEL_IP" -p 5302 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
echo "== bond trace: links ${RATES[*]} Mbit/s at ${DELAYS[*]} ms, $CC $DIR, FEC $FEC, loss link $LOSS_LINK, $STRATEGY, ${SECS} s"
reverse=()
sender_ns=$CNS
peer=$TUNNEL_IP
if [[ $DIR == down ]]; then reverse=(-R); sender_ns=$RNS; peer=10.77.0.2; fi
"$LAB" status --id "$ID" --json >"$WORK/before.json"
ip netns exec "$CNS" iperf3 -c "$TUNNEL_IP" -p 5302 -t "$SECS" -i 1 -C "$CC" "${reverse[@]}" --forceflush \
  >"$WORK/iperf.txt" 2>&1 &
iperf_pid=$!

python3 - "$LAB" "$ID" "$SECS" "$sender_ns" "$peer" "$DIR" "$INTERVAL" >"$WORK/samples.txt" <<'PY' &
import json, re, subprocess, sys, time
lab, lab_id, secs, sender_ns, peer, way, interval = sys.argv[1:8]
secs, interval = float(secs), float(interval)
def status():
    out = subprocess.run([lab, "status", "--id", lab_id, "--json"], capture_output=True, text=True).stdout
    return json.loads(out)["links"]
def tcp_state():
    # The flow's socket: of iperf3's two connections, the one with the larger
    # window (the other only carries its control messages).
    out = subprocess.run(["ip", "netns", "exec", sender_ns, "ss", "-tin", "dst", peer],
                         capture_output=True, text=True).stdout
    best, best_cwnd = "", -1
    for info in (line for line in out.splitlines() if line[:1].isspace()):
        cwnd = re.search(r"cwnd:(\d+)", info)
        if cwnd and int(cwnd.group(1)) > best_cwnd:
            best, best_cwnd = info, int(cwnd.group(1))
    keep = re.findall(r"(cwnd:\d+|rtt:[\d.]+/[\d.]+|retrans:\d+/\d+)", best)
    bbr = re.search(r"bbr:\(bw:(\S+?),mrtt:([\d.]+)", best)
    return " ".join(keep) + (f" bw {bbr.group(1)} minrtt {bbr.group(2)}" if bbr else "")
start = time.time()
prev, prev_at = status(), start
while time.time() - start < secs + 0.5:
    time.sleep(interval)
    now, at = status(), time.time()
    dt = max(at - prev_at, 1e-3)
    cells = []
    for a, b in zip(prev, now):
        x, y = b[way], a[way]
        mbit = (x["delivered_bytes"] - y["delivered_bytes"]) * 8 / dt / 1e6
        queue = x["backlog_bytes"] * 8 / (b["rate"] * 1e6) * 1000 if b["rate"] else 0
        cells.append(f"L{b['link']} {mbit:5.1f}M q{queue:5.1f} d{x['queue_drops'] - y['queue_drops']:4d}"
                     f" l{x['lost'] - y['lost']:3d}")
    print(f"{at - start:6.2f}  " + " | ".join(cells) + "  " + tcp_state(), flush=True)
    prev, prev_at = now, at
PY
sampler_pid=$!
wait "$iperf_pid"
wait "$sampler_pid"
"$LAB" status --id "$ID" --json >"$WORK/after.json"

grep -E 'sec|error' "$WORK/iperf.txt"
cat "$WORK/samples.txt"
python3 - "$WORK/before.json" "$WORK/after.json" "$DIR" <<'PY'
import json, sys
before = json.load(open(sys.argv[1]))["links"]
after = json.load(open(sys.argv[2]))["links"]
way = sys.argv[3]
for a, b in zip(before, after):
    moved = {k: b[way][k] - a[way][k] for k in ("delivered", "delivered_bytes", "queue_drops", "lost")}
    print(f"link {b['link']} {way}: {moved['delivered']} packets, {moved['delivered_bytes']} bytes delivered, "
          f"{moved['queue_drops']} overflowed, {moved['lost']} lost")
PY
