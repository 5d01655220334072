# SPDX-License-Identifier: MIT
"""The QMP client of both QEMU tiers: commands, and the plugging of devices.

Every call has a deadline; a QEMU that stops answering raises TimeoutError,
one that closes the socket EOFError (both OSError or close to it, for the
callers' one except clause).
"""

import json
import socket
import time


def connect_unix(path, timeout=10):
    """A connected stream socket; the server may not listen yet."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def device_options(text):
    """'usb-serial,id=ftdi0,port=1' as device_add's arguments."""
    driver, *pairs = text.split(",")
    arguments = dict(pair.split("=", 1) for pair in pairs)
    arguments["driver"] = driver
    return arguments


class Qmp:
    def __init__(self, path, timeout=10):
        self.sock = connect_unix(path, timeout)
        self.buffer = b""
        self.events = []
        self._read(time.monotonic() + timeout)  # the greeting
        error = self.execute("qmp_capabilities", timeout)
        if error:
            raise OSError("QMP refused qmp_capabilities: " + error)

    def _read(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("QMP gave no answer in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout as error:
                raise TimeoutError("QMP gave no answer in time") from error
            if not chunk:
                raise EOFError("QMP closed")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(text)

    def execute(self, command, timeout=10, **arguments):
        """None when the command worked, else QEMU's reason."""
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                return reply["error"].get("desc", str(reply["error"]))
            elif "return" in reply:
                return None

    def wait_event(self, name, device, timeout):
        """True once QEMU sent event NAME for DEVICE (kept from earlier too)."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return True
            try:
                reply = self._read(deadline)
            except TimeoutError:
                return False
            if "event" in reply:
                self.events.append(reply)

    def plug(self, options, timeout=10):
        """device_add of 'driver,key=value,...'; None or the reason."""
        return self.execute("device_add", timeout, **device_options(options))

    def unplug(self, device, timeout=15):
        """device_del, and the wait until the guest let the device go."""
        error = self.execute("device_del", timeout, id=device)
        if error:
            return error
        if not self.wait_event("DEVICE_DELETED", device, timeout):
            return "not deleted within %d s" % timeout
        return None
