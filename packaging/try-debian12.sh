#!/bin/sh
# By hand, as root, with network: installs the monitor's packages (tavrel
# and libkestrix1 from DEBDIR) with apt into a fresh minimal Debian 12 root,
# runs it there and says whether any Qt or X library came along. Not part
# of CI (it needs root, the network and about 100 MB of downloads).
#   packaging/try-debian12.sh DEBDIR DIR [--no-install-recommends]
set -eu
debs=$(realpath "$1")
dir="$2"
shift 2
[ ! -e "$dir" ] || { echo "$dir exists; give a new folder" >&2; exit 2; }
# debootstrap (Debian's) makes the root; this check is its only user.
command -v debootstrap >/dev/null 2>&1 ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
debootstrap --variant=minbase bookworm "$dir" http://deb.debian.org/debian >"$dir.debootstrap.log"
mount --bind /proc "$dir/proc"
mount --bind /dev "$dir/dev"
trap 'umount "$dir/dev"; umount "$dir/proc"' EXIT
cp "$debs"/tavrel_*.deb "$debs"/libkestrix1_*.deb "$dir/tmp/"
chroot "$dir" apt-get clean
before=$(du -sxk "$dir" | cut -f1)
# shellcheck disable=SC2046  # one word per file
chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" \
    $(cd "$dir" && ls ./tmp/tavrel_*.deb ./tmp/libkestrix1_*.deb | sed 's/^\.//') |
    grep -E 'newly installed|Need to get|After this operation'
chroot "$dir" apt-get clean
echo "root grew by $(( ($(du -sxk "$dir" | cut -f1) - before) / 1024 )) MB"
chroot "$dir" tavrel --version
chroot "$dir" tavrel --headless --help >/dev/null && echo "tavrel --headless --help: exit 0"
qt=$(chroot "$dir" dpkg-query -W -f '${Package}\n' | grep -Ei '^(libqt|qt6|libx11|libxcb|libgl)' || true)
if [ -n "$qt" ]; then echo "pulled: $qt"; exit 1; fi
echo "no Qt, X or GL package installed"
