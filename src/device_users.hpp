// SPDX-License-Identifier: MIT
#pragma once

// True when a process other than this one has the device behind `fd` open,
// among the processes whose descriptors this one may look at in /proc. A
// pseudo-terminal counts only within its own devpts instance, as their
// numbers repeat from one instance to the next.
bool OpenElsewhere(int fd);
