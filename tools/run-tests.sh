#!/bin/sh
# Installs what is missing, builds and runs the whole test suite.
#   tools/run-tests.sh [BUILD_DIR] [SANITIZER]   (SANITIZER: address or thread)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sanitizer=${2:-}
"$root/tools/setup.sh"
jobs=$(nproc)
# Benchmarks are built by the plain run only; sanitizer runs skip them and
# compile as a unity build, which takes them about 40% less CPU. The plain
# build stays file by file: the style check reads its compile commands.
bench=ON
unity=OFF
[ -n "$sanitizer" ] && bench=OFF && unity=ON
cmake -S "$root" -B "$build" -DTAVREL_SANITIZER="$sanitizer" -DTAVREL_BUILD_BENCH=$bench \
  -DCMAKE_UNITY_BUILD=$unity -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
# Tests labelled "once" (a real server started for them) run in the plain
# build only.
exclude=""
[ -n "$sanitizer" ] && exclude="-LE ^once$"
# shellcheck disable=SC2086  # $exclude is two words or none
ctest --output-on-failure -j "$jobs" --timeout 300 $exclude
