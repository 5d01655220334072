// SPDX-License-Identifier: MIT
#pragma once

// Who else has the port open, read from /proc; asked on a reopen only. It
// knows nothing of termios, the hand-off files or the console.

// What a look found among the processes whose descriptors this one may see.
enum class PortUse {
  Free,     // no other process has the device open
  Used,     // another process has it open
  Unknown,  // the look ran out of time, or a stop came: not known to be free
};

// Whether a process other than this one has the device behind `fd` open. A
// pseudo-terminal counts only within its own devpts instance, as their
// numbers repeat from one instance to the next. Only descriptors whose link
// names the port's own path or a path under /dev are looked at further. A
// look takes at most about 100 ms; one cut short goes on where it stopped
// at the next look at the same device, so that a machine with more
// descriptors than one look reaches is still seen through, over several.
PortUse OpenElsewhere(int fd);
