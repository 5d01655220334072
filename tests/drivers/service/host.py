# SPDX-License-Identifier: MIT
"""Host side of the service guest: starts QEMU, answers the guest's requests
on its control port (plug, unplug, a stream of numbered lines into the FTDI
adapter), prints the guest's check results, and always ends QEMU.

usage: host.py --work DIR --timeout SECONDS -- QEMU-COMMAND...

The control port is the guest's ttyS1, one request per line:
  HELLO UPTIME            the scenario started (boot finished)
  PLUG / UNPLUG           QMP device_add / device_del of the FTDI adapter
  STREAM FIRST RATE       start sending lines FIRST, FIRST+1, ... (see line())
                          at RATE lines a second, until HALT; a guest that
                          takes nothing only slows the stream down
  HALT                    stop the stream; answered "OK LAST", the last line
                          written whole to the adapter
  PASS NAME TEXT          a check passed (TEXT holds its figures)
  FAIL NAME TEXT          a check failed
  INFO TEXT / LOG TEXT    a figure to print / a line for the log
  DONE                    the scenario ended
Requests that act are answered "OK" or "ERR REASON".
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from qmp import Qmp, connect_unix  # noqa: E402 (the shared client, one folder up)

# A 'q' among them: the service passes --no-device-q, so every line is data.
ALPHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz,.*!<>=:;-_+"
ADAPTER = "usb-serial,id=ftdi0,bus=xhci.0,port=1,chardev=ftdi,serial=RIG0001"


def line(n):
    """Line n as the guest's checks expect it: its number, then a payload of
    a length and an offset that only n decides, so a fragment never passes
    for a whole line."""
    length = (n * 53) % 90 + 1
    offset = (n * 7) % len(ALPHA)
    return "L%06d,%s" % (n, (ALPHA * 3)[offset:offset + length])


class Stream:
    """Numbered lines into the adapter at a steady pace, in a thread of its
    own. A line counts as sent once all of it went into QEMU's socket; while
    the guest takes nothing, the socket stays full and the stream waits."""

    def __init__(self, sock, first, rate):
        self.sock = sock
        self.next = first
        self.last = first - 1
        self.gap = 1.0 / rate
        self.halted = threading.Event()
        self.error = None
        self.moved = time.monotonic()  # when the socket last took a byte
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        pending = b""
        due = time.monotonic()
        try:
            while not self.halted.is_set():
                if not pending:
                    pending = (line(self.next) + "\r\n").encode()
                # Short timeouts, so that a halt is seen while the socket is full.
                self.sock.settimeout(0.1)
                try:
                    pending = pending[self.sock.send(pending):]
                except socket.timeout:
                    continue
                self.moved = time.monotonic()
                if not pending:
                    self.last = self.next
                    self.next += 1
                    due = max(due + self.gap, time.monotonic() - 1)
                    self.halted.wait(max(0.0, due - time.monotonic()))
        except OSError as error:
            self.error = str(error)

    def halt(self):
        """The last line sent whole; a line cut by the halt never counts."""
        self.halted.set()
        self.thread.join()
        return self.last


class LineReader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self, deadline):
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                raise EOFError("the guest's control port closed")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode("utf-8", "replace").rstrip("\r")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=float, required=True)
    parser.add_argument("qemu", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    qemu_command = args.qemu[1:] if args.qemu[:1] == ["--"] else args.qemu
    work = args.work
    console = os.path.join(work, "console.log")
    guest_log = open(os.path.join(work, "guest.log"), "w")

    # A stop from outside still ends QEMU, through the finally below.
    def stopped(received, frame):
        print("FAIL guest: stopped by signal %d" % received, flush=True)
        sys.exit(128 + received)

    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, stopped)

    started = time.monotonic()
    deadline = started + args.timeout
    qemu = subprocess.Popen(qemu_command, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(work, "qemu.log"), "w"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    failures = []
    stream = None
    passes = 0
    done = False
    step = "starting QEMU"

    def fail(text):
        failures.append(text)
        print("FAIL " + text, flush=True)

    try:
        control = connect_unix(os.path.join(work, "ctl.sock"), 20)
        adapter = connect_unix(os.path.join(work, "ftdi.sock"), 20)
        # A small send buffer: what the guest has not taken yet stays with the
        # stream, not in a socket, so a halt is soon a halt.
        adapter.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        qmp = Qmp(os.path.join(work, "qmp.sock"), 20)
        reader = LineReader(control)
        step = "booting to the scenario"
        # No word for this long means the guest is stuck; the scenario's own
        # waits are all shorter.
        quiet_limit = 300
        while not done:
            if qemu.poll() is not None:
                fail("guest: QEMU ended (status %d) while %s" % (qemu.returncode, step))
                break
            text = reader.read(min(deadline, time.monotonic() + quiet_limit))
            if text is None:
                fail("guest: no word from the guest for %d s while %s" % (quiet_limit, step)
                     if time.monotonic() < deadline else
                     "guest: the whole run took over %d s (while %s)" % (args.timeout, step))
                break
            word, _, rest = text.partition(" ")
            if word not in ("PASS", "FAIL", "INFO", "LOG"):
                guest_log.write("%.2f request %s\n" % (time.monotonic() - started, text))
                guest_log.flush()
            if word == "HELLO":
                print("INFO boot: scenario started %.1f s after QEMU's start (guest uptime %s s)"
                      % (time.monotonic() - started, rest), flush=True)
                step = "running the scenario"
            elif word == "PLUG":
                error = qmp.plug(ADAPTER)
                control.sendall(b"OK\n" if error is None else ("ERR %s\n" % error).encode())
            elif word == "UNPLUG":
                error = qmp.unplug("ftdi0")
                control.sendall(b"OK\n" if error is None else ("ERR %s\n" % error).encode())
            elif word == "STREAM":
                first, rate = rest.split()
                if stream:
                    stream.halt()
                stream = Stream(adapter, int(first), float(rate))
                control.sendall(b"OK\n")
            elif word == "HALT":
                if stream is None:
                    control.sendall(b"ERR no stream runs\n")
                else:
                    last, error = stream.halt(), stream.error
                    # For a case that fails: had QEMU stopped taking bytes?
                    guest_log.write("%.2f the adapter last took bytes %.1f s before the halt\n"
                                    % (time.monotonic() - started, time.monotonic() - stream.moved))
                    stream = None
                    control.sendall(("OK %d\n" % last if error is None else "ERR the adapter: %s\n" % error).encode())
            elif word == "PASS":
                passes += 1
                print(text, flush=True)
            elif word == "FAIL":
                fail(rest)
            elif word == "INFO":
                print(text, flush=True)
            elif word == "LOG":
                guest_log.write(rest + "\n")
                guest_log.flush()
            elif word == "DONE":
                done = True
                step = "powering off"
            else:
                guest_log.write("(unknown) " + text + "\n")
    except (OSError, EOFError, TimeoutError, ValueError) as error:
        fail("guest: %s while %s" % (error, step))
    finally:
        if stream:
            stream.halt()
        try:
            qemu.wait(timeout=30 if done else 0.1)
        except subprocess.TimeoutExpired:
            pass
        if qemu.poll() is None:
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
        guest_log.close()

    if failures:
        if not done or os.environ.get("RXSERVICE_VERBOSE"):
            try:
                with open(console, errors="replace") as log:
                    tail = log.read().splitlines()[-25:]
                print("--- guest console, last lines:\n" + "\n".join(tail), file=sys.stderr)
            except OSError:
                pass
        with open(os.path.join(work, "guest.log"), errors="replace") as log:
            lines = log.read().splitlines()
        if lines:
            print("--- guest log:\n" + "\n".join(lines[-60:]), file=sys.stderr)
    total = time.monotonic() - started
    print("%d passed, %d failed (guest %.0f s)" % (passes, len(failures), total), flush=True)
    return 0 if done and passes > 0 and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
