#!/bin/sh
# The man page's OPTIONS section and --help name the same long options: an
# option added to one and not the other fails here, naming it.
#   check_man_options.sh TAVREL MANPAGE
set -eu
tavrel="$1"
man="$2"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-man.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$tavrel" --headless --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u >"$scratch/help"
# roff writes a hyphen as \- and may put font escapes inside a name.
sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$man" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u >"$scratch/man"
if ! diff "$scratch/help" "$scratch/man" >"$scratch/diff"; then
    sed -n 's/^< /only in --help: /p; s/^> /only in the man page: /p' "$scratch/diff"
    exit 1
fi
echo "$(wc -l <"$scratch/help") options in both"
