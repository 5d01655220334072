#!/bin/sh
# Tries rxhandoff without hardware: builds what is needed, starts a simulated
# instrument and rxtake as the consumer, and runs rxhandoff in this terminal.
# Type a line and Enter to talk to the instrument; type q to end.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${RXHANDOFF_BUILD:-$top/build}
echo "Building rxhandoff, rxtake and rxsim in $build ..."
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" >/dev/null
fi
cmake --build "$build" --target rxhandoff rxtake rxsim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/rxhandoff-demo.XXXXXX")
sim_pid= take_pid= show_pid=
cleanup() {
  for pid in $take_pid $show_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$build/rxsim" --interval 2 >"$work/device" </dev/null &
sim_pid=$!
while [ ! -s "$work/device" ]; do
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulated device did not start" >&2; exit 1; }
  sleep 0.05
done
device=$(head -n 1 "$work/device")

# The consumer's lines go through a FIFO so they can be labelled on screen.
mkfifo "$work/taken"
"$build/rxtake" --follow "$work/rxdata.txt" "$work/lock.txt" >"$work/taken" </dev/null &
take_pid=$!
while IFS= read -r line; do
  printf '    consumer took: %s\r\n' "$line"
done <"$work/taken" &
show_pid=$!

echo "Simulated instrument on $device; type a line and Enter to talk to it, q to quit."
"$build/rxhandoff" "$device" 9600 "$work/rxdata.txt" "$work/lock.txt"
