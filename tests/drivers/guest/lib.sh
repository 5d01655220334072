# SPDX-License-Identifier: MIT
# Shared by the scenario files: cases, waits with deadlines, the program and
# its consumer, and the checks. A case runs in a subshell; `fail` prints the
# case's one failure line and ends it; every process a case starts is ended
# when the case ends, whatever happened.
#
# Lines to the host (on the console):
#   @@rxd step CASE NAME      the host may do its next step of CASE
#   @@rxd pass CASE SECONDS[ s; NOTE]
#   @@rxd fail CASE: REASON
# A case that cannot run what it tests fails; there is no skip.
# Other lines (the kernel, diagnostics after a failure) are for people.

# Centiseconds since boot: /proc/uptime always has two decimals.
cs() {
  read -r up _ </proc/uptime
  echo "${up%.*}${up#*.}"
}

step() { echo "@@rxd step $CASE $1"; }

# The program keeps the first line after an open only when the device was
# quiet for 50 ms after it (earlier bytes may be the tail of a line), so the
# device side sends only after this: 100 ms after the open was seen.
quiet_after_open() { usleep 100000; }

# A figure for the case's pass line.
note() { echo "$*" >"$W/note"; }

fail() {
  echo "@@rxd fail $CASE: $*"
  if [ -n "${HANDOFF:-}" ] && running "$HANDOFF"; then
    echo "  rxhandoff still runs; its kernel stack:"
    sed 's/^/  | /' "/proc/$HANDOFF/stack" 2>/dev/null | head -n 6
  fi
  exit 4
}

# A wait while the program should run ends when it has ended.
still_running() {
  [ -z "${HANDOFF:-}" ] || running "$HANDOFF" && return 0
  wait "$HANDOFF"
  fail "rxhandoff ended with status $? while waiting for $1 (its last line: \"$(tail -n 1 "$W/out" | cut -c 1-60)\")"
}

# wait_for SECONDS WHAT COMMAND...: COMMAND is tried every 20 ms.
wait_for() {
  local limit=$(($1 * 100)) what=$2 start
  shift 2
  start=$(cs)
  until "$@"; do
    [ $(($(cs) - start)) -lt "$limit" ] || fail "$what: not within $((limit / 100)) s"
    still_running "$what"
    usleep 20000
  done
}

# Processes started by the case, ended by run_case.
track() { echo "$1" >>"$W/pids"; }

# start_handoff ARGUMENT...: the program on the arguments before the two
# files; its console is the FIFO $W/keys, held open on descriptor 3 so that
# `type` can write keys to it.
start_handoff() {
  mkfifo "$W/keys"
  rxhandoff "$@" "$W/data" "$W/lock" <"$W/keys" >"$W/out" 2>&1 &
  HANDOFF=$!
  track "$HANDOFF"
  exec 3>"$W/keys"
}

start_take() {
  rxtake --follow "$W/data" "$W/lock" >"$W/got" 2>"$W/take.err" &
  TAKE=$!
  track "$TAKE"
}

type_keys() { printf '%s' "$1" >&3; }

# holds PID NODE: the process has /dev/NODE open.
holds() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd")" = "/dev/$2" ] && return 0
  done
  return 1
}

running() {
  local state=
  [ -r "/proc/$1/stat" ] && read -r _ _ state _ <"/proc/$1/stat"
  [ -n "$state" ] && [ "$state" != Z ]
}

# ends_within PID SECONDS: waits for the end; ELAPSED_CS is how long it took
# and STATUS its exit status (128 + signal when killed).
ends_within() {
  local start
  start=$(cs)
  while running "$1"; do
    [ $(($(cs) - start)) -lt $(($2 * 100)) ] || return 1
    usleep 10000
  done
  ELAPSED_CS=$(($(cs) - start))
  wait "$1"
  STATUS=$?
}

seconds() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

# Where a process sleeps in the kernel.
waits_in() {
  local where
  where=$(cat "/proc/$1/wchan" 2>/dev/null)
  case $where in
    "" | 0) echo "it is running" ;;
    *) echo "it waits in $where" ;;
  esac
}

# A typed 'q' ends the program with status 0 within 2 s.
stop_by_q() {
  type_keys q
  ends_within "$HANDOFF" 2 || fail "a typed 'q' did not end the program within 2 s ($(waits_in "$HANDOFF"))"
  [ "$STATUS" -eq 0 ] || fail "a typed 'q' ended the program with status $STATUS, not 0"
}

stop_by_term() {
  kill -TERM "$HANDOFF"
  ends_within "$HANDOFF" 2 || fail "SIGTERM did not end the program within 2 s ($(waits_in "$HANDOFF"))"
  [ "$STATUS" -eq 143 ] || fail "SIGTERM ended the program with status $STATUS, not by SIGTERM (143)"
}

count() { grep -c "$1" "$W/out"; }

lines_in() { [ -f "$1" ] && wc -l <"$1" || echo 0; }


said() { grep -q "$1" "$W/out"; }

