// SPDX-License-Identifier: MIT
// A line's speeds as numbers, as the kernel's termios2 holds them; apart, as
// its header clashes with <termios.h>.
#pragma once

namespace rxtest {

struct LineBaud {
  unsigned In = 0;
  unsigned Out = 0;
  bool AsNumber = false;  // set as a number of baud, not by one of termios's names
};

// Either side of a pseudo-terminal shows the slave's.
LineBaud ReadLineBaud(int fd);

}  // namespace rxtest
