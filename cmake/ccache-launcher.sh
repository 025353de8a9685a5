#!/bin/sh
# Runs one compile through ccache (the compiler launcher of the build):
#   ccache-launcher.sh <ccache> <compiler> <arguments...>
#
# A precompiled header gets a checksum file beside it (<header>.sum): with
# pch_external_checksum set, ccache hashes that instead of the header itself
# for every file that uses it. The headers are 25-170 MB; hashing one for each
# file cost up to a third of that file's compile time, cold or cached.
ccache=$1
shift
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
case $out in
  *.gch | *.pch) rm -f "$out.sum" ;;
esac
"$ccache" "$@" || exit $?
case $out in
  *.gch | *.pch)
    sum=$(sha256sum "$out") || exit 1
    printf '%s\n' "${sum%% *}" >"$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum" || exit 1
    ;;
esac
