#!/bin/sh
# Installs the Debian packages that building and testing need, only those
# that are missing. Runs apt-get through sudo when not root.
set -eu
PACKAGES="build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
 qt6-base-dev libgl-dev libmodbus-dev python3-pymodbus mbpoll
 xvfb xauth clang libclang-rt-14-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing$missing"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
