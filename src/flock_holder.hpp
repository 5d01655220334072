// SPDX-License-Identifier: MIT
#pragma once

// Who holds a flock, for the messages that refuse a second program: read
// from /proc/locks, as fcntl cannot tell (F_GETLK sees only record locks).
// Shared with the tools; it takes no lock itself and allocates nothing.

#include <sys/types.h>

#include <span>
#include <string_view>

// The pid in one line of /proc/locks when that line shows a flock held on
// the file (device, inode), as in
//   "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF";
// 0 for any other line, waiters ("->") included.
pid_t FlockHolderIn(std::string_view line, dev_t device, ino_t inode);

// The pid that holds a flock on the file; 0 where the system does not tell.
pid_t FlockHolder(dev_t device, ino_t inode);

// The name a process runs under (its comm), written into `space`; empty
// when it cannot be read.
std::string_view ProcessName(pid_t pid, std::span<char> space);
