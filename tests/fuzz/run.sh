#!/bin/sh
# Builds the fuzz targets with Clang and runs each for a fixed time, all at
# once, on a scratch copy of its seed corpus. Any crash, leak or sanitizer
# report fails the run; its input is kept as BUILD_DIR/artifacts/<target>-crash-*.
#   tests/fuzz/run.sh [BUILD_DIR] [SECONDS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-30}
targets="fuzz_request fuzz_stream fuzz_framing fuzz_line fuzz_message fuzz_decode fuzz_config fuzz_capture fuzz_profile"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTAVREL_FUZZ=ON -DTAVREL_BUILD_GUI=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

mkdir -p "$build/artifacts"
pids=""
for t in $targets; do
  work="$build/corpus/$t"
  rm -rf "$work" && mkdir -p "$work"
  cp "$root/tests/fuzz/corpus/${t#fuzz_}"/* "$work"/
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$work" \
    >"$build/$t.log" 2>&1 &
  pids="$pids $!"
done

status=0
set -- $targets
for pid in $pids; do
  if wait "$pid"; then
    echo "$1: $(grep -m1 'stat::number_of_executed_units' "$build/$1.log" | awk '{print $2}') runs, no finding"
  else
    echo "$1: FAILED" && tail -40 "$build/$1.log"
    status=1
  fi
  shift
done
exit $status
