#!/bin/sh
# Demo: builds Tavrel, plays a simulated Modbus line on two pseudo-terminal
# taps and runs the monitor on them, serving the values on TCP port 5020.
#   tools/demo.sh [linesim play options]     e.g. --mode ascii --baud 9600
# TAVREL_BUILD_DIR chooses the build directory (default: build).
# Defaults: RTU at 19200 baud, even parity. The window opens when a display
# is there, else the headless monitor prints each captured frame.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${TAVREL_BUILD_DIR:-build}
tools/setup.sh
cmake -S . -B "$build"
cmake --build "$build" -j "$(nproc)"

port=5020
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-demo.XXXXXX")
cfg="$dir/tavrel.cfg"
sim=""
cleanup() {
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Later options override the defaults, so "--baud 9600" replaces 19200.
mode=rtu baud=19200 parity=E
rest=""
bus=""
while [ $# -gt 0 ]; do
    case "$1" in
    --mode) mode=$2; shift 2 ;;
    --baud) baud=$2; shift 2 ;;
    --parity) parity=$2; shift 2 ;;
    --bus-tap) bus=$2; rest="$rest $1 $2"; shift 2 ;;
    --dir|--config-out|--tcp-port)
        echo "demo.sh: $1 is chosen by the demo itself" >&2; exit 2 ;;
    *) rest="$rest $1"; shift ;;
    esac
done

# The simulator prints "ready" once its taps exist; wait for that line.
fifo="$dir/ready"
mkfifo "$fifo"
# shellcheck disable=SC2086  # $rest holds separate options
"$build/tools/linesim/linesim" play --dir "$dir" --mode "$mode" --baud "$baud" --parity "$parity" \
    --config-out "$cfg" --tcp-port "$port" $rest >"$fifo" &
sim=$!
if ! read -r line <"$fifo" || [ "$line" != ready ]; then
    echo "demo.sh: the line simulator did not start" >&2
    exit 1
fi

window=""
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then window=yes; fi

if [ -n "$bus" ]; then
    echo "Simulated RS-485 bus: $mode, $baud baud, parity $parity; one tap $dir/COM$bus hears master and slaves."
else
    echo "Simulated line: $mode, $baud baud, parity $parity; taps $dir/COM1 (master) and $dir/COM2 (slaves)."
fi
if [ -n "$window" ]; then
    echo "In the window choose File > Connect and accept the wizard's pages (they hold this line's"
    echo "settings); the monitor then serves what it hears on TCP port $port."
else
    echo "The headless monitor prints each captured frame and serves what it hears on TCP port $port."
fi
cat <<TEXT
Read the served values from another terminal, for example:
  mbpoll -m tcp -p $port -a 1 -t 4 -r 1 -c 10 -1 127.0.0.1     (device 1, holding registers 1-10)
  mbpoll -m tcp -p $port -a 1 -t 0 -r 1 -c 16 -1 127.0.0.1     (device 1, coils 1-16)
  mbpoll -m tcp -p $port -a 2 -t 3 -r 1 -c 8 -1 127.0.0.1      (device 2, input registers 1-8)
  mbpoll -m tcp -p $port -a 3 -t 4 -r 100 -c 20 -1 127.0.0.1   (device 3, holding registers 100-119)
Close the monitor (or press Ctrl+C) to end the demo.
TEXT

export KESTRIX_PORT_DIR="$dir"
status=0
if [ -n "$window" ]; then
    "$build/app/tavrel" "$cfg" || status=$?
else
    "$build/app/tavrel" --headless "$cfg" || status=$?
fi
exit "$status"
