# SPDX-License-Identifier: MIT
# The 16550 UART: guest ttyS1, whose other side is a pseudo-terminal on the
# host that reads back the speed the guest programmed and feeds the lines.
. /scenarios/lib.sh

# The host checks the speed and the keys after "ready", then sends the lines.
uart_at() {
  local speed=$1 data=$2
  stty -F /dev/ttyS1 9600 || fail "stty cannot set ttyS1"
  start_take
  start_handoff /dev/ttyS1 "$speed"
  wait_for 10 "rxhandoff holding ttyS1" holds "$HANDOFF" ttyS1
  quiet_after_open
  step ready
  type_keys "$(printf 'K%s-keys\r' "$speed")"
  await_line 60 "$data" "$(lines_in "$data")" 0
  check_lines "$data" 0
  cmp -s "$data" "$W/got" || fail "the lines handed off differ from those sent (cmp: $(cmp "$data" "$W/got" 2>&1))"
  [ "$(count ' lost (')" -eq 0 ] || fail "the device was reported lost"
  stop_by_q
}

uart_19200() { uart_at 19200 /data/uart-19200.txt; }
uart_115200() { uart_at 115200 /data/uart-500.txt; }

uart_no_device_q() {
  rxhandoff --help 2>&1 | grep -q -- --no-device-q ||
    fail "this rxhandoff has no --no-device-q option"
  start_take
  start_handoff --no-device-q /dev/ttyS1 115200
  wait_for 10 "rxhandoff holding ttyS1" holds "$HANDOFF" ttyS1
  quiet_after_open
  step ready
  await_line 30 /data/uart-q.txt "$(lines_in /data/uart-q.txt)" 0
  check_lines /data/uart-q.txt 0
  running "$HANDOFF" || fail "a 'q' in the data ended the program despite --no-device-q"
  stop_by_q
}

run_case uart-19200 uart_19200
run_case uart-115200-500-lines uart_115200
run_case uart-no-device-q uart_no_device_q
