#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The host side of the driver tier.

  host.py data DIR                 writes the line sets the guest checks against
  host.py boot NAME WORK VMLINUX INITRAMFS
                                   boots one guest (uart, ftdi, acm, pci) under
                                   QEMU (TCG), plays the device's other side and
                                   the plugging, and prints one line per case

The guest reports on its console ("@@rxd step|pass|fail ..."); the host
adds what only it can see (the speed the UART was set to, the keys that reached
the device) and fails a case that the guest never finished. QEMU is ended
however this program ends. Exit status 0 only when every case passed: a case
that cannot run (a feature missing, say) fails; there is no skip.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import termios
import threading
import time
import tty

from qmp import Qmp, connect_unix

BOOT_DEADLINE_S = 240  # the whole boot, every step included
STEP_DEADLINE_S = 60
LINE_RATE_115200 = 11520  # bytes per second on an 8N1 line
LINE_RATE_19200 = 1920

# ---------------------------------------------------------------- line sets


def _payload(seed, length, alphabet):
    out = bytearray()
    state = seed * 2654435761 % 2**32 or 1
    while len(out) < length:
        state = (state * 1103515245 + 12345) % 2**31
        out.append(alphabet[state % len(alphabet)])
    return bytes(out)


# No 'q' (0x71): a 'q' from the device ends the program. No CR, LF or NUL.
ASCII = bytes(c for c in range(0x20, 0x7F) if c != ord("q"))
HIGH = ASCII + bytes(range(0xA0, 0x100))


def _line(prefix, number, length, alphabet=ASCII):
    head = b"%s%04d " % (prefix, number)
    return head + _payload(number + len(prefix) * 7919, max(0, length - len(head)), alphabet)


def line_sets():
    sets = {
        # Mixed lengths, bytes above 0x7F, and every hundredth line a full 512.
        "uart-500": [_line(b"U", i, 512 if i % 100 == 0 else 8 + i * 53 % 150, HIGH) for i in range(1, 501)],
        "uart-19200": [_line(b"S", i, 8 + i * 31 % 60, HIGH) for i in range(1, 21)],
        "uart-q": [b"q"] + [_line(b"Q", i, 20 + i * 7 % 30) + b" q aqua q" for i in range(1, 10)],
        "ftdi": [_line(b"F", i, 10 + i * 29 % 70) for i in range(1, 201)],
        "wrong": [_line(b"WRONG", i, 30) for i in range(1, 11)],
        "acm": [_line(b"A", i, 10 + i * 29 % 70) for i in range(1, 201)],
        "pci": [_line(b"P", i, 10 + i * 29 % 70) for i in range(1, 41)],
    }
    return sets


CUT_LINE = 101  # ftdi and acm: lines 1-100, half of 101, unplug, 102-200


def write_line_sets(directory):
    os.makedirs(directory, exist_ok=True)
    for name, lines in line_sets().items():
        with open(os.path.join(directory, name + ".txt"), "wb") as out:
            out.write(b"".join(line + b"\n" for line in lines))


def wire(lines):
    return b"".join(line + b"\r\n" for line in lines)


# ---------------------------------------------------------------- guest console


class Console:
    """Follows the console log QEMU writes and collects the @@rxd lines."""

    def __init__(self, path, qemu):
        self.path = path
        self.qemu = qemu
        self.marks = []  # (time, words)
        self.cond = threading.Condition()
        self.stopped = False
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        rest = b""
        handle = None
        while not self.stopped:
            if handle is None:
                try:
                    handle = open(self.path, "rb")
                except FileNotFoundError:
                    time.sleep(0.02)
                    continue
            chunk = handle.read()
            if not chunk:
                if self.qemu.poll() is not None:
                    chunk = handle.read()
                    if not chunk:
                        with self.cond:
                            self.stopped = True
                            self.cond.notify_all()
                        break
                time.sleep(0.02)
                continue
            rest += chunk
            *complete, rest = rest.split(b"\n")
            now = time.monotonic()
            with self.cond:
                for raw in complete:
                    text = raw.decode("utf-8", "replace").strip("\r")
                    at = text.find("@@rxd ")
                    if at >= 0:
                        self.marks.append((now, text[at + 6 :].split(" ", 2)))
                self.cond.notify_all()

    def first(self, predicate):
        for at, words in self.marks:
            if predicate(words):
                return at, words
        return None

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = self.first(predicate)
                if found or self.stopped:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.2))


