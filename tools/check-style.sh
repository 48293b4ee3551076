#!/bin/sh
# Checks the layout (.clang-format) and the naming rule (.clang-tidy) of
# every tracked C and C++ file. Needs a configured build folder with
# compile_commands.json (tools/run-tests.sh writes one).
#   tools/check-style.sh BUILD_DIR
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/check-style.sh BUILD_DIR}
cd "$root"
files=$(git ls-files '*.c' '*.cpp' '*.h')
# shellcheck disable=SC2086  # one word a file
clang-format --dry-run -Werror $files
[ -f "$build/compile_commands.json" ] || { echo "check-style: no $build/compile_commands.json" >&2; exit 1; }
# Names: the program's and the library's code (the tests follow the same
# rule, but checking them doubles the time of this step).
out=$(run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$root/(linklib|engine|app|dialogs|tools)/" 2>&1) || {
    printf '%s\n' "$out" | grep -E 'error:|warning:' >&2 || printf '%s\n' "$out" >&2
    exit 1
}
echo "check-style: layout and names as the rule says"
