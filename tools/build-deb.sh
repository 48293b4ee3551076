#!/bin/sh
# Builds the four Debian packages from a clean copy of this tree (one build
# in a scratch folder, hardened by dpkg-buildflags) and puts them in OUTDIR.
#   tools/build-deb.sh OUTDIR
set -eu
out=$(realpath -m "${1:?usage: tools/build-deb.sh OUTDIR}")
source=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src" "$out"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . |
    tar -C "$scratch/src" -xf -
(cd "$scratch/src" && dpkg-buildpackage -b -us -uc -j"${JOBS:-4}")
cp "$scratch"/*.deb "$out/"
ls "$out"/*.deb
