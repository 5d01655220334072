# SPDX-License-Identifier: MIT
# A PCI 16550 card (8250_pci) hot-unplugged by the host: the node comes back
# at once as a placeholder that opens but answers EIO, until the card is
# plugged back. The host sends lines 1-20, unplugs once the guest has measured
# the program's idle CPU, plugs back once it has measured it again, and sends
# lines 21-40.
. /scenarios/lib.sh

CPU_WINDOW_CS=200

# The ttyS node of the PCI card: its device is on the PCI bus.
pci_node() {
  local tty
  for tty in /sys/class/tty/ttyS*; do
    case $(readlink -f "$tty/device") in
      */pci0000:*/0000:*) echo "${tty##*/}" && return 0 ;;
    esac
  done
  return 1
}

# Clock ticks the program uses over the window.
cpu_over_window() {
  local before
  before=$(cpu_ticks "$HANDOFF")
  usleep $((CPU_WINDOW_CS * 10000))
  echo $(($(cpu_ticks "$HANDOFF") - before))
}

pci_hot_unplug() {
  local node idle away idle_after
  node=$(pci_node) || fail "no ttyS node of the PCI card"
  start_take
  start_handoff "/dev/$node" 115200
  wait_for 10 "rxhandoff holding $node" holds "$HANDOFF" "$node"
  quiet_after_open
  step ready
  await_line 30 /data/pci.txt 20 0
  idle=$(cpu_over_window)
  step before-unplug
  wait_for 20 "the 'lost' line after the unplug" said ' lost ('
  wait_for 5 "the placeholder node" [ -c "/dev/$node" ]
  ! stty -F "/dev/$node" >/dev/null 2>&1 || fail "the node left by the unplug answers like a port: no placeholder"
  away=$(cpu_over_window)
  [ "$(count ' reopened$')" -eq 0 ] || fail "'reopened' while the placeholder answers EIO"
  [ "$(count ' lost (')" -le 1 ] || fail "$(count ' lost (') 'lost' lines while the card is away, at most 1 allowed"
  step away-measured
  wait_for 20 "the 'reopened' line after the card came back" said ' reopened$'
  quiet_after_open
  step reopened
  await_line 30 /data/pci.txt 40 0
  check_lines /data/pci.txt 0
  check_one_replug
  # Idle, the program polls; away, it must not poll harder. The higher of two
  # idle figures, one before and one after, and a quarter more, for a guest
  # whose host is busy: a reopen that spins takes half as much again.
  idle_after=$(cpu_over_window)
  [ "$idle_after" -le "$idle" ] || idle=$idle_after
  note "CPU in $((CPU_WINDOW_CS / 100)) s: $away ticks while the card was away, $idle idle"
  [ "$away" -le $((idle + idle / 4 + 4)) ] ||
    fail "the program used $away CPU ticks in $((CPU_WINDOW_CS / 100)) s while the card was away, $idle while idle"
  stop_by_q
}

run_case pci-hot-unplug pci_hot_unplug
