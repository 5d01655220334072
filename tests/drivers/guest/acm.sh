# SPDX-License-Identifier: MIT
# A CDC-ACM device: a configfs acm gadget on dummy_hcd, so the guest holds
# both sides, ttyACM0 (cdc-acm, where the program runs) and ttyGS0 (the
# device's side). Unplugged by unbinding the UDC, plugged back by binding it.
. /scenarios/lib.sh

for module in dummy_hcd libcomposite usb_f_acm cdc-acm; do
  modprobe "$module" || echo "@@rxd fail boot-acm: modprobe $module failed"
done
mount -t configfs none /sys/kernel/config 2>/dev/null

GADGET=/sys/kernel/config/usb_gadget/rig
LINK=/dev/serial/by-id/usb-Rig_Gadget_ACM_ACM0001-if00
UDC_NAME=$(ls /sys/class/udc | head -n 1)

mkdir -p "$GADGET/strings/0x409" "$GADGET/configs/c.1/strings/0x409" "$GADGET/functions/acm.usb0"
echo 0x1d6b >"$GADGET/idVendor"
echo 0x0104 >"$GADGET/idProduct"
echo ACM0001 >"$GADGET/strings/0x409/serialnumber"
echo Rig >"$GADGET/strings/0x409/manufacturer"
echo "Gadget ACM" >"$GADGET/strings/0x409/product"
echo acm >"$GADGET/configs/c.1/strings/0x409/configuration"
ln -s "$GADGET/functions/acm.usb0" "$GADGET/configs/c.1/"

points_to() { [ "$(readlink "$1")" = "../../$2" ]; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
bound() { [ -n "$(cat "$GADGET/UDC")" ]; }

# Bytes the program has written so far, to the device and everywhere else.
written() { awk '$1 == "wchar:" { print $2 }' "/proc/$HANDOFF/io"; }
written_since() { [ $(($(written) - $1)) -ge "$2" ]; }

bind() {
  bound || echo "$UDC_NAME" >"$GADGET/UDC" || fail "cannot bind the gadget to $UDC_NAME"
  wait_for 10 "ttyACM0 and its by-id link after binding" points_to "$LINK" ttyACM0
  wait_for 5 "ttyGS0 after binding" [ -c /dev/ttyGS0 ]
}

unbind() {
  echo "" >"$GADGET/UDC" || fail "cannot unbind the gadget"
}

# The device's side: raw, no echo (an echo would send the keys back as data).
open_device_side() {
  exec 4<>/dev/ttyGS0
  stty raw -echo <&4 || fail "stty on ttyGS0 failed"
}

feed() {  # FIRST LAST [HALF]: lines FIRST-LAST, then half of the line after
  awk -v first="$1" -v last="$2" -v half="${3:-}" '
    NR >= first && NR <= last { printf "%s\r\n", $0 }
    half != "" && NR == last + 1 { printf "%s", substr($0, 1, int(length($0) / 2)) }' /data/acm.txt >&4 ||
    fail "writing to ttyGS0 failed"
}

# Unplugged by unbinding the UDC, the device side let go, plugged back: the
# program must say it lost the port once and reopen it through the link.
replug() {
  unbind
  wait_for 10 "the 'lost' line after the unplug" said ' lost ('
  exec 4>&-
  wait_for 5 "the by-id link removed with the device" gone "$LINK"
  bind
  wait_for 10 "the 'reopened' line after the replug" said ' reopened$'
  quiet_after_open
}

acm_replug() {
  bind
  open_device_side
  start_take
  start_handoff "$LINK" 115200
  wait_for 10 "rxhandoff holding ttyACM0" holds "$HANDOFF" ttyACM0
  quiet_after_open
  feed 1 100 half
  await_line 30 /data/acm.txt 100 0
  replug
  holds "$HANDOFF" ttyACM0 || fail "rxhandoff reopened something other than ttyACM0"
  open_device_side
  feed 102 200
  await_line 30 /data/acm.txt 200 1 101
  check_lines /data/acm.txt 1 101
  check_one_replug
  if [ "$LOST" -eq 0 ]; then note "no line lost"; else note "1 line lost, the one cut by the unplug"; fi
  stop_by_q
  exec 4>&-
}

# Nobody opens ttyGS0, so the gadget queues no reads and the keys the program
# sends stay in cdc-acm's write buffers: the close would wait for them.
# STOP is q or term; AFTER_REPLUG yes: first a replug, with lines flowing
# before it and nothing on the device side after it.
acm_stuck() {
  local stop=$1 after_replug=$2 before
  bind
  start_take
  start_handoff "$LINK" 115200
  wait_for 10 "rxhandoff holding ttyACM0" holds "$HANDOFF" ttyACM0
  quiet_after_open
  if [ "$after_replug" = yes ]; then
    open_device_side
    feed 1 10
    await_line 10 /data/acm.txt 10 0
    replug
  fi
  # 64 keys, more than cdc-acm's 16 write buffers hold when each key is
  # written alone; the stop comes once 16 of them are with the driver.
  before=$(written "$HANDOFF")
  type_keys "$(printf '%064d' 0)"
  wait_for 10 "16 typed keys written to ttyACM0" written_since "$before" 16
  if [ "$stop" = q ]; then
    stop_by_q
    note "ended $(seconds "$ELAPSED_CS") s after the typed 'q'"
  else
    stop_by_term
    note "ended $(seconds "$ELAPSED_CS") s after SIGTERM"
  fi
}

# A program stuck in its close holds ttyACM0 until the device goes away; the
# next case needs the port free, and its link made anew (a link left from
# before would go while the case starts).
release() {
  local tries=0
  bound && echo "" >"$GADGET/UDC"
  while { ! gone /dev/ttyACM0 || ! gone "$LINK"; } && [ $tries -lt 500 ]; do
    usleep 20000
    tries=$((tries + 1))
  done
}

run_case acm-replug acm_replug
release
run_case acm-stuck-q acm_stuck q no
release
run_case acm-stuck-term acm_stuck term no
release
run_case acm-replug-stuck-q acm_stuck q yes
release
run_case acm-replug-stuck-term acm_stuck term yes
release
