#!/usr/bin/env bash
# Lab trace of one bonded TCP flow: what each link carried, queued and dropped,
# and what the sending TCP believed, every TRACE_INTERVAL seconds. The bench
# (bond_bench.sh) says how fast a flow went; this says why. It is a tool for
# finding causes, not a benchmark: nothing here asserts anything.
#
# Usage (root): bench/lab/bond_trace.sh [build-dir] [seconds]
# Environment (defaults in brackets):
#   TRACE_RATES ["20 30 50"], TRACE_DELAYS ["5 15 30"]  the links, one word each
#                               (as many links as rates; the same count of delays)
#   TRACE_CC [cubic]            the flow's congestion control
#   TRACE_DIR [up]              up (client to relay) or down (iperf3 -R)
#   TRACE_FEC [off]             the client's and the relay's FEC setting
#   TRACE_LOSS_LINK [0]         a link (1-N) given 1% loss; 0 for none
#   TRACE_JITTER [none]         per link, ms of jitter either way (one word each;
#                               the link keeps its order, as a real one does)
#   TRACE_STRATEGY [auto]       the client's strategy
#   TRACE_INTERVAL [0.25]       seconds between samples
# Output: iperf3's lines per second; then one line per sample: the time, per
# link the Mbit/s delivered in the flow's direction, the queue in ms (backlog
# over the rate), the packets the queue dropped (d) and the loss setting
# dropped (l) since the last sample; then the sending socket's cwnd, RTT and
# (BBR) its bandwidth estimate, smallest RTT and pacing gain, from `ss -tin`. Last, per link,
# the totals over the run, and each end's own summary of its session. The lab
# `bt` is removed at the end whatever happens.
set -uo pipefail

SECS=${2:-12}
DIR=${TRACE_DIR:-up}
[[ $DIR == up || $DIR == down ]] || { echo "TRACE_DIR must be up or down" >&2; exit 2; }
read -r -a RATES <<<"${TRACE_RATES:-20 30 50}"
read -r -a DELAYS <<<"${TRACE_DELAYS:-5 15 30}"
LINKS=${#RATES[@]}
LOSS_LINK=${TRACE_LOSS_LINK:-0}
read -r -a JITTERS <<<"${TRACE_JITTER:-}"
if ((LINKS < 1 || ${#DELAYS[@]} != LINKS)); then
  echo "TRACE_RATES and TRACE_DELAYS must name the same links (${#RATES[@]} rates, ${#DELAYS[@]} delays)" >&2
  exit 2
fi
if ((${#JITTERS[@]} != 0 && ${#JITTERS[@]} != LINKS)); then
  echo "TRACE_JITTER must name every link or none (${#JITTERS[@]} values, $LINKS links)" >&2
  exit 2
fi
if ! [[ $LOSS_LINK =~ ^(0|[1-9][0-9]*)$ ]] || ((LOSS_LINK > LINKS)); then
  echo "TRACE_LOSS_LINK must be 0 or a link from 1 to $LINKS" >&2
  exit 2
fi
ID=bt
# shellcheck source=lab_common.sh
source "$(dirname "$0")/lab_common.sh"
lab_setup "${1:-}" trace
TUNNEL_IP=10.77.0.1
CC=${TRACE_CC:-cubic}
FEC=${TRACE_FEC:-off}
STRATEGY=${TRACE_STRATEGY:-auto}
INTERVAL=${TRACE_INTERVAL:-0.25}
SERVER_PID=""

cleanup() {
  stop_pid "$SERVER_PID"
  stop_client
  stop_relay
  "$LAB" down --id "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$LAB" up --id "$ID" --links "$LINKS" --rate "$(IFS=,; echo "${RATES[*]}")" --delay "$(IFS=,; echo "${DELAYS[*]}")" \
  >/dev/null || { echo "korvane-lab up failed" >&2; exit 1; }
"$LAB" set --id "$ID" all loss=0 >/dev/null
if [[ $LOSS_LINK != 0 ]]; then "$LAB" set --id "$ID" "$LOSS_LINK" loss=1 >/dev/null; fi
for i in "${!JITTERS[@]}"; do "$LAB" set --id "$ID" "$((i + 1))" "jitter=${JITTERS[i]}" >/dev/null; done
start_relay "$FEC" || exit 1
start_client "$FEC" "$LINKS" "$STRATEGY" || exit 1

ip netns exec "$RNS" iperf3 -s -1 -B "$TUNNEL_IP" -p 5302 >/dev/null 2>&1 &
SERVER_PID=$!
sleep 0.5
echo "== bond trace: links ${RATES[*]} Mbit/s at ${DELAYS[*]} ms${JITTERS:+ (jitter ${JITTERS[*]} ms)}, $CC $DIR, FEC $FEC, loss link $LOSS_LINK, $STRATEGY, ${SECS} s"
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
    bbr = re.search(r"bbr:\(bw:(\S+?),mrtt:([\d.]+)(?:,pacing_gain:([\d.]+))?", best)
    if not bbr:
        return " ".join(keep)
    # The pacing gain names BBR's phase: 2.89 start, 0.35 drain, 1.25 / 0.75 /
    # 1 probing for bandwidth, 1 with a small window probing its round trip.
    gain = f" gain {float(bbr.group(3)):.2f}" if bbr.group(3) else ""
    return " ".join(keep) + f" bw {bbr.group(1)} minrtt {bbr.group(2)}{gain}"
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

# What each end counted over its session (datagrams, rebuilds, holes given up,
# numbers asked for again and resent): the client logs it as it stops, the
# relay as it stops.
stop_client
stop_relay
grep -hs 'session closed' "$WORK/home/.config/KorVane/korvane.log" | sed 's/^[0-9/: -]*/client: /'
grep -hs 'session closed' "$WORK/relay.log" | sed 's/^[0-9/: -]*/relay: /'
