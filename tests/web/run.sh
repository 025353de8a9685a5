#!/usr/bin/env bash
# Runs the dashboard page tests: headless Chromium, driven by playwright-core,
# against the built client (build/release unless KORVANE_BUILD_DIR says
# otherwise). Needs the Debian packages chromium, nodejs and npm (installed by
# scripts/setup.sh); playwright-core is installed here from the npm registry at
# the version pinned in package.json and package-lock.json. Screenshots of the
# main states go to $KORVANE_WEB_ARTIFACTS (default <build>/web-artifacts).
#
# As root the tests run inside a network namespace of their own with only
# loopback and one veth adapter up: the bond-mode test there may add routes and a tunnel device
# without touching the machine's network, and the browser reaches nothing but
# the client. Exits non-zero when a test fails or cannot run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export KORVANE_BUILD_DIR=${KORVANE_BUILD_DIR:-$root/build/release}
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}

for program in korvane korvane-relay; do
  if [[ ! -x $KORVANE_BUILD_DIR/src/$program ]]; then
    echo "web tests: $KORVANE_BUILD_DIR/src/$program is missing; build the release preset first" >&2
    exit 1
  fi
done
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "web tests: $tool is missing (Debian package nodejs / npm)" >&2; exit 1; }
done
[[ -x $CHROMIUM ]] || { echo "web tests: Chromium is missing at $CHROMIUM (Debian package chromium)" >&2; exit 1; }

cd "$here"
pinned=$(node -p 'require("./package.json").dependencies["playwright-core"]')
installed=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch { "" }')
if [[ $installed != "$pinned" ]]; then
  echo "web tests: installing playwright-core $pinned"
  npm ci --no-audit --no-fund --loglevel=error
fi

tests=(client.test.mjs stubbed.test.mjs)
run=(node --test --test-concurrency=1 --test-timeout=240000 "${tests[@]}")
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  # One adapter (a veth pair), so "Scan adapters" finds something to add.
  exec unshare --net -- env KORVANE_WEB_NETNS=1 bash -c '
    ip link set lo up &&
    ip link add webnet0 type veth peer name webnet1 && ip addr add 10.213.0.2/24 dev webnet0 &&
    ip link set webnet1 up && ip link set webnet0 up &&
    exec "$@"' web-tests "${run[@]}"
fi
echo "web tests: not root - running without a private network; the bond-mode test is skipped"
exec "${run[@]}"
