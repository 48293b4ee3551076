#!/bin/sh
# Builds the Debian packages from the build tree (debian/rules with
# TAVREL_PREBUILT) and checks them from the outside: lintian, their files,
# the library's name and exports, dependencies without Qt for the monitor,
# hardening, the extracted program and library in use, and the unit.
#   check_package.sh BUILD_DIR SOURCE_DIR VERSION
set -eu
build="$1"
source="$2"
version="$3"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# The source without its build trees, packed from the tree under test.
mkdir "$scratch/src"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . |
    tar -C "$scratch/src" -xf -
(cd "$scratch/src" && TAVREL_PREBUILT="$build" DEB_BUILD_OPTIONS=noautodbgsym \
    dpkg-buildpackage -b -us -uc -d \
    >"$scratch/build.log" 2>&1) || {
    cat "$scratch/build.log"
    exit 1
}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for package in libkestrix1 libkestrix-dev tavrel tavrel-desktop; do
    [ -f "$scratch/${package}_${version}_$arch.deb" ] || { echo "no $package"; ls "$scratch"; exit 1; }
done
deb="$scratch/tavrel_${version}_$arch.deb"
libdir="usr/lib/$multiarch"

# lintian: no error, no warning.
if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$scratch/tavrel_${version}_$arch.changes" 2>/dev/null |
        grep -E '^[EW]: ' >"$scratch/lintian" || true
    [ ! -s "$scratch/lintian" ] || { cat "$scratch/lintian"; fail "lintian"; }
fi

# The files of each package, each a regular file (f), link (l) or directory (d).
for package in libkestrix1 libkestrix-dev tavrel tavrel-desktop; do
    dpkg-deb -c "$scratch/${package}_${version}_$arch.deb" |
        awk -v p="$package" '{ sub(/^\.\//, "", $6); k = substr($1, 1, 1); print p " " (k == "-" ? "f" : k) " " $6 }'
done >"$scratch/list"
while read -r package kind path; do
    grep -qxF "$package $kind $path" "$scratch/list" || fail "$package lacks $path ($kind)"
done <<EOF2
libkestrix1 f $libdir/libkestrix.so.1.1
libkestrix1 l $libdir/libkestrix.so.1
libkestrix1 f usr/share/doc/libkestrix1/copyright
libkestrix-dev l $libdir/libkestrix.so
libkestrix-dev f usr/include/kestrix.h
libkestrix-dev f $libdir/pkgconfig/kestrix.pc
libkestrix-dev f usr/share/man/man3/kestrix.3.gz
tavrel f usr/bin/tavrel
tavrel f usr/share/man/man1/tavrel.1.gz
tavrel f lib/systemd/system/tavrel@.service
tavrel f usr/share/doc/tavrel/examples/60-tavrel-com.rules
tavrel f usr/share/doc/tavrel/examples/line.env
tavrel f usr/share/doc/tavrel/copyright
tavrel f usr/share/doc/tavrel/changelog.gz
tavrel d etc/tavrel/
tavrel-desktop f usr/bin/tavrel-desktop
tavrel-desktop f usr/share/man/man1/tavrel-desktop.1.gz
tavrel-desktop f usr/share/applications/tavrel.desktop
tavrel-desktop f usr/share/icons/hicolor/128x128/apps/tavrel.png
EOF2

# A headless gateway installs no Qt and no X: not in tavrel's dependencies,
# nor in theirs (as this system's packages have them).
closure=$(for d in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//'); do
    echo "$d"
    [ "$d" = libkestrix1 ] || apt-cache depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "$d" 2>/dev/null | grep -v '^ ' || true
done | sort -u)
qt=$(echo "$closure" | grep -Ei '^(libqt|qt6|libx11|libxcb|libgl)' || true)
[ -z "$qt" ] || fail "tavrel pulls $(echo "$qt" | tr '\n' ' ')"

root="$scratch/root"
for package in libkestrix1 libkestrix-dev tavrel tavrel-desktop; do
    dpkg-deb -x "$scratch/${package}_${version}_$arch.deb" "$root"
done
# Hardening, and no RUNPATH in what the packages install.
for elf in "$root/usr/bin/tavrel" "$root/usr/bin/tavrel-desktop" "$root/$libdir/libkestrix.so.1.1"; do
    dynamic=$(readelf -d "$elf")
    if echo "$dynamic" | grep -qE '\((RUNPATH|RPATH)\)'; then fail "$elf has a RUNPATH"; fi
    echo "$dynamic" | grep -q 'BIND_NOW\|FLAGS.*NOW' || fail "$elf is not bound now"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$elf has no RELRO"
