#!/usr/bin/env bash
# Builds the Debian packages korvane and korvane-relay from an already built
# tree (no rebuild): `cmake --install --strip` of each component into a
# staging folder, the packaging files beside it, dpkg-deb to pack.
#
#   packaging/build_debs.sh [BUILD_DIR [OUT_DIR]]   # defaults: build/release, build/debs
#
# Prints the paths of the two .deb files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
out=${2:-$root/build/debs}
for program in korvane korvane-relay; do
    [ -x "$build/src/$program" ] || { echo "build_debs: $build/src/$program is not built" >&2; exit 1; }
done
for tool in dpkg-deb dpkg-shlibdeps fakeroot; do
    command -v "$tool" >/dev/null || { echo "build_debs: $tool is missing (apt-get install dpkg-dev fakeroot)" >&2; exit 1; }
done

version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build_debs: no version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer="KorVane Cloud developers <packages@korvane.cloud>"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The shared libraries a program needs, as a Depends list.
depends_of() {
    mkdir -p "$work/shlibs/debian"
    printf 'Source: korvane\n' > "$work/shlibs/debian/control"
    (cd "$work/shlibs" && dpkg-shlibdeps -O -e"$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# stage PACKAGE COMPONENT: the component's files under usr/, with their docs.
stage() {
    local pkg=$1 component=$2 dir=$work/$1
    cmake --install "$build" --component "$component" --prefix "$dir/usr" --strip >/dev/null
    install -d "$dir/DEBIAN" "$dir/usr/share/doc/$pkg"
    install -m 0644 "$root/packaging/debian/copyright" "$dir/usr/share/doc/$pkg/copyright"
    printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        "$pkg" "$version" "$version" "$maintainer" "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" |
        gzip -9n > "$dir/usr/share/doc/$pkg/changelog.gz"
    chmod 0644 "$dir/usr/share/doc/$pkg/changelog.gz"
}

# control PACKAGE DEPENDS SECTION SUMMARY DESCRIPTION [EXTRA_FIELDS]
control() {
    local pkg=$1 dir=$work/$1
    {
        printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n' "$pkg" "$version" "$arch" "$maintainer"
        printf 'Installed-Size: %s\nDepends: %s\n' "$(du -sk --exclude=DEBIAN "$dir" | cut -f1)" "$2"
        [ -n "${6:-}" ] && printf '%s\n' "$6"
        printf 'Section: %s\nPriority: optional\nHomepage: https://korvane.cloud/\n' "$3"
        printf 'Description: %s\n%s\n' "$4" "$5"
    } > "$dir/DEBIAN/control"
}

pack() {
    local pkg=$1 file=$out/${1}_${version}_${arch}.deb
    find "$work/$pkg" -type d -exec chmod 0755 {} +
    fakeroot dpkg-deb --root-owner-group -Zxz --build "$work/$pkg" "$file" >/dev/null
    echo "$file"
}

# The client: program, desktop entry, icons, polkit policy.
stage korvane desktop
client=$work/korvane
control korvane "$(depends_of "$client/usr/bin/korvane")" net \
    "multi-link internet bonding client" \
    " KorVane Cloud bonds several internet links of one computer (Ethernet, Wi-Fi,
 tethering, mobile broadband) into one faster and more robust connection,
 through a bonding relay (bond mode) or as a local proxy (proxy mode). It is
 driven by a local web dashboard shown in a window of its own." \
    "Recommends: pkexec | policykit-1"
pack korvane

# The relay: program, systemd unit, the key folder made by postinst.
stage korvane-relay relay
relay=$work/korvane-relay
install -D -m 0644 "$root/packaging/linux/korvane-relay.service" "$relay/lib/systemd/system/korvane-relay.service"
install -m 0644 "$root/README.md" "$relay/usr/share/doc/korvane-relay/README.md"
install -D -m 0644 "$root/packaging/debian/korvane-relay/lintian-overrides" \
    "$relay/usr/share/lintian/overrides/korvane-relay"
for script in postinst prerm postrm; do
    install -m 0755 "$root/packaging/debian/korvane-relay/$script" "$relay/DEBIAN/$script"
done
control korvane-relay "$(depends_of "$relay/usr/bin/korvane-relay")" net \
    "bonding relay for KorVane Cloud clients" \
    " korvane-relay is the UDP relay that KorVane Cloud clients bond their links
 to: it answers their handshakes made with a pre-shared key, keeps one session
 per client and echoes or forwards their traffic (through a TUN device).
 .
 The package installs a hardened systemd unit, not started on install; the
 key goes into /etc/korvane-relay/psk."
pack korvane-relay
