#!/bin/sh
# Builds the Debian package from the build tree and checks it from the
# outside: its files, the library's name and exports, its dependencies, the
# extracted program and library in use, and the service unit.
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

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log"
    exit 1
}
deb="$scratch/out/tavrel_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb"; ls "$scratch/out"; exit 1; }

# The files, each a regular file (f), link (l) or directory (d).
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "", $6); k = substr($1, 1, 1); print (k == "-" ? "f" : k) " " $6 }' \
    >"$scratch/list"
while read -r kind path; do
    grep -qxF "$kind $path" "$scratch/list" || fail "package lacks $path ($kind)"
done <<EOF2
f usr/bin/tavrel
f usr/lib/libkestrix.so.1.1
l usr/lib/libkestrix.so.1
l usr/lib/libkestrix.so
f usr/include/kestrix.h
f usr/lib/pkgconfig/kestrix.pc
f usr/share/applications/tavrel.desktop
f usr/share/icons/hicolor/128x128/apps/tavrel.png
f usr/share/man/man1/tavrel.1.gz
f lib/systemd/system/tavrel@.service
f usr/share/doc/tavrel/examples/60-tavrel-com.rules
d etc/tavrel/
EOF2

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
lib="$root/usr/lib/libkestrix.so.1.1"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrix.so.1 ] || fail "SONAME is '$soname', not libkestrix.so.1"
[ "$(readlink "$root/usr/lib/libkestrix.so.1")" = libkestrix.so.1.1 ] ||
    fail "libkestrix.so.1 does not point at libkestrix.so.1.1"
"$source/tests/exports/check_exports.sh" "$lib" >/dev/null || fail "the library's exports changed"

# Control: maintainer scripts that parse, ldconfig on install, shlibs for
# programs built against the library.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no executable $script"
    sh -n "$scratch/control/$script" || fail "$script does not parse"
done
grep -qx 'activate-noawait ldconfig' "$scratch/control/triggers" || fail "no ldconfig trigger"
grep -q "^libkestrix 1 tavrel (>= $version)" "$scratch/control/shlibs" || fail "shlibs: $(cat "$scratch/control/shlibs")"

# Every shared library the program and the library need comes from a
# package named in Depends (or from this one).
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for elf in "$root/usr/bin/tavrel" "$lib"; do
    for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$root/usr/lib/$needed" ] && continue
        owner=$(dpkg -S "*/$needed" 2>/dev/null | sed -n '1s/:.*//p')
        [ -n "$owner" ] || { fail "no package has $needed"; continue; }
        echo "$depends" | grep -qx "$owner" || fail "$needed ($owner) is not in Depends: $depends"
    done
done

# The extracted program runs, with the extracted library.
out=$(env -u LD_LIBRARY_PATH "$root/usr/bin/tavrel" --version) || fail "tavrel --version failed"
[ "$out" = "$("$build/app/tavrel" --version)" ] || fail "tavrel --version said '$out'"
env -u LD_LIBRARY_PATH ldd "$root/usr/bin/tavrel" | grep -qF "libkestrix.so.1 => $root/" ||
    fail "the extracted program does not load the extracted library"
env -u LD_LIBRARY_PATH "$root/usr/bin/tavrel" --headless --help >/dev/null || fail "--headless --help failed"

# An outside C program from kestrix.pc alone.
flags=$(PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" pkg-config --cflags --libs kestrix) ||
    fail "pkg-config does not find kestrix.pc"
# shellcheck disable=SC2086  # $flags holds separate words
cc -std=c11 -Wall -Werror "$source/tests/package/outside.c" $flags -o "$scratch/outside" ||
    fail "the outside program does not build from kestrix.pc ($flags)"
LD_LIBRARY_PATH="$root/usr/lib" "$scratch/outside" | grep -q '^revision ' || fail "the outside program failed"

# The unit, against this system's units and the packaged program and man
# page; a warning counts as a failure.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
if ! MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" tavrel@line1.service \
    >"$scratch/verify" 2>&1 || [ -s "$scratch/verify" ]; then
    cat "$scratch/verify"
    fail "systemd-analyze verify"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb"): $(wc -c <"$deb") bytes, checked"
