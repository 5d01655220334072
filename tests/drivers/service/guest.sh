#!/bin/bash
# SPDX-License-Identifier: MIT
#
# The scenario inside the service guest, run by rxtest.service once the guest
# is up. It talks to the host on ttyS1 (see host.py for the requests) and
# reports each check there as one PASS or FAIL line.
# shellcheck disable=SC2317 # functions called through wait_until and the trap
set -u

NAME=rig
UNIT=rxhandoff@$NAME.service
TAKER=rxtake-example@$NAME.service
LINK=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIG0001-if00-port0
TAKEN=/tmp/taken
ALPHA="ABCDEFGHIJKLMNOPRSTUVWXYZ0123456789abcdefghijklmnoprstuvwxyz,.*!<>=:;-_+"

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

# Asks the host to act and waits for its answer.
ask() {
  local reply=
  say "$*"
  read -r -t 60 reply <&3 || reply="ERR no answer in 60 s"
  [ "$reply" = OK ] && return 0
  fail host "$* answered: $reply"
  return 1
}

# Milliseconds since boot, for the figures.
ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./}0))
}
seconds_since() { local t=$(($(ms) - $1)); printf '%d.%01d' $((t / 1000)) $((t % 1000 / 100)); }

# Runs the command every 0.1 s until it succeeds, for at most SECONDS.
wait_until() {
  local limit=$(($(ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(ms)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}

# Line N as host.py sends it; with Q set, every 25th holds a 'q' as AIS
# payloads do.
Q=
line() {
  local n=$1 length=$(($1 * 53 % 120 + 1)) offset=$(($1 * 7 % ${#ALPHA}))
  local all=$ALPHA$ALPHA$ALPHA tail=
  [ -n "$Q" ] && [ $((n % 25)) = 0 ] && tail=,1qfk
  printf 'L%04d,%s%s\n' "$n" "${all:offset:length}" "$tail"
}
expected() { local n; for ((n = $1; n <= $2; n++)); do line "$n"; done; }
# What the consumer service has written: the example unit's "took: LINE" in
# its journal, the stand-in's file.
taken() {
  if [ "$TAKER" = "rxtake-example@$NAME.service" ]; then
    journalctl -q -u "$TAKER" -o cat --no-pager | sed -n 's/^took: //p'
  else
    cat "/var/log/rxtest-$NAME.lines" 2>/dev/null
  fi
}
taken_at_least() {
  taken >"$TAKEN"
  [ "$(wc -l <"$TAKEN")" -ge "$1" ]
}
property() { systemctl show -p "$2" --value "$1"; }
main_pid() { property "$1" MainPID; }
journal_has() { journalctl -q -u "$UNIT" -o cat --no-pager | grep -q -- "$1"; }
# The adapter is open in the service's main process.
holds_port() {
  local pid fd
  pid=$(main_pid "$UNIT")
  [ "$pid" != 0 ] || return 1
  for fd in "/proc/$pid/fd/"*; do
    [[ $(readlink "$fd") == /dev/ttyUSB* ]] && return 0
  done
  return 1
}

# Compares what the consumer wrote with lines 1..LAST: every line once, in order.
compare_taken() {
  local last=$1 check=$2 started=$3
  if wait_until 60 taken_at_least "$last" && cmp -s "$TAKEN" <(expected 1 "$last"); then
    pass "$check" "lines 1-$last reached the consumer exactly once, in order, byte for byte ($(seconds_since "$started") s)"
    return 0
  fi
  local doubled missing
  doubled=$(sort "$TAKEN" | uniq -d | wc -l)
  missing=$(comm -13 <(sort -u "$TAKEN") <(expected 1 "$last" | sort) | wc -l)
  fail "$check" "the consumer has $(wc -l <"$TAKEN") lines for 1-$last: $missing missing, $doubled doubled, first difference: $(diff <(expected 1 "$last") "$TAKEN" | grep -m 1 '^[<>]')"
  journalctl -u "$UNIT" -u "$TAKER" --no-pager -n 40 | log
  return 1
}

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

# --- the service on the adapter's by-id link, enabled before it is plugged in
mkdir -p /etc/rxhandoff
printf 'DEVICE=%s\nSPEED=9600\n' "$LINK" >"/etc/rxhandoff/$NAME.conf"
if ! systemctl cat "$UNIT" 2>/dev/null | grep -q '/etc/rxhandoff/'; then
  fail conf "rxhandoff@.service does not read /etc/rxhandoff/NAME.conf; a drop-in stands in for it here"
  mkdir -p "/etc/systemd/system/$UNIT.d"
  cat >"/etc/systemd/system/$UNIT.d/conf.conf" <<'EOF'
[Service]
EnvironmentFile=/etc/rxhandoff/%i.conf
ExecStart=
ExecStart=/usr/bin/rxhandoff ${DEVICE} ${SPEED} /run/rxhandoff/%i/rxdata.txt /run/rxhandoff/%i/lock.txt
EOF
fi

# The consumer: the package's example unit, which runs as a user of its own
# in the rxhandoff group; a stand-in of the same kind when there is none.
if ! systemctl cat "$TAKER" >/dev/null 2>&1; then
  fail consumer "the package has no $TAKER; a stand-in consumer unit is used here"
  TAKER=rxtest-take@$NAME.service
  useradd --system --no-create-home --shell /usr/sbin/nologin --groups rxhandoff taker
  cat >/etc/systemd/system/rxtest-take@.service <<'EOF'
[Unit]
Description=Test consumer of rxhandoff@%i
After=rxhandoff@%i.service
StartLimitIntervalSec=0

[Service]
User=taker
Group=taker
SupplementaryGroups=rxhandoff
ExecStart=/usr/bin/rxtake --follow /run/rxhandoff/%i/rxdata.txt /run/rxhandoff/%i/lock.txt
StandardOutput=append:/var/log/rxtest-%i.lines
Restart=on-failure
RestartSec=2

[Install]
WantedBy=multi-user.target
EOF
fi
if systemctl cat "$UNIT" | grep -q '^ExecStart=.*--no-device-q'; then
  Q=q
else
  say "INFO $UNIT does not pass --no-device-q: no line with a 'q' is sent"
fi
systemctl daemon-reload

if lsmod | grep -q '^usbserial'; then
  say "INFO usbserial is loaded before the plug; the case of a unit started without it is not met"
fi
timeout 60 systemctl enable --now "$UNIT" "$TAKER" 2>&1 | log
[ "$(systemctl is-enabled "$UNIT")" = enabled ] || fail enable "$UNIT is $(systemctl is-enabled "$UNIT") after systemctl enable"
# Let the service meet the missing adapter at least once.
wait_until 20 journal_has "Error opening device" ||
  say "INFO the service did not report the missing adapter: $(journalctl -u "$UNIT" -o cat --no-pager | tail -n 1)"

started=$(ms)
ask PLUG || exit 1
if wait_until 20 test -e "$LINK"; then
  pass by-id "udev made $LINK $(seconds_since "$started") s after the plug"
else
  fail by-id "no $LINK 20 s after the plug: $(find /dev/serial -name '*RIG*' 2>&1 | tr '\n' ' ')"
fi
if wait_until 40 holds_port; then
  pass start "$UNIT has the adapter open $(seconds_since "$started") s after the plug ($(property "$UNIT" NRestarts) restarts before)"
else
  fail start "$UNIT did not open the adapter within 40 s of the plug ($(property "$UNIT" ActiveState)/$(property "$UNIT" SubState), $(property "$UNIT" NRestarts) restarts, last result $(property "$UNIT" Result), status $(property "$UNIT" ExecMainStatus))"
  journalctl -u "$UNIT" --no-pager -n 30 | log
  exit 1
fi

# The consumer's identity: not the service user, a member of its group.
taker_pid=$(main_pid "$TAKER")
taker_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$taker_pid/status" 2>/dev/null)
taker_groups=" $(awk '/^Groups:/ { $1 = ""; print }' "/proc/$taker_pid/status" 2>/dev/null) "
if [ -n "$taker_uid" ] && [ "$taker_uid" != "$(id -u rxhandoff)" ] &&
  [[ $taker_groups == *" $(getent group rxhandoff | cut -d: -f3) "* ]]; then
  pass consumer "$TAKER runs as uid $taker_uid ($(id -nu "$taker_uid" 2>/dev/null)), a member of the rxhandoff group"
else
  fail consumer "$TAKER runs as uid '$taker_uid' with groups$taker_groups (wanted another user in the rxhandoff group)"
fi

started=$(ms)
ask FEED 1 100 $Q || exit 1
compare_taken 100 lines "$started"

# --- unplug and plug back: both units stay, nothing doubled
producer=$(main_pid "$UNIT") consumer=$(main_pid "$TAKER")
restarts="$(property "$UNIT" NRestarts)/$(property "$TAKER" NRestarts)"
started=$(ms)
ask UNPLUG || exit 1
wait_until 10 test ! -e "$LINK" || fail unplug "$LINK still there 10 s after the unplug"
wait_until 10 journal_has " lost (" || fail unplug "no 'lost' line in the journal 10 s after the unplug"
ask PLUG || exit 1
if wait_until 30 journal_has " reopened"; then
  say "INFO replug: unplugged and reopened in $(seconds_since "$started") s"
else
  fail replug "no 'reopened' line in the journal 30 s after the plug"
fi
started=$(ms)
ask FEED 101 200 $Q || exit 1
compare_taken 200 replug "$started"
now="$(main_pid "$UNIT")/$(main_pid "$TAKER") $(property "$UNIT" NRestarts)/$(property "$TAKER" NRestarts)"
if [ "$(systemctl is-active "$UNIT" "$TAKER" | paste -sd/)" = active/active ] &&
  [ "$now" = "$producer/$consumer $restarts" ]; then
  pass units "both units stayed active through the unplug and replug (same processes, no restart)"
else
  fail units "after the replug: $(systemctl is-active "$UNIT" "$TAKER" | paste -sd/), pids and restarts $now, before $producer/$consumer $restarts"
fi
lost=$(journalctl -q -u "$UNIT" -o cat --no-pager | grep -c ' lost (')
reopened=$(journalctl -q -u "$UNIT" -o cat --no-pager | grep -c ' reopened$')
[ "$lost/$reopened" = 1/1 ] || fail replug "journal has $lost 'lost' and $reopened 'reopened' lines, wanted one each"

# --- the journal holds the echo as text
journalctl -q -u "$UNIT" -o cat --no-pager | sed -n "s/^Rx: '\(.*\)'$/\1/p" >/tmp/echoed
if journalctl -u "$UNIT" --no-pager | grep -q 'blob data'; then
  fail journal "journalctl -u $UNIT shows [blob data]"
elif cmp -s /tmp/echoed <(expected 1 200); then
  pass journal "journalctl -u $UNIT shows all 200 echo lines as plain text"
else
  fail journal "the journal's echo lines differ from the 200 sent ($(wc -l </tmp/echoed) Rx lines)"
  journalctl -u "$UNIT" --no-pager -n 20 | log
fi

# --- hardening
if systemd-analyze security --no-pager "$UNIT" >/tmp/security 2>&1; then :; fi
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' /tmp/security)
if [ -z "$exposure" ]; then
  fail security "systemd-analyze security gave no exposure: $(tail -n 1 /tmp/security)"
elif awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
  pass security "systemd-analyze security: exposure $exposure"
else
  fail security "systemd-analyze security: exposure $exposure, above 1.5"
fi
grep '✗' /tmp/security | sed 's/  */ /g' | log

# --- stop: nothing left
stop_times=
for unit in "$TAKER" "$UNIT"; do
  started=$(ms)
  if ! timeout 30 systemctl stop "$unit" >/tmp/stop 2>&1; then
    fail stop "systemctl stop $unit did not end within 30 s: $(tail -n 1 /tmp/stop)"
  fi
  stop_times="$stop_times $unit $(seconds_since "$started") s"
done
systemctl disable "$TAKER" "$UNIT" 2>&1 | log
journalctl -u "$UNIT" -u "$TAKER" -o short-monotonic --no-pager | log
# Any process of theirs: by control group, by user or by name (ps would cut
# the long names of the first two).
left_over() {
  local proc group uid name
  for proc in /proc/[0-9]*; do
    group=$(cat "$proc/cgroup" 2>/dev/null)
    uid=$(awk '/^Uid:/ { print $2 }' "$proc/status" 2>/dev/null)
    name=$(cat "$proc/comm" 2>/dev/null)
    if [[ $group == *rxhandoff@* || $group == *rxtake-example@* || $group == *rxtest-take@* ]] ||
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

# --- purge: no file of the package left (the test's own drop-in goes first)
rm -rf "/etc/systemd/system/$UNIT.d"
dpkg -L rxhandoff >/tmp/files
started=$(ms)
if ! timeout 60 dpkg -P rxhandoff >/tmp/purge 2>&1; then
  fail purge "dpkg -P failed: $(tail -n 1 /tmp/purge)"
  log </tmp/purge
fi
remaining=$(while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    # A directory (/lib too, a link to one) stays while others use it.
    [ -d "$path" ] && [ -n "$(dpkg -S "$path" 2>/dev/null)" ] && continue
    [ -d "$path" ] && [ -n "$(ls -A "$path")" ] && continue
    echo "$path"
  fi
done </tmp/files)
links=$(find /etc/systemd -name 'rxhandoff*' 2>/dev/null)
if [ -z "$remaining$links" ]; then
  pass purge "dpkg -P in $(seconds_since "$started") s left no file of the package"
else
  fail purge "left after dpkg -P: $(echo "$remaining" "$links" | tr '\n' ' ')"
fi
exit 0
