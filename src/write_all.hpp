// SPDX-License-Identifier: MIT
// Writes a whole text to a descriptor: the one write loop of the program,
// its tools, the tests' kit and the benchmark. It knows nothing of what is
// written or where; what is done while a descriptor takes nothing is the
// caller's.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

// Writes all of `text`. Whenever the descriptor takes nothing now (EAGAIN),
// `when_full` is called with the bytes still to write: it waits, and answers
// true to try again or false to give up. False with errno set when the
// descriptor fails or `when_full` gives up; a signal that breaks in is no
// failure, and a write that takes nothing at all is EIO.
template <typename WhenFull>
bool WriteAll(int fd, std::string_view text, WhenFull&& when_full) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      errno = EIO;  // would otherwise loop for ever
      return false;
    } else if (errno == EAGAIN) {
      if (!when_full(text.size())) {
        return false;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// As above, where a descriptor that takes nothing now has failed (EAGAIN):
// for one that blocks, or one that never fills.
inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text, [](std::size_t /*left*/) { return false; });
}
