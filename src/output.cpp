#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "stop_signal.hpp"

namespace {

// Standard output shares its open file with the non-blocking standard input
// on a terminal, so a slow terminal answers EAGAIN instead of waiting.
bool WaitUntilWritable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  while (poll(&ready, 1, -1) < 0) {
    if (errno != EINTR || StopRequested()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      if (StopRequested()) {
        return false;
      }
    } else if (written < 0 && errno == EAGAIN) {
      if (!WaitUntilWritable(fd)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

void Say(std::initializer_list<std::string_view> pieces) {
  std::array<char, 1024> buffer;
  std::size_t used = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      if (used == buffer.size()) {
        WriteFully(STDOUT_FILENO, {buffer.data(), used});
        used = 0;
      }
      const std::size_t taken = piece.copy(buffer.data() + used, buffer.size() - used);
      used += taken;
      piece.remove_prefix(taken);
    }
  }
  WriteFully(STDOUT_FILENO, {buffer.data(), used});
}