# ---------------------------------------------------------------- device sides


class Endpoint:
    """The host's end of one device: everything the guest writes is kept."""

    def __init__(self, fd, name):
        self.fd = fd
        self.name = name
        os.set_blocking(fd, False)
        self.received = bytearray()
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while not self.closed:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if not ready:
                    continue
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.received += chunk

    def saw(self, needle):
        with self.lock:
            return needle in self.received

    def send(self, data, rate, timeout=60):
        """Sends DATA at RATE bytes per second (None: at once). False on a stall."""
        start = time.monotonic()
        sent = 0
        while sent < len(data):
            now = time.monotonic()
            if now - start > timeout:
                return False
            target = len(data) if rate is None else min(len(data), int((now - start) * rate) + 1)
            if target > sent:
                _, writable, _ = select.select([], [self.fd], [], 0.05)
                if writable:
                    try:
                        sent += os.write(self.fd, data[sent:target])
                    except BlockingIOError:
                        pass
                    except OSError:
                        return False
                continue
            time.sleep(0.005)
        return True


# ---------------------------------------------------------------- one boot


SPEEDS = {getattr(termios, "B%d" % n): n for n in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)}


class Boot:
    def __init__(self, name, work, vmlinux, initramfs):
        self.name = name
        self.work = work
        self.vmlinux = vmlinux
        self.initramfs = initramfs
        self.host_failures = {}  # case -> first reason
        self.qemu = None
        self.console = None
        self.started = time.monotonic()
        self.sets = line_sets()

    def time_left(self):
        return max(0.0, self.started + BOOT_DEADLINE_S - time.monotonic())

    # -- reporting
    def host_fail(self, case, reason):
        self.host_failures.setdefault(case, reason)

    def step(self, case, name, timeout=STEP_DEADLINE_S):
        """Waits for the guest's step; False when the case ended first."""

        def reached(words):
            return words[:3] == ["step", case, name] or (
                len(words) >= 2 and words[0] in ("pass", "fail") and words[1].rstrip(":") == case
            )

        timeout = min(timeout, self.time_left())
        found = self.console.wait(reached, timeout)
        if found is None:
            self.host_fail(case, "the guest did not reach '%s' within %d s" % (name, timeout))
            return False
        return found[1][0] == "step"

    # -- QEMU
    def start_qemu(self, devices):
        log = os.path.join(self.work, "console.log")
        self.qmp_path = os.path.join(self.work, "qmp.sock")
        command = [
            "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-smp", "1", "-m", "256",
            "-nodefaults", "-no-reboot", "-display", "none",
            "-kernel", self.vmlinux, "-initrd", self.initramfs,
            "-append", "console=ttyS0 panic=-1 quiet loglevel=3 rxd.boot=" + self.name,
            "-chardev", "file,id=con,path=" + log, "-serial", "chardev:con",
            "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
        ] + devices
        with open(os.path.join(self.work, "qemu.err"), "wb") as err:
            self.started = time.monotonic()
            self.qemu = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=err, stderr=err, preexec_fn=end_with_parent
            )
        self.console = Console(log, self.qemu)

    def stop_qemu(self):
        if self.qemu and self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(5)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        if self.console:
            self.console.stopped = True

    def socket_endpoint(self, chardev):
        path = os.path.join(self.work, chardev + ".sock")
        return path, "socket,id=%s,path=%s,server=on,wait=off" % (chardev, path)

    # -- the boots' host sides
    def uart(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        self.start_qemu(["-chardev", "serial,id=s1,path=" + os.ttyname(slave), "-serial", "chardev:s1"])
        device = Endpoint(master, "ttyS1")
        for case, speed, key, rate, lines in (
            ("uart-19200", 19200, termios.B19200, LINE_RATE_19200, self.sets["uart-19200"]),
            ("uart-115200-500-lines", 115200, termios.B115200, LINE_RATE_115200, self.sets["uart-500"]),
        ):
            if not self.step(case, "ready"):
                continue
            if not wait_until(5, lambda: termios.tcgetattr(slave)[5] == key):
                seen = SPEEDS.get(termios.tcgetattr(slave)[5], "another value")
                self.host_fail(case, "the host side of the UART reads speed %s, wanted %d" % (seen, speed))
            keys = b"K%d-keys\r" % speed
            if not wait_until(5, lambda: device.saw(keys)):
                self.host_fail(case, "the typed keys %r did not reach the host side within 5 s" % keys)
            if not device.send(wire(lines), rate):
                self.host_fail(case, "the guest's UART stopped taking bytes")
        if self.step("uart-no-device-q", "ready"):
            device.send(wire(self.sets["uart-q"]), LINE_RATE_115200)

    def ftdi(self):
        sock0, chardev0 = self.socket_endpoint("u0")
        sock1, chardev1 = self.socket_endpoint("u1")
        first = "usb-serial,id=ftdi0,chardev=u0,bus=xhci.0,port=1,serial=RIG0001"
        second = "usb-serial,id=ftdi1,chardev=u1,bus=xhci.0,port=2,serial=RIG0002"
        self.start_qemu(["-device", "qemu-xhci,id=xhci", "-chardev", chardev0, "-chardev", chardev1,
                         "-device", first])
        qmp = Qmp(self.qmp_path)
        device = Endpoint(connect_unix(sock0).detach(), "ftdi0")
        other = Endpoint(connect_unix(sock1).detach(), "ftdi1")
        lines = self.sets["ftdi"]
        cut = lines[CUT_LINE - 1]
        for case in ("ftdi-replug", "ftdi-renumber"):
            if not self.step(case, "ready"):
                continue
            device.send(wire(lines[: CUT_LINE - 1]) + cut[: len(cut) // 2], LINE_RATE_115200)
            if not self.step(case, "before-unplug"):
                continue
            self.unplug(qmp, case, "ftdi0")
            if not self.step(case, "lost"):
                continue
            if case == "ftdi-renumber":
                self.plug(qmp, case, second)
                if not self.step(case, "second-in"):
                    continue
            self.plug(qmp, case, first)
            if not self.step(case, "reopened"):
                continue
            if case == "ftdi-renumber":
                other.send(wire(self.sets["wrong"]), LINE_RATE_115200)
            device.send(wire(lines[CUT_LINE:]), LINE_RATE_115200)

    def acm(self):
        self.start_qemu([])  # the gadget and its host side are both in the guest

    def pci(self):
        sock, chardev = self.socket_endpoint("p0")
        card = "pci-serial,id=ps0,chardev=p0,bus=pci.0,addr=0x6"
        self.start_qemu(["-chardev", chardev, "-device", card])
        qmp = Qmp(self.qmp_path)
        device = Endpoint(connect_unix(sock).detach(), "ps0")
        lines = self.sets["pci"]
        case = "pci-hot-unplug"
        if self.step(case, "ready"):
            device.send(wire(lines[:20]), LINE_RATE_115200)
            if self.step(case, "before-unplug"):
                self.unplug(qmp, case, "ps0")
                if self.step(case, "away-measured"):
                    self.plug(qmp, case, card)
                    if self.step(case, "reopened"):
                        device.send(wire(lines[20:]), LINE_RATE_115200)

    def unplug(self, qmp, case, device):
        error = qmp.unplug(device)
        if error:
            self.host_fail(case, "device_del %s: %s" % (device, error))

    def plug(self, qmp, case, options):
        error = qmp.plug(options)
        if error:
            self.host_fail(case, "device_add %s: %s" % (options, error))

    # -- the whole boot
    CASES = {
        "uart": ["uart-19200", "uart-115200-500-lines", "uart-no-device-q"],
        "ftdi": ["ftdi-replug", "ftdi-renumber"],
        "acm": ["acm-replug", "acm-stuck-q", "acm-stuck-term", "acm-replug-stuck-q", "acm-replug-stuck-term"],
        "pci": ["pci-hot-unplug"],
    }

    def run(self):
        try:
            getattr(self, self.name)()
            done = self.console.wait(lambda words: words[0] == "done", self.time_left())
            if done is None:
                self.host_fail("boot-" + self.name, "the guest did not finish within %d s" % BOOT_DEADLINE_S)
            try:
                self.qemu.wait(15)
            except subprocess.TimeoutExpired:
                pass
        except OSError as error:
            self.host_fail("boot-" + self.name, "host side: %s" % error)
        finally:
            self.stop_qemu()
        return self.report()

    def report(self):
        marks = self.console.marks if self.console else []
        up = next((at for at, words in marks if words[0] == "up"), None)
        done = next((at for at, words in marks if words[0] == "done"), None)
        verdicts = {}
        for _, words in marks:
            if words[0] in ("pass", "fail") and len(words) >= 2:
                verdicts.setdefault(words[1].rstrip(":"), (words[0], words[2] if len(words) > 2 else ""))
        ok = True
        lines = []
        known = self.CASES[self.name]
        others = sorted((set(verdicts) | set(self.host_failures)) - set(known))
        for case in known + others:
            kind, detail = verdicts.get(case, ("fail", "no verdict from the guest"))
            if case in self.host_failures:
                kind, detail = "fail", self.host_failures[case]
            if kind == "pass":
                lines.append("  PASS %s (%s)" % (case, detail if " " in detail else detail + " s"))
            else:
                ok = False
                lines.append("  FAIL %s: %s" % (case, detail))
        if up is None:
            ok = False
            lines.append("  FAIL boot-%s: the guest never started%s" % (self.name, self.qemu_said()))
        head = "boot %s: up in %s s, %s s in all" % (
            self.name,
            "%.1f" % (up - self.started) if up else "?",
            "%.1f" % ((done or time.monotonic()) - self.started),
        )
        print(head)
        print("\n".join(lines))
        if not ok:
            print("  (console log: %s)" % os.path.join(self.work, "console.log"))
        sys.stdout.flush()
        return ok


    def qemu_said(self):
        try:
            with open(os.path.join(self.work, "qemu.err"), "rb") as err:
                last = err.read().decode("utf-8", "replace").strip().splitlines()[-1:]
        except OSError:
            last = []
        return " (QEMU: %s)" % last[0] if last else ""


def end_with_parent():
    """QEMU gets SIGKILL if this program dies without ending it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(timeout, condition):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def main(argv):
    if len(argv) == 3 and argv[1] == "data":
        write_line_sets(argv[2])
        return 0
    if len(argv) == 6 and argv[1] == "boot" and argv[2] in Boot.CASES:
        boot = Boot(*argv[2:])

        def end(signum, _frame):
            boot.stop_qemu()
            os._exit(128 + signum)

        signal.signal(signal.SIGTERM, end)
        signal.signal(signal.SIGINT, end)
        signal.signal(signal.SIGHUP, end)
        os.makedirs(boot.work, exist_ok=True)
        return 0 if boot.run() else 1
    print("usage: host.py data DIR | host.py boot uart|ftdi|acm|pci WORK VMLINUX INITRAMFS", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
