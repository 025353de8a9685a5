#!/usr/bin/env bash
# Builds both Debian packages from build/release, checks them with lintian
# and systemd-analyze, installs them on this machine with dpkg, runs the
# installed relay, then removes and purges them and checks what is left.
# Needs root, dpkg-dev, fakeroot, lintian and systemd. Whatever happens, the
# packages are purged again and no service is left running.
#
#   packaging/test_debs.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
packages=(korvane korvane-relay)

if [ "$(id -u)" != 0 ]; then
    echo "SKIP test_debs: installing packages needs root"
    exit 0
fi
for tool in lintian systemd-analyze dpkg-deb fakeroot; do
    command -v "$tool" >/dev/null || { echo "test_debs: $tool is missing" >&2; exit 1; }
done
for pkg in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
        echo "test_debs: $pkg is already installed here; refusing to replace it" >&2
        exit 1
    fi
done

work=$(mktemp -d)
installed=0
cleanup() {
    local rc=$?
    if [ "$installed" = 1 ]; then
        if [ -d /run/systemd/system ]; then systemctl stop korvane-relay.service >/dev/null 2>&1 || true; fi
        dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    [ "$rc" = 0 ] && echo "test_debs: PASS" || echo "test_debs: FAIL" >&2
    exit "$rc"
}
trap cleanup EXIT

fail() { echo "test_debs: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "build the packages"
mapfile -t debs < <("$root/packaging/build_debs.sh" "$build" "$work/debs")
[ "${#debs[@]}" = 2 ] || fail "expected two packages, got: ${debs[*]}"
for deb in "${debs[@]}"; do dpkg-deb --info "$deb" >/dev/null || fail "$deb is not a package"; done

step "lintian"
# Errors fail the test; warnings are shown. Overrides, if any, live in the
# packages themselves (usr/share/lintian/overrides) with their reasons.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" | tee "$work/lintian.txt"

step "install"
installed=1
dpkg -i "${debs[@]}" || fail "dpkg -i failed"

step "systemd-analyze verify"
unit=/lib/systemd/system/korvane-relay.service
[ -f "$unit" ] || fail "$unit is not installed"
systemd-analyze verify "$unit" 2>&1 | tee "$work/verify.txt"
# verify reports problems on standard error and may still exit 0 for some.
if grep -v -e '^$' "$work/verify.txt" | grep -q .; then fail "systemd-analyze verify reported problems"; fi

step "the installed programs"
/usr/bin/korvane-relay -version | tee "$work/version.txt"
grep -q "^korvane-relay $(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt") " "$work/version.txt" ||
    fail "korvane-relay -version printed an unexpected line"
/usr/bin/korvane -version >/dev/null || fail "korvane -version failed"
for f in /usr/share/applications/korvane-cloud.desktop /usr/share/icons/hicolor/scalable/apps/korvane-cloud.svg \
         /usr/share/polkit-1/actions/org.korvane.cloud.policy; do
    [ -f "$f" ] || fail "$f is not installed"
done

step "the key file: 0600, root, empty; the relay refuses it"
key=/etc/korvane-relay/psk
[ "$(stat -c '%a %U %s' "$key")" = "600 root 0" ] || fail "$key: $(stat -c '%a %U %s' "$key")"
set +e
/usr/bin/korvane-relay -listen 127.0.0.1 -port 0 -psk-file "$key" > "$work/empty.txt" 2>&1
rc=$?
set -e
[ "$rc" = 2 ] && grep -q "the PSK is empty" "$work/empty.txt" || fail "an empty key was not refused: $rc $(cat "$work/empty.txt")"

step "not started, not enabled"
if [ -d /run/systemd/system ]; then
    ! systemctl is-active --quiet korvane-relay.service || fail "the service was started on install"
    ! systemctl is-enabled --quiet korvane-relay.service || fail "the service was enabled on install"
fi
! pgrep -x korvane-relay >/dev/null || fail "a korvane-relay is running after install"

step "remove: only the key file stays, even when the operator enabled the service"
printf 'operator key\n' > "$key"
systemctl enable korvane-relay.service >/dev/null 2>&1 || fail "the service cannot be enabled"
dpkg -L "${packages[@]}" | sort -u > "$work/files.txt"
dpkg --remove "${packages[@]}"
left=()
while read -r path; do
    [ -e "$path" ] && [ ! -d "$path" ] && left+=("$path")
done < "$work/files.txt"
[ "${#left[@]}" = 0 ] || fail "files left after remove: ${left[*]}"
[ "$(cat "$key")" = "operator key" ] || fail "the operator's key file did not survive removal"
[ "$(find /etc/korvane-relay -mindepth 1)" = "$key" ] || fail "more than the key in /etc/korvane-relay"
leftover=$(find /etc/systemd /lib/systemd /usr/lib/systemd /var/lib/systemd -name 'korvane-relay*' 2>/dev/null)
[ -z "$leftover" ] || fail "systemd files left after remove: $leftover"

step "purge: the key goes too"
dpkg --purge "${packages[@]}"
installed=0
[ ! -e /etc/korvane-relay ] || fail "/etc/korvane-relay is still there after purge"
for pkg in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then fail "$pkg is still known to dpkg"; fi
done
