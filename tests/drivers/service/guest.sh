#!/bin/bash
# SPDX-License-Identifier: MIT
#
# The scenario inside the service guest, run by rxtest.service once the guest
# is up. It talks to the host on ttyS1 (see host.py for the requests) and
# reports each check there as one PASS or FAIL line.
#
# Lines are numbered (host.py's line()), and each case counts them three
# ways: sent (the host's stream), echoed (the producer's "Rx:" lines in its
# journal) and taken (the consumer's "took:" lines in its journal).
# shellcheck disable=SC2317 # functions called through wait_until, the tables and the trap
set -u

NAME=rig
UNIT=rxhandoff@$NAME.service
TAKER=rxtake-example@$NAME.service
LINK=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIG0001-if00-port0
ALPHA="ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz,.*!<>=:;-_+"
# Consumer commands, written below: one that takes 0.1 s a line, fed faster
# than that so that a line always waits for the lock when the producer stops
# (and the command ends well within the producer's second of grace, even on
# a busy machine); one that takes 0.2 s, restarted in the middle of a line.
# The plug cases run the unit's default.
STEADY=/usr/local/bin/rxtest-steady
SLOW=/usr/local/bin/rxtest-slow
NEXT=1 # the next line number the stream sends

exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 115200 raw -echo

say() { printf '%s\n' "$*" >&3; }
pass() { say "PASS $1 $2"; }
failed=0
fail() {
  failed=$((failed + 1))
  say "FAIL $1: $2"
}
log() { while IFS= read -r text; do say "LOG $text"; done; }
finish() {
  say "DONE"
  systemctl poweroff --force --force
}
trap finish EXIT

