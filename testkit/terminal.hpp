// SPDX-License-Identifier: MIT
// Pseudo-terminals and their settings, as the program's console and device.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace rxtest {

struct Pty {
  int Master = -1;
  int Slave = -1;
  std::string SlaveName;

  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Text as a terminal in its normal mode shows it: each LF turned into CR LF,
// as for the lines printed before the console is made raw.
std::string Cooked(std::string_view text);

termios Attributes(int fd);
bool SameAttributes(const termios& a, const termios& b);
std::size_t BytesWaiting(int fd);  // unread input on a terminal

}  // namespace rxtest
