// SPDX-License-Identifier: MIT
#pragma once

// The transfer loop: bytes from the port to the framing, keys to the port,
// the port reopened when lost. It knows nothing of termios or of the
// hand-off files' names.

#include "handoff.hpp"
#include "key_queue.hpp"
#include "serial_port.hpp"
#include "settings.hpp"

// Whether an open failed only because the device is not there (yet).
bool DeviceMissing(int open_error);

// Moves bytes between the device and the console until a stop is decided.
// A device that goes away is opened again by name until it is back; one not
// open at the call (missing at start) is waited for alike. After each open,
// a first line the device was caught in the middle of is dropped. Returns 0,
// or the errno of the open that found the awaited device unusable.
[[nodiscard]] int TransferLoop(SerialPort& device, KeyQueue& keys, Handoff& handoff,
                               const Settings& settings);
