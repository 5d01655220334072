// SPDX-License-Identifier: MIT
#include "baud.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

// Reads the whole termios2, replaces only the speed fields and writes it back; BOTHER, shifted for
// input too, makes the numeric speeds count.
int SetBaud(int fd, unsigned baud) {
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) {
    return errno;
  }
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ospeed = baud;
  line.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &line) == 0 ? 0 : errno;
}

unsigned ReadBaud(int fd) {
  termios2 line{};
  return ioctl(fd, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}