done
readelf -hW "$root/usr/bin/tavrel" | grep -q 'DYN' || fail "tavrel is not PIE"
readelf -sW "$root/usr/bin/tavrel" | grep -q '__[a-z]*_chk' || fail "tavrel has no fortified calls"
for elf in "$root/usr/bin/tavrel" "$root/$libdir/libkestrix.so.1.1"; do
    if readelf -d "$elf" | grep -qi 'libQt\|libX11'; then fail "$elf links Qt or X"; fi
done
lib="$root/$libdir/libkestrix.so.1.1"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrix.so.1 ] || fail "SONAME is '$soname', not libkestrix.so.1"
[ "$(readlink "$root/$libdir/libkestrix.so.1")" = libkestrix.so.1.1 ] ||
    fail "libkestrix.so.1 does not point at libkestrix.so.1.1"
"$source/tests/exports/check_exports.sh" "$lib" >/dev/null || fail "the library's exports changed"

# Control: maintainer scripts that parse, ldconfig for the library, shlibs
# for programs built against it.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no executable $script"
    sh -n "$scratch/control/$script" || fail "$script does not parse"
done
dpkg-deb -e "$scratch/libkestrix1_${version}_$arch.deb" "$scratch/libcontrol"
grep -qx 'activate-noawait ldconfig' "$scratch/libcontrol/triggers" || fail "no ldconfig trigger"
grep -q "^libkestrix 1 libkestrix1 (>= $version)" "$scratch/libcontrol/shlibs" ||
    fail "shlibs: $(cat "$scratch/libcontrol/shlibs")"

# The extracted program runs, with the extracted library.
out=$(LD_LIBRARY_PATH="$root/$libdir" "$root/usr/bin/tavrel" --version) || fail "tavrel --version failed"
expected="$("$build/app/tavrel" --version | sed 's/^package tavrel-desktop /package tavrel /')"
[ "$out" = "$expected" ] || fail "tavrel --version said '$out'"
LD_LIBRARY_PATH="$root/$libdir" ldd "$root/usr/bin/tavrel" | grep -qF "libkestrix.so.1 => $root/" ||
    fail "the extracted program does not load the extracted library"
run_extracted() { LD_LIBRARY_PATH="$root/$libdir" "$@"; }
run_extracted "$root/usr/bin/tavrel" --help >/dev/null || fail "tavrel --help failed"

# Each TAVREL_OPTIONS line of the example options file, commented or not, is
# a command line the program takes (--help after it: parsed, not run), split
# at whitespace as systemd splits $TAVREL_OPTIONS.
example="$root/usr/share/doc/tavrel/examples/line.env"
[ "$(grep -c '^TAVREL_OPTIONS=' "$example")" -eq 1 ] || fail "line.env: not one active TAVREL_OPTIONS"
grep '^#\{0,1\}TAVREL_OPTIONS=' "$example" | sed 's/^#//; s/^TAVREL_OPTIONS="\(.*\)"$/\1/' >"$scratch/options"
[ -s "$scratch/options" ] || fail "line.env has no TAVREL_OPTIONS"
while read -r options; do
    # shellcheck disable=SC2086  # split as systemd splits it
    run_extracted "$root/usr/bin/tavrel" $options --help >/dev/null 2>"$scratch/options.err" ||
        fail "line.env: tavrel refuses '$options': $(cat "$scratch/options.err")"
done <"$scratch/options"

# An outside C program from kestrix.pc alone.
flags=$(PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config --cflags --libs kestrix) ||
    fail "pkg-config does not find kestrix.pc"
# shellcheck disable=SC2086  # $flags holds separate words
cc -std=c11 -Wall -Werror "$source/tests/package/outside.c" $flags -o "$scratch/outside" ||
    fail "the outside program does not build from kestrix.pc ($flags)"
LD_LIBRARY_PATH="$root/$libdir" "$scratch/outside" | grep -q '^revision ' || fail "the outside program failed"

# The unit, against this system's units and the packaged program and man
# page; a warning counts as a failure.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
if ! MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" tavrel@line1.service \
    >"$scratch/verify" 2>&1 || [ -s "$scratch/verify" ]; then
    cat "$scratch/verify"
    fail "systemd-analyze verify"
fi

[ "$failures" -eq 0 ] || exit 1
echo "packages $(cd "$scratch" && ls ./*.deb | tr '\n' ' ')checked"