# Asks the host to act and waits for its answer ("OK" or "OK VALUE": VALUE
# in ANSWER).
ANSWER=
ask() {
  local reply=
  say "$*"
  read -r -t 60 reply <&3 || reply="ERR no answer in 60 s"
  reply=${reply%$'\r'}
  if [ "$reply" = OK ] || [[ $reply == "OK "* ]]; then
    ANSWER=${reply#OK}
    ANSWER=${ANSWER# }
    return 0
  fi
  fail host "$* answered: $reply"
  return 1
}

# Milliseconds since boot, for the figures.
ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./}0))
}
seconds() { printf '%d.%01d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
seconds_since() { seconds $(($(ms) - $1)); }

# Runs the command every 0.05 s until it succeeds, for at most SECONDS.
wait_until() {
  local limit=$(($(ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(ms)" -lt "$limit" ] || return 1
    sleep 0.05
  done
}

property() { systemctl show -p "$2" --value "$1"; }
main_pid() { property "$1" MainPID; }
state_is() { [ "$(systemctl is-active "$1")" = "$2" ]; }
both_active() { [ "$(systemctl is-active "$UNIT" "$TAKER" | paste -sd/)" = active/active ]; }

# The journal from the start of the case on: from an entry of its own, which
# no unit's filter matches (--after-cursor with a filter would also leave out
# the first entry that matches).
CURSOR=
marked() {
  CURSOR=$(journalctl -q -t rxtest-mark -o export --no-pager MESSAGE="$1" | sed -n 's/^__CURSOR=//p')
  [ -n "$CURSOR" ]
}
mark() {
  local text="case starts $(ms)"
  logger -t rxtest-mark "$text"
  wait_until 10 marked "$text" || say "INFO the journal did not show the mark \"$text\" within 10 s"
}
since_mark() { journalctl -q --cursor="$CURSOR" -o cat --no-pager "$@"; }
echoed() { since_mark -u "$UNIT" | sed -n "s/^Rx: '\(.*\)'$/\1/p"; }
taken() { since_mark -u "$TAKER" | sed -n 's/^took: //p'; }
# What the service itself printed (its stdout and stderr), not systemd's words.
said() { since_mark _SYSTEMD_UNIT="$1" _TRANSPORT=stdout; }
taken_count() { [ "$(taken | wc -l)" -ge "$1" ]; }
has_taken() { taken | grep -qx -- "$1"; }

line() {
  local n=$1 all=$ALPHA$ALPHA$ALPHA
  printf 'L%06d,%s\n' "$n" "${all:$((n * 7 % ${#ALPHA})):$((n * 53 % 90 + 1))}"
}

# verdict MODE LAST: judges this case's echoed and taken lines, all sent by
# the host numbered up to LAST. A line is whole when it is exactly the line
# its number names; anything else was torn. Prints the figures, and fails
# (status 1) with the first fault first.
#   exact    every echoed line taken once, nothing else taken
#   killed   the same, but the one line echoed as the program was killed
#            may be missing
#   at-least every echoed line taken at least once, nothing else taken
verdict() {
  awk -v mode="$1" -v last="$2" -v alpha="$ALPHA" '
    function whole(text,   n, length_, offset) {
      if (text !~ /^L[0-9][0-9][0-9][0-9][0-9][0-9],/) return 0
      n = substr(text, 2, 6) + 0
      length_ = n * 53 % 90 + 1; offset = n * 7 % length(alpha)
      if (n < 1 || n > last || text != sprintf("L%06d,%s", n, substr(alpha alpha alpha, offset + 1, length_))) return 0
      return n
    }
    FILENAME == ARGV[1] { echoes++; n = whole($0); if (!n) { if (!torn_echo) torn_echo = $0; torn_echoes++ } else echoed[n]++; next }
    { takes++; n = whole($0); if (!n) { if (!torn_take) torn_take = $0; torn_takes++ } else taken[n]++ }
    END {
      for (n in echoed) if (!(n in taken)) { missing++; if (!first_missing || n + 0 < first_missing) first_missing = n + 0 }
      for (n in taken) {
        if (!(n in echoed)) unechoed++
        if (taken[n] > 1) doubled++
      }
      figures = sprintf("%d echoed, %d taken, %d lines sent", echoes, takes, last)
      fault = ""
      if (torn_takes) fault = sprintf("%d torn lines taken, the first \"%.60s\"", torn_takes, torn_take)
      else if (torn_echoes) fault = sprintf("%d torn lines echoed, the first \"%.60s\"", torn_echoes, torn_echo)
      else if (unechoed) fault = sprintf("%d lines taken that were never echoed", unechoed)
      else if (missing > (mode == "killed" ? 1 : 0)) fault = sprintf("%d echoed lines never taken, the first L%06d", missing, first_missing)
      else if (doubled && mode != "at-least") fault = sprintf("%d lines taken twice", doubled)
      if (fault != "") { print fault " (" figures ")"; exit 1 }
      printf "%s%s%s\n", figures, missing ? ", 1 echoed at the kill and lost" : "", doubled ? sprintf(", %d run again", doubled) : ""
    }' "$TMP/echoed" "$TMP/taken"
}
TMP=$(mktemp -d)

# ---------------------------------------------------------------- actions
# Each acts on the running services while lines flow, and returns once the
# services are back (or says why not).
restart() { systemctl restart "$UNIT"; }
stop_start() {
  systemctl stop "$UNIT"
  systemctl start "$UNIT"
}
# SIGTERM from outside ends the service as a stop does (no restart).
kill_term() {
  systemctl kill "$UNIT"
  wait_until 10 state_is "$UNIT" inactive || { echo "$UNIT is $(systemctl is-active "$UNIT") 10 s after systemctl kill"; return 1; }
  systemctl start "$UNIT"
}
# SIGKILL ends it as a crash does: systemd starts it again.
kill_9() {
  local pid
  pid=$(main_pid "$UNIT")
  kill -KILL "$pid"
  restarted() { [ "$(main_pid "$UNIT")" != 0 ] && [ "$(main_pid "$UNIT")" != "$pid" ] && state_is "$UNIT" active; }
  wait_until 20 restarted || { echo "$UNIT was not started again within 20 s of its SIGKILL ($(systemctl is-active "$UNIT"))"; return 1; }
}
restart_consumer() { systemctl restart "$TAKER"; }
replug() {
  ask UNPLUG || return 1
  ask PLUG || return 1
}

# flows N: N more lines have been taken since the case began; else WHY says
# what stopped.
TAKEN_SO_FAR=0
WHY=
flows() {
  TAKEN_SO_FAR=$((TAKEN_SO_FAR + $1))
  wait_until 60 taken_count "$TAKEN_SO_FAR" ||
    WHY="lines stopped reaching the consumer (only $(taken | wc -l) of $TAKEN_SO_FAR taken in 60 s; $(systemctl is-active "$UNIT" "$TAKER" | paste -sd/))"
}

# The consumer's COMMAND= in the port's settings (none: the unit's default).
set_command() {
  local file=/etc/rxhandoff/$NAME.conf
  [ "$(sed -n 's/^COMMAND=//p' "$file")" = "$1" ] && return
  sed -i '/^COMMAND=/d' "$file"
  [ -z "$1" ] || printf 'COMMAND=%s\n' "$1" >>"$file"
  systemctl restart "$TAKER"
}

# flow CASE MODE RATE COMMAND ACTION...: lines flow at RATE a second to the
# consumer running COMMAND (empty: the unit's default); each ACTION runs
# after a few lines were taken; then a few more, the stream stops, and once
# its last line was taken the case is judged by MODE (see verdict).
flow() {
  local case=$1 mode=$2 rate=$3 command=$4 action said_so figures started
  shift 4
  started=$(ms)
  # The cases start the service more often than its start limit allows in
  # a minute; each begins with the count cleared, as an operator would.
  systemctl reset-failed "$UNIT" "$TAKER"
  set_command "$command"
  wait_until 20 both_active || { fail "$case" "the units are $(systemctl is-active "$UNIT" "$TAKER" | paste -sd/) before the case"; return; }
  mark
  TAKEN_SO_FAR=0
  WHY=
  ask STREAM "$NEXT" "$rate" || return
  flows 10
  for action in "$@"; do
    [ -z "$WHY" ] || break
    said_so=$("$action" 2>&1) || { WHY="$action: ${said_so:-failed}"; break; }
    flows 10
  done
  ask HALT || return
  local last=$ANSWER
  NEXT=$((last + 1))
  if [ -z "$WHY" ] && ! wait_until 60 has_taken "$(line "$last")"; then
    WHY="the last line sent, L$(printf %06d "$last"), was not taken within 60 s"
  fi
  echoed >"$TMP/echoed"
  taken >"$TMP/taken"
  if [ -n "$WHY" ]; then
    fail "$case" "$WHY ($(wc -l <"$TMP/echoed") echoed, $(wc -l <"$TMP/taken") taken)"
  elif ! figures=$(verdict "$mode" "$last"); then
    fail "$case" "$figures"
  elif ! both_active; then
    fail "$case" "afterwards the units are $(systemctl is-active "$UNIT" "$TAKER" | paste -sd/), not active/active"
  else
    pass "$case" "$figures; $(seconds_since "$started") s"
    return
  fi
  journalctl -u "$UNIT" -u "$TAKER" --cursor="$CURSOR" --no-pager -o short-monotonic | grep -v "Rx: 'L\|took: L" | tail -n 30 | log
  # Where the bytes stopped: the port's counts, and where the producer waits.
  log </proc/tty/driver/usbserial
  say "LOG the producer waits in $(cat "/proc/$(main_pid "$UNIT")/wchan" 2>/dev/null); lock: $(ls -l "/run/rxhandoff/$NAME" | tr '\n' ' ')"
}

# plug CASE: the adapter plugged into a port whose service waits for it;
# the first line must be taken within 2 s, with no restart and no error.
plug() {
  local case=$1 restarts plugged first at=
  restarts=$(property "$UNIT" NRestarts)
  ask PLUG || return
  plugged=$(ms)
  ask STREAM "$NEXT" 10 || return
  if wait_until 20 taken_count 1; then
    # The first line's own time in the journal, not when this loop saw it.
    first=$(since_mark -u "$TAKER" -o short-monotonic | grep -m 1 ' took: ' | sed -n 's/^\[ *\([0-9]*\)\.\([0-9][0-9][0-9]\).*/\1\2/p')
    [ -z "$first" ] || at=$((10#$first - plugged))
  fi
  ask HALT || return
  NEXT=$((ANSWER + 1))
  if [ -z "${at:-}" ]; then
    fail "$case" "no line taken within 20 s of the plug ($(systemctl is-active "$UNIT")/$(property "$UNIT" SubState), $(property "$UNIT" NRestarts) restarts): $(said "$UNIT" | tail -n 1)"
    journalctl -u "$UNIT" --cursor="$CURSOR" --no-pager -n 30 | log
  elif [ "$at" -gt 2000 ]; then
    fail "$case" "the first line was taken $(seconds "$at") s after the plug, over 2 s"
  elif [ "$(property "$UNIT" NRestarts)" != "$restarts" ] || [ -n "$(since_mark -u "$UNIT" -p err)" ]; then
    fail "$case" "the wait for the adapter was not quiet: $(($(property "$UNIT" NRestarts) - restarts)) restarts, errors: $(since_mark -u "$UNIT" -p err | head -n 2 | tr '\n' ' ')"
  else
    pass "$case" "first line taken $(seconds "$at") s after the plug, no restart, no error"
  fi
}

# started_waiting: the producer runs and has said something (its word about
# the missing adapter), so it met the port missing.
started_waiting() { state_is "$UNIT" active && [ -n "$(said "$UNIT")" ]; }

usbserial_loaded() { grep -q '^usbserial ' /proc/modules; }

say "HELLO $(cut -d' ' -f1 /proc/uptime)"
reached=$(property multi-user.target ActiveEnterTimestampMonotonic)
say "INFO boot: multi-user.target reached $((reached / 1000000)).$((reached / 100000 % 10)) s after the kernel's start"

# --- the package
started=$(ms)
if timeout 120 dpkg -i /rxtest/rxhandoff.deb >/tmp/dpkg.log 2>&1; then
  pass install "dpkg -i in $(seconds_since "$started") s"
else
  fail install "dpkg -i failed: $(tail -n 1 /tmp/dpkg.log)"
  log </tmp/dpkg.log
  exit 1
fi

if ! entry=$(getent passwd rxhandoff); then
  fail user "no user rxhandoff after the install"
else
  uid=$(echo "$entry" | cut -d: -f3)
  groups=" $(id -nG rxhandoff) "
  if [ "$uid" -lt 1000 ] && [[ $groups == *" rxhandoff "* ]] && [[ $groups == *" dialout "* ]]; then
    pass user "system user rxhandoff (uid $uid, groups$groups) made by the sysusers entry"
  else
    fail user "rxhandoff has uid $uid and groups$groups (wanted a system uid, rxhandoff and dialout)"
  fi
fi

for row in "$STEADY 0.1" "$SLOW 0.2"; do
  read -r command pause <<<"$row"
  printf '%s\n' '#!/bin/sh' "sleep $pause" 'IFS= read -r line' "printf 'took: %s\\n' \"\$line\"" >"$command"
  chmod 0755 "$command"
done

# --- enabled before the adapter is there, then plugged in: first before
# usbserial was ever loaded, then again once it is
mkdir -p /etc/rxhandoff
printf 'DEVICE=%s\nSPEED=9600\n' "$LINK" >"/etc/rxhandoff/$NAME.conf"
usbserial_loaded && fail plug-before-driver "usbserial is loaded before the first plug; the case is not met"
mark
timeout 60 systemctl enable --now "$TAKER" "$UNIT" 2>&1 | log
[ "$(systemctl is-enabled "$UNIT")/$(systemctl is-enabled "$TAKER")" = enabled/enabled ] ||
  fail enable "after systemctl enable: $UNIT $(systemctl is-enabled "$UNIT"), $TAKER $(systemctl is-enabled "$TAKER")"
if wait_until 20 started_waiting; then
  plug plug-before-driver
else
  fail plug-before-driver "the service did not start waiting for its adapter within 20 s ($(systemctl is-active "$UNIT"), $(property "$UNIT" NRestarts) restarts): $(said "$UNIT" | tail -n 1)"
  journalctl -u "$UNIT" -u "$TAKER" --no-pager -n 30 | log
  exit 1
fi

wait_until 20 test -e "$LINK" || fail by-id "no $LINK after the plug: $(find /dev/serial -name '*RIG*' 2>&1 | tr '\n' ' ')"

# The consumer's identity: not the service user, a member of its group.
taker_pid=$(main_pid "$TAKER")
taker_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$taker_pid/status" 2>/dev/null)
taker_groups=" $(awk '/^Groups:/ { $1 = ""; print }' "/proc/$taker_pid/status" 2>/dev/null) "
if [ -n "$taker_uid" ] && [ "$taker_uid" != "$(id -u rxhandoff)" ] &&
  [[ $taker_groups == *" $(getent group rxhandoff | cut -d: -f3) "* ]]; then
  pass consumer "$TAKER runs as uid $taker_uid, a member of the rxhandoff group"
else
  fail consumer "$TAKER runs as uid '$taker_uid' with groups$taker_groups (wanted another user in the rxhandoff group)"
fi

ask UNPLUG || exit 1
systemctl stop "$UNIT"
mark
systemctl start "$UNIT"
if ! usbserial_loaded; then
  fail plug-driver-loaded "usbserial is not loaded after the first plug"
elif wait_until 20 started_waiting; then
  plug plug-driver-loaded
else
  fail plug-driver-loaded "the service did not start waiting for its adapter within 20 s ($(systemctl is-active "$UNIT")): $(said "$UNIT" | tail -n 1)"
fi

# --- while lines flow: one table, judged by the three counts
set_command "$STEADY"
producer=$(main_pid "$UNIT") consumer=$(main_pid "$TAKER")
restarts="$(property "$UNIT" NRestarts)/$(property "$TAKER" NRestarts)"
#    case            mode      rate  consumer  actions
flow replug          exact     10    $STEADY   replug
now="$(main_pid "$UNIT")/$(main_pid "$TAKER") $(property "$UNIT" NRestarts)/$(property "$TAKER" NRestarts)"
lost=$(said "$UNIT" | grep -c ' lost (')
reopened=$(said "$UNIT" | grep -c ' reopened$')
if [ "$now" != "$producer/$consumer $restarts" ] || [ "$lost/$reopened" != 1/1 ]; then
  fail units "through the unplug and replug: pids and restarts $now, before $producer/$consumer $restarts; $lost 'lost' and $reopened 'reopened' lines (wanted the same processes and one each)"
else
  pass units "both units stayed through the unplug and replug (same processes, no restart, one 'lost', one 'reopened')"
fi
flow restart-3x      exact     10    $STEADY   restart restart restart
flow stop-start      exact     10    $STEADY   stop_start
flow systemctl-kill  exact     10    $STEADY   kill_term
flow sigkill         killed    10    $STEADY   kill_9
flow slow-consumer   at-least  4     $SLOW     restart_consumer
set_command ""

# --- a mistake in the settings: failed within a minute, the reason last
#    instance      settings                    the reason names
mistakes=(
  "bad-empty      DEVICE=                     DEVICE= is empty"
  "bad-null       DEVICE=/dev/null            /dev/null"
  "bad-denied     DEVICE=/dev/ttyS3           Permission denied"
)
# Root's alone: the service's user may not open it.
chown root:root /dev/ttyS3 && chmod 0600 /dev/ttyS3
mark
started=$(ms)
for row in "${mistakes[@]}"; do
  read -r instance setting _ <<<"$row"
  printf '%s\n' "$setting" >"/etc/rxhandoff/$instance.conf"
  systemctl start --no-block "rxhandoff@$instance.service"
done
for row in "${mistakes[@]}"; do
  read -r instance _ reason <<<"$row"
  unit=rxhandoff@$instance.service
  if ! wait_until $((60 - ($(ms) - started) / 1000)) state_is "$unit" failed; then
    fail "$instance" "$unit is $(systemctl is-active "$unit") $(seconds_since "$started") s after its start, not failed"
  elif ! said "$unit" | tail -n 1 | grep -qF -- "$reason"; then
    fail "$instance" "$unit failed, but its last line does not name '$reason': $(said "$unit" | tail -n 1)"
  else
    pass "$instance" "$unit failed $(seconds $(($(property "$unit" InactiveEnterTimestampMonotonic) / 1000 - started))) s after its start, $(said "$unit" | wc -l) lines, the last: $(said "$unit" | tail -n 1)"
  fi
done

# --- the journal holds the echo as text
if journalctl -u "$UNIT" --no-pager | grep -q 'blob data'; then
  fail journal "journalctl -u $UNIT shows [blob data]"
else
  pass journal "journalctl -u $UNIT shows the echo lines as text"
fi

# --- hardening
for row in "$UNIT 1.5" "$TAKER 2.0"; do
  read -r unit most <<<"$row"
  systemd-analyze security --no-pager "$unit" >"$TMP/security" 2>&1
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$TMP/security")
  if [ -z "$exposure" ]; then
    fail security "systemd-analyze security $unit gave no exposure: $(tail -n 1 "$TMP/security")"
  elif awk -v e="$exposure" -v most="$most" 'BEGIN { exit !(e <= most) }'; then
    pass security "systemd-analyze security $unit: exposure $exposure"
  else
    fail security "systemd-analyze security $unit: exposure $exposure, above $most"
  fi
  grep '✗' "$TMP/security" | sed 's/  */ /g' | log
done

# --- stop: nothing left
stop_times=
for unit in "$UNIT" "$TAKER"; do
  started=$(ms)
  if ! timeout 30 systemctl stop "$unit" >"$TMP/stop" 2>&1; then
    fail stop "systemctl stop $unit did not end within 30 s: $(tail -n 1 "$TMP/stop")"
  fi
  stop_times="$stop_times $unit $(seconds_since "$started") s"
done
systemctl disable "$TAKER" "$UNIT" 2>&1 | log
# Any process of theirs: by control group, by user or by name (ps would cut
# the long names of the first two).
left_over() {
  local proc group uid name
  for proc in /proc/[0-9]*; do
    group=$(cat "$proc/cgroup" 2>/dev/null)
    uid=$(awk '/^Uid:/ { print $2 }' "$proc/status" 2>/dev/null)
    name=$(cat "$proc/comm" 2>/dev/null)
    if [[ $group == *rxhandoff@* || $group == *rxtake-example@* ]] ||
      [ "$uid" = "$(id -u rxhandoff)" ] || [ "$uid" = "$taker_uid" ] ||
      [ "$name" = rxhandoff ] || [ "$name" = rxtake ]; then
      echo "${proc#/proc/} $name"
    fi
  done
}
left=$(left_over)
if [ -z "$left" ]; then
  pass stop "systemctl stop:$stop_times, no process left"
else
  fail stop "processes left after the stop: $(echo "$left" | tr '\n' ';')"
fi

# --- purge: no file of the package left
dpkg -L rxhandoff >"$TMP/files"
started=$(ms)
if ! timeout 60 dpkg -P rxhandoff >"$TMP/purge" 2>&1; then
  fail purge "dpkg -P failed: $(tail -n 1 "$TMP/purge")"
  log <"$TMP/purge"
fi
remaining=$(while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    # A directory (/lib too, a link to one) stays while others use it.
    [ -d "$path" ] && [ -n "$(dpkg -S "$path" 2>/dev/null)" ] && continue
    [ -d "$path" ] && [ -n "$(ls -A "$path")" ] && continue
    echo "$path"
  fi
done <"$TMP/files")
links=$(find /etc/systemd -name 'rxhandoff*' -o -name 'rxtake-example*' 2>/dev/null)
if [ -z "$remaining$links" ]; then
  pass purge "dpkg -P in $(seconds_since "$started") s left no file of the package"
else
  fail purge "left after dpkg -P: $(echo "$remaining" "$links" | tr '\n' ' ')"
fi
exit 0
