#!/bin/sh
# By hand, as root, with network: installs the package with apt into a
# fresh minimal Debian 12 root and runs it there. Not part of CI (it needs
# root, the network and about 100 MB of downloads).
#   packaging/try-debian12.sh DEB DIR [--no-install-recommends]
set -eu
deb=$(realpath "$1")
dir="$2"
shift 2
[ ! -e "$dir" ] || { echo "$dir exists; give a new folder" >&2; exit 2; }
debootstrap --variant=minbase bookworm "$dir" http://deb.debian.org/debian >"$dir.debootstrap.log"
mount --bind /proc "$dir/proc"
mount --bind /dev "$dir/dev"
trap 'umount "$dir/dev"; umount "$dir/proc"' EXIT
cp "$deb" "$dir/tmp/"
chroot "$dir" apt-get clean
before=$(du -sxk "$dir" | cut -f1)
chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" "/tmp/$(basename "$deb")" |
    grep -E 'newly installed|Need to get|After this operation'
chroot "$dir" apt-get clean
echo "root grew by $(( ($(du -sxk "$dir" | cut -f1) - before) / 1024 )) MB"
chroot "$dir" tavrel --version
chroot "$dir" tavrel --headless --help >/dev/null && echo "tavrel --headless --help: exit 0"
