#!/bin/sh
# Runs one compile through ccache (the compiler launcher of the build):
#   ccache-launcher.sh <ccache> <compiler> <arguments...>
#
# A precompiled header gets a checksum file beside it (<header>.sum): with
# pch_external_checksum set, ccache hashes that instead of the header itself
# for every file that uses it. The headers are 25-170 MB; hashing one for each
# file cost up to a third of that file's compile time, cold or cached.
#
# GCC's headers (.gch) come out the same in every clone of the tree, so they
# are cached and their checksum is their content's. A clang header (.pch)
# records the absolute paths and times of the files it was built from: one
# taken from the cache of another clone would name files of that clone, and
# its content differs in every clone, so nothing built with it would ever be
# found in the cache again. It is therefore always built here, and its
# checksum is taken from what it was built from: the compile's arguments and
# the content of every file it read (from its dependency file), with this
# tree's folder taken out of both.
ccache=$1
shift
# ccache takes the folder out of every path in the arguments but the one clang
# gets as "-Xclang -include -Xclang <path>" (a precompiled header's source
# header); make that one relative to the build folder too.
count=$#
i=0
before=
last=
while [ "$i" -lt "$count" ]; do
  arg=$1
  shift
  if [ "$before" = "-include" ] && [ "$last" = "-Xclang" ]; then
    case $arg in
      "$PWD"/*) arg=${arg#"$PWD"/} ;;
    esac
  fi
  set -- "$@" "$arg"
  before=$last
  last=$arg
  i=$((i + 1))
done
out=
depfile=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  if [ "$prev" = "-MF" ]; then depfile=$arg; fi
  prev=$arg
done

case $out in
  *.gch)
    rm -f "$out.sum"
    "$ccache" "$@" || exit $?
    sum=$(sha256sum "$out") || exit 1
    ;;
  *.pch)
    rm -f "$out.sum"
    "$@" || exit $?
    [ -n "$depfile" ] && [ -f "$depfile" ] || {
      echo "ccache-launcher: no dependency file for $out" >&2
      exit 1
    }
    base=${CCACHE_BASEDIR:-$PWD}
    # The dependency file is "target: input input \" lines; one input a line.
    sum=$({
      printf '%s\n' "$@"
      sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr ' ' '\n' | sed '/^$/d' | sort -u |
        xargs sha256sum
    } | sed "s|$base||g" | sha256sum) || exit 1
    ;;
  *)
    exec "$ccache" "$@"
    ;;
esac
printf '%s\n' "${sum%% *}" >"$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum" || exit 1
