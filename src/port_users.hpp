// SPDX-License-Identifier: MIT
#pragma once

// Who else has the port open, read from /proc; asked on a reopen only. It
// knows nothing of termios, files or the console.

// True when a process other than this one has the device behind `fd` open,
// among the processes whose descriptors this one may look at in /proc. A
// pseudo-terminal counts only within its own devpts instance, as their
// numbers repeat from one instance to the next.
bool OpenElsewhere(int fd);
