# Shared by the lab scripts (bond_bench.sh, bond_trace.sh): the lab's layout,
# the relay in tun mode and the client in bond mode, each in its namespace.
# Source it after setting ID (the lab's id), then call lab_setup.

# lab_setup <build-dir or empty> <name>: the programs, namespaces and a private
# work folder (WORK) with a fresh pre-shared key (PSK); exits unless the
# programs are built and we are root.
lab_setup() {
  BUILD=${1:-$(dirname "${BASH_SOURCE[0]}")/../../build/release}
  LAB=$BUILD/tools/lab/korvane-lab
  RELAY=$BUILD/src/korvane-relay
  CLIENT=$BUILD/src/korvane
  CNS=kvlab-$ID-client
  RNS=kvlab-$ID-relay
  RELAY_IP=10.200.0.2
  for tool in "$LAB" "$RELAY" "$CLIENT"; do
    [[ -x $tool ]] || { echo "missing $tool (build korvane, korvane-relay and korvane-lab first)" >&2; exit 2; }
  done
  [[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 2; }
  PSK="lab-$2-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  WORK=$(mktemp -d "/tmp/korvane-bond-$2.XXXXXX")
  chmod 700 "$WORK"
  CLIENT_PID=""
  RELAY_PID=""
}

stop_pid() {  # stop_pid <pid>: SIGTERM, then SIGKILL after 5 s
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# (Background starts call ip netns exec directly, so that $! is the program itself.)
in_client() { ip netns exec "$CNS" "$@"; }
in_relay() { ip netns exec "$RNS" "$@"; }

start_relay() {  # start_relay <fec>: the relay's FEC toward the client, matching the client's setting
  printf '%s\n' "$PSK" >"$WORK/psk"
  chmod 600 "$WORK/psk"
  ip netns exec "$RNS" "$RELAY" -listen "$RELAY_IP" -mode tun -fec "$1" -psk-file "$WORK/psk" -log "$WORK/relay.log" &
  RELAY_PID=$!
  for _ in $(seq 50); do in_relay ip link show dev korvane0 >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "relay did not start:" >&2; cat "$WORK/relay.log" >&2; return 1
}
stop_relay() { stop_pid "$RELAY_PID"; RELAY_PID=""; }

# start_client <fec> <links> [strategy]: writes the client's config.json into a
# temporary HOME and starts `korvane -auto`; waits until the tunnel answers.
start_client() {
  local fec=$1 links=$2 strategy=${3:-auto} home=$WORK/home paths="" i idx
  rm -rf "$home"; mkdir -p "$home/.config/KorVane"; chmod 700 "$home"
  for i in $(seq 1 "$links"); do
    idx=$(in_client cat "/sys/class/net/eth$i/ifindex")
    [[ -n $paths ]] && paths+=","
    paths+="{\"id\":$i,\"name\":\"eth$i\",\"kind\":\"lan\",\"local_ip\":\"10.201.$i.2\",\"gateway\":\"10.201.$i.1\",\"ifindex\":$idx,\"enabled\":true,\"priority\":0}"
  done
  cat >"$home/.config/KorVane/config.json" <<JSON
{"server":"$RELAY_IP","port":47823,"psk":"$PSK","slot":2,"fec":"$fec","mtu":1360,"strategy":"$strategy","mode":"bond",
 "proxy_direct":true,"proxy_port":0,"proxy_listen":7789,"system_proxy":false,"bond_fallback_proxy":false,
 "auto_connect":true,"auto_stop":true,"paths":[$paths],"app_rules":[]}
JSON
  chmod 600 "$home/.config/KorVane/config.json"
  ip netns exec "$CNS" env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    "$CLIENT" -auto -no-browser -no-elevate >"$WORK/client.out" 2>&1 &
  CLIENT_PID=$!
  for _ in $(seq 150); do
    if in_client ping -c 1 -W 1 -q 10.77.0.1 >/dev/null 2>&1; then return 0; fi
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    grep -rqs "auto-connect failed" "$WORK/client.out" "$home" && break
    sleep 0.2
  done
  echo "bond mode did not come up:" >&2
  tail -20 "$WORK/client.out" >&2
  find "$home" -name '*.log' -exec tail -20 {} \; >&2 2>/dev/null
  stop_client
  return 1
}
stop_client() { stop_pid "$CLIENT_PID"; CLIENT_PID=""; }
