#!/usr/bin/env bash
# Renders icon.png (1024 x 1024) from icon.svg. Run after changing the SVG and
# commit both; the build embeds the files as they are in this folder.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert --width 1024 --height 1024 --keep-aspect-ratio --format png icon.svg --output icon.png.tmp
mv icon.png.tmp icon.png
echo "icon.png: $(stat -c %s icon.png) bytes"