# has_line TEXT: that line has been handed off.
has_line() { grep -qxF "$1" "$W/got"; }

# lines_verdict EXPECTED MAX_LOST CUT [partial]: what the consumer got is
# EXPECTED in order, no line twice, no line that was not sent (a torn line),
# at most MAX_LOST lines missing and only ever line CUT (the one the unplug
# cut), and (unless partial) the last line there. Prints the number of lines
# lost, or what is wrong. Partial leaves out the last line, which the
# consumer may be writing.
lines_verdict() {
  awk -v max="$2" -v cut="$3" -v partial="${4:-}" '
    function bad(text) { print text; failed = 1; exit 1 }
    function check(line,   i, k) {
      got++
      if (!(line in index_of)) bad(sprintf("received line %d was never sent (torn or foreign): \"%.70s\"", got, line))
      i = index_of[line]
      if (i <= last) bad(sprintf("line %d came again after line %d (doubled or out of order)", i, last))
      for (k = last + 1; k < i; k++) {
        if (k != cut) bad(sprintf("line %d was lost (only the line cut by the unplug may be)", k))
        lost++
      }
      last = i
    }
    NR == FNR { index_of[$0] = FNR; total = FNR; next }
    partial == "" { check($0); next }
    { if (held) check(previous); previous = $0; held = 1 }
    END {
      if (failed) exit 1
      if (lost > max) { printf "%d lines lost, at most %d allowed\n", lost, max; exit 1 }
      if (partial == "" && last < total) { printf "lines %d to %d never came\n", last + 1, total; exit 1 }
      printf "%d\n", lost
    }' "$1" "$W/got"
}

# check_lines EXPECTED MAX_LOST [CUT]: the whole of EXPECTED came as above.
# Sets LOST.
check_lines() {
  LOST=$(lines_verdict "$1" "$2" "${3:-0}")
  case $LOST in
    *[!0-9]* | "") fail "$LOST" ;;
  esac
}

# await_line SECONDS EXPECTED NUMBER MAX_LOST [CUT]: waits until line NUMBER
# of EXPECTED has been handed off; fails as soon as what came so far is
# wrong (a line lost, doubled or torn), with that fault.
await_line() {
  local limit=$(($1 * 100)) expected=$2 number=$3 line start tries=0 verdict
  line=$(sed -n "${number}p" "$expected")
  start=$(cs)
  until has_line "$line"; do
    tries=$((tries + 1))
    if [ $((tries % 25)) -eq 0 ] || [ $(($(cs) - start)) -ge "$limit" ]; then
      verdict=$(lines_verdict "$expected" "$4" "${5:-0}" partial)
      case $verdict in *[!0-9]* | "") fail "$verdict" ;; esac
      [ $(($(cs) - start)) -lt "$limit" ] ||
        fail "line $number not handed off within $1 s ($(lines_in "$W/got") lines were)"
      still_running "line $number"
    fi
    usleep 20000
  done
}

# One lost and one reopened message, no more.
check_one_replug() {
  local lost reopened
  lost=$(count ' lost (')
  reopened=$(count ' reopened$')
  [ "$lost" -eq 1 ] || fail "$lost 'lost' lines, wanted exactly 1"
  [ "$reopened" -eq 1 ] || fail "$reopened 'reopened' lines, wanted exactly 1"
}

# The program's CPU time in clock ticks.
cpu_ticks() {
  local stat
  read -r stat <"/proc/$1/stat"
  echo "$stat" | awk '{ print $14 + $15 }'
}

show() {
  local file
  for file in "$@"; do
    [ -f "$file" ] || continue
    echo "  --- $file (last lines)"
    tail -n 8 "$file" | cut -c 1-100 | sed 's/^/  | /'
  done
}

end_processes() {
  local pid start
  [ -f "$W/pids" ] || return 0
  for pid in $(cat "$W/pids"); do kill -TERM "$pid" 2>/dev/null; done
  start=$(cs)
  for pid in $(cat "$W/pids"); do
    while running "$pid" && [ $(($(cs) - start)) -lt 300 ]; do usleep 20000; done
    kill -KILL "$pid" 2>/dev/null
  done
  rm -f "$W/pids"
}

# run_case NAME COMMAND...: the command's outcome as one line; the processes
# it started end with it.
run_case() {
  local start status
  CASE=$1
  W=/tmp/$1
  shift
  rm -rf "$W"
  mkdir -p "$W"
  start=$(cs)
  (
    trap 'end_processes' EXIT
    "$@"
  )
  status=$?
  end_processes
  case $status in
    0) echo "@@rxd pass $CASE $(seconds $(($(cs) - start)))$(cat "$W/note" 2>/dev/null | sed 's/^/ s; /')" ;;
    4) show "$W/out" "$W/got" "$W/take.err" ;;
    *)
      echo "@@rxd fail $CASE: ended with status $status and no verdict"
      show "$W/out" "$W/got" "$W/take.err"
      ;;
  esac
  return 0
}
