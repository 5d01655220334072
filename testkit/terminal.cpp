// SPDX-License-Identifier: MIT
#include "terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rxtest {

Pty::Pty() {
  if (openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  // ttyname returns a static buffer that a later call may overwrite; the assignment takes a copy.
  SlaveName = ttyname(Slave);
  // Started programs get only the copies they are given.
  fcntl(Master, F_SETFD, FD_CLOEXEC);
  fcntl(Slave, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  close(Master);
  close(Slave);
}

// Each LF gets a CR, even one that has it already: "a\r\n" becomes "a\r\r\n".
std::string Cooked(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

termios Attributes(int fd) {
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  return attributes;
}

// Compared field by field, as a memcmp of the whole struct would also look at any padding bytes.
bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Takes nothing from the input, so the same bytes can still be read afterwards. Throws when the
// descriptor does not support the request.
std::size_t BytesWaiting(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) {
    throw std::runtime_error(std::string("FIONREAD: ") + std::strerror(errno));
  }
  return static_cast<std::size_t>(count);
}

}  // namespace rxtest
