# SPDX-License-Identifier: MIT
"""Host side of the service guest: starts QEMU, answers the guest's requests
on its control port (plug, unplug, feed lines into the FTDI adapter), prints
the guest's check results, and always ends QEMU.

usage: host.py --work DIR --timeout SECONDS -- QEMU-COMMAND...

The control port is the guest's ttyS1, one request per line:
  HELLO UPTIME            the scenario started (boot finished)
  PLUG / UNPLUG           QMP device_add / device_del of the FTDI adapter
  FEED FIRST LAST [q]     write lines FIRST..LAST (see line()) to the adapter
  PASS NAME TEXT          a check passed (TEXT holds its figures)
  FAIL NAME TEXT          a check failed
  INFO TEXT / LOG TEXT    a figure to print / a line for the log
  DONE                    the scenario ended
Requests that act are answered "OK" or "ERR REASON".
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

ALPHA = "ABCDEFGHIJKLMNOPRSTUVWXYZ0123456789abcdefghijklmnoprstuvwxyz,.*!<>=:;-_+"
ADAPTER = {"driver": "usb-serial", "id": "ftdi0", "bus": "xhci.0", "port": "1",
           "chardev": "ftdi", "serial": "RIG0001"}
# A gap between lines so they come at a line's pace, not as one burst.
LINE_GAP = 0.01
# Seconds a write to the adapter may wait before the feed counts as stuck;
# under the guest's 60 s for an answer.
FEED_STALL = 20


def line(n, with_q):
    """Line n as the guest's scenario expects it: mixed lengths; a 'q' in every
    25th only when asked, as a program stopped by a 'q' from the device would
    end there."""
    length = (n * 53) % 120 + 1
    offset = (n * 7) % len(ALPHA)
    tail = ",1qfk" if with_q and n % 25 == 0 else ""
    return "L%04d,%s%s" % (n, (ALPHA * 3)[offset:offset + length], tail)


def connect(path, deadline):
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect(path, deadline)
        self.buffer = b""
        self.events = []
        self.read(deadline)  # greeting
        self.command("qmp_capabilities", {}, deadline)

    def read(self, deadline):
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("QMP gave no answer in time")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QMP closed")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(text)

    def command(self, name, arguments, deadline):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            message = self.read(deadline)
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                return message["error"].get("desc", "error")
            elif "return" in message:
                return None

    def wait_event(self, name, deadline, device):
        while True:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return
            message = self.read(deadline)
            if "event" in message:
                self.events.append(message)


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
    passes = 0
    done = False
    step = "starting QEMU"

    def fail(text):
        failures.append(text)
        print("FAIL " + text, flush=True)

    try:
        control = connect(os.path.join(work, "ctl.sock"), started + 20)
        adapter = connect(os.path.join(work, "ftdi.sock"), started + 20)
        qmp = Qmp(os.path.join(work, "qmp.sock"), started + 20)
        reader = LineReader(control)
        step = "booting to the scenario"
        # No word for this long means the guest is stuck; the scenario's own
        # waits are all shorter.
        quiet_limit = 150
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
            if word == "HELLO":
                print("INFO boot: scenario started %.1f s after QEMU's start (guest uptime %s s)"
                      % (time.monotonic() - started, rest), flush=True)
                step = "running the scenario"
            elif word == "PLUG":
                error = qmp.command("device_add", ADAPTER, time.monotonic() + 10)
                control.sendall(b"OK\n" if error is None else ("ERR %s\n" % error).encode())
            elif word == "UNPLUG":
                error = qmp.command("device_del", {"id": ADAPTER["id"]}, time.monotonic() + 10)
                if error is None:
                    qmp.wait_event("DEVICE_DELETED", time.monotonic() + 10, ADAPTER["id"])
                control.sendall(b"OK\n" if error is None else ("ERR %s\n" % error).encode())
            elif word == "FEED":
                fields = rest.split()
                first, last = int(fields[0]), int(fields[1])
                # A guest that reads nothing fills QEMU's buffer and the
                # socket's; then a write would wait for ever.
                adapter.settimeout(FEED_STALL)
                reply = b"OK\n"
                try:
                    for n in range(first, last + 1):
                        adapter.sendall((line(n, fields[2:] == ["q"]) + "\r\n").encode())
                        time.sleep(LINE_GAP)
                except socket.timeout:
                    reply = ("ERR the adapter took nothing for %d s, at line %d\n" % (FEED_STALL, n)).encode()
                control.sendall(reply)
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
