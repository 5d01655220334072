// SPDX-License-Identifier: MIT
#include "line_baud.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace rxtest {

// Fills a zeroed termios2 through the TCGETS2 ioctl, throws with errno's text if that fails, and
// sets AsNumber only when the CBAUD bits equal BOTHER.
LineBaud ReadLineBaud(int fd) {
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) {
    throw std::runtime_error(std::string("TCGETS2: ") + std::strerror(errno));
  }
  return {line.c_ispeed, line.c_ospeed, (line.c_cflag & CBAUD) == BOTHER};
}

}  // namespace rxtest
