# SPDX-License-Identifier: MIT
# An FTDI adapter (ftdi_sio, QEMU's usb-serial with a pinned serial number)
# unplugged and plugged back by the host, the program started on its by-id
# link. The host sends lines 1-100 and half of line 101, unplugs, plugs back,
# and sends lines 102-200.
. /scenarios/lib.sh

modprobe xhci-pci || echo "@@rxd fail boot-ftdi: modprobe xhci-pci failed"
modprobe ftdi_sio || echo "@@rxd fail boot-ftdi: modprobe ftdi_sio failed"

LINK=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIG0001-if00-port0
SECOND=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIG0002-if00-port0

points_to() { [ "$(readlink "$1")" = "../../$2" ]; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

ftdi_case() {
  local renumber=$1 node
  wait_for 10 "the by-id link of the adapter" points_to "$LINK" ttyUSB0
  start_take
  start_handoff "$LINK" 115200
  wait_for 10 "rxhandoff holding ttyUSB0" holds "$HANDOFF" ttyUSB0
  quiet_after_open
  step ready
  await_line 30 /data/ftdi.txt 100 0
  step before-unplug
  wait_for 10 "the 'lost' line after the unplug" said ' lost ('
  wait_for 5 "the by-id link removed with the adapter" gone "$LINK"
  step lost
  node=ttyUSB0
  if [ "$renumber" = yes ]; then
    wait_for 10 "a second adapter on ttyUSB0" points_to "$SECOND" ttyUSB0
    step second-in
    node=ttyUSB1
  fi
  wait_for 10 "the 'reopened' line after the replug" said ' reopened$'
  points_to "$LINK" "$node" || fail "the by-id link points to $(readlink "$LINK"), not $node"
  holds "$HANDOFF" "$node" || fail "rxhandoff reopened something other than $node"
  quiet_after_open
  step reopened
  await_line 30 /data/ftdi.txt 200 1 101
  check_lines /data/ftdi.txt 1 101
  check_one_replug
  if [ "$LOST" -eq 0 ]; then note "no line lost"; else note "1 line lost, the one cut by the unplug"; fi
  stop_by_q
}

run_case ftdi-replug ftdi_case no
run_case ftdi-renumber ftdi_case yes
