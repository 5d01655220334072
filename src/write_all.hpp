// SPDX-License-Identifier: MIT
// Writes a whole text to a descriptor: the one write loop that the program
// and its tools can share. It knows nothing of what is written or where; a
// descriptor that would block is the caller's to wait for.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

// False with errno set when the descriptor fails; a signal that breaks in
// is no failure.
inline bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return false;
    }
    if (written == 0) {
      errno = EIO;  // a write that takes nothing would otherwise loop for ever
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
