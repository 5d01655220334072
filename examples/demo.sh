#!/bin/sh
# SPDX-License-Identifier: MIT
# Tries rxhandoff without hardware: builds what is needed, starts a simulated
# instrument and rxtake as the consumer, and runs rxhandoff in this terminal.
# Type a line and Enter to talk to the instrument; type q to end, at any
# stage. However it ends (q, Ctrl-C while building, the terminal closed), it
# leaves no process and no file behind.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${RXHANDOFF_BUILD:-$top/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/rxhandoff-demo.XXXXXX")
stage_pid= sim_pid= take_pid= show_pid= rx_pid=
saved_tty=
if [ -t 0 ]; then saved_tty=$(stty -g); fi

cleanup() {
  trap '' HUP INT TERM
  if [ -n "$stage_pid" ]; then
    stop_session "$stage_pid"
  fi
  for pid in $rx_pid $take_pid $show_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "$saved_tty" ]; then stty "$saved_tty" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A build step runs in a session of its own, so that stopping it stops all
# of it (make and the compilers too) and a hang-up of the terminal is ours
# to handle.
stop_session() {
  kill -TERM "-$1" 2>/dev/null || return 0
  # Until it is gone; after 5 s by force. An exited process lingers until
  # reaped, so the wait has a bound.
  tries=0
  while kill -0 "-$1" 2>/dev/null && [ "$tries" -lt 200 ]; do
    tries=$((tries + 1))
    if [ "$tries" -eq 100 ]; then kill -KILL "-$1" 2>/dev/null || true; fi
    sleep 0.05
  done
}

# Runs a build step while watching the keyboard for q; returns its status.
# Its temporary files go under the demo's folder: a compiler stopped between
# making one and removing it leaves it there, and the folder goes at the end.
run_stage() {
  mkdir -p "$work/tmp"
  TMPDIR=$work/tmp setsid "$@" </dev/null &
  stage_pid=$!
  if [ -n "$saved_tty" ]; then
    # Keys unechoed, each read gives up after 0.2 s.
    stty -icanon -echo min 0 time 2
    while kill -0 "$stage_pid" 2>/dev/null; do
      key=$(dd bs=1 count=1 2>/dev/null) || true
      if [ "$key" = q ]; then exit 0; fi
    done
    stty "$saved_tty"
  fi
  status=0
  wait "$stage_pid" || status=$?
  stage_pid=
  return "$status"
}

echo "Building rxhandoff, rxtake and rxsim in $build (q stops the demo)"
if [ ! -f "$build/Makefile" ] && [ ! -f "$build/build.ninja" ]; then
  echo "Configuring the build ..."
  if ! run_stage cmake -S "$top" -B "$build" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "demo: configuring the build failed" >&2
    exit 1
  fi
fi
if ! run_stage cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target rxhandoff rxtake rxsim; then
  echo "demo: the build failed" >&2
  exit 1
fi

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

echo "Simulated instrument on $device: a reading every 2 seconds."
echo "Type a line and Enter to send it to the instrument; q quits."
echo "Keys are not echoed: the instrument's 'reply ...' is the only sign they went through."
# In the background, so that a signal to this script is handled at once;
# standard input given explicitly, as a background job would get /dev/null.
exec 3<&0
"$build/rxhandoff" "$device" 9600 "$work/rxdata.txt" "$work/lock.txt" <&3 3<&- &
rx_pid=$!
exec 3<&-
status=0
wait "$rx_pid" || status=$?
rx_pid=
exit "$status"
