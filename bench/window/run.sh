#!/bin/sh
# The window's CPU on the simulator's line, under Xvfb at 1600x1000:
#   bench/window/run.sh [BUILD] [BAUD] [SECONDS]
# BUILD: the build folder (default build); BAUD: the line's rate (default
# 115200, the fastest the Connect pages offer); SECONDS: the period measured.
set -eu
build=${1:-build}
baud=${2:-115200}
seconds=${3:-20}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-window-cpu.XXXXXX")
sim=""
cleanup() {
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/ready"
"$build/tools/linesim/linesim" play --dir "$dir" --mode rtu --baud "$baud" --parity E \
    --config-out "$dir/tavrel.cfg" --tcp-port 5079 >"$dir/ready" &
sim=$!
read -r line <"$dir/ready"
[ "$line" = ready ]
# The user's own settings stay untouched.
XDG_CONFIG_HOME="$dir" KESTRIX_PORT_DIR="$dir" xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$build/bench/window/window_cpu" "$dir/tavrel.cfg" "$seconds"
