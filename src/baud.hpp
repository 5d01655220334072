// SPDX-License-Identifier: MIT
#pragma once

// A line's speed as a number of baud, which termios can only name from a
// short list. Apart from the rest of the port: the kernel's termios2, which
// carries the number, clashes with <termios.h>. It knows nothing else of the
// port.

// Sets the line's speed, in and out, to `baud`, whether or not termios has a
// name for it; its other settings stay. Returns 0 or the errno.
int SetBaud(int fd, unsigned baud);

// The speed the driver runs the line at, output side; 0 when it does not say.
unsigned ReadBaud(int fd);
