#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: it runs apt-get
# only when something is missing, and then 'apt-get update' once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  iproute2 iperf3 procps psmisc wrk
  mptcpd mptcpize wireguard-go wireguard-tools iputils-ping
  chromium librsvg2-bin
  libglib2.0-bin gsettings-desktop-schemas curl microsocks openssl python3
  lintian fakeroot dpkg-dev systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm for the page tests: some machines carry a Node.js build that
# brings its own npm (and conflicts with Debian's npm package), so look for the
# commands rather than the packages.
if ! command -v node >/dev/null; then missing+=(nodejs); fi
if ! command -v npm >/dev/null; then missing+=(npm); fi

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
