// SPDX-License-Identifier: MIT
#include "flock_holder.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace {

// The next field of `line` after `at`, fields being parted by blanks.
std::string_view NextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
    ++at;
  }
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\n') {
    ++at;
  }
  return {line.data() + start, at - start};
}

// Reads one number off the front of `text` and the separator after it, if any.
template <typename Number>
bool TakeNumber(std::string_view& text, Number& value, int base, char separator) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (result.ec != std::errc{} || result.ptr == text.data()) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
  if (separator == '\0') {
    return text.empty();
  }
  if (text.empty() || text.front() != separator) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

pid_t ParsePid(std::string_view text) {
  pid_t pid = 0;
  return TakeNumber(text, pid, 10, '\0') && pid > 0 ? pid : 0;
}

// "fe:00:5678": the device's major and minor in hex, the inode in decimal.
bool IsFile(std::string_view text, dev_t device, ino_t inode) {
  unsigned major_number = 0;
  unsigned minor_number = 0;
  ino_t inode_number = 0;
  return TakeNumber(text, major_number, 16, ':') && TakeNumber(text, minor_number, 16, ':') &&
         TakeNumber(text, inode_number, 10, '\0') && makedev(major_number, minor_number) == device &&
         inode_number == inode;
}

}  // namespace

pid_t FlockHolderIn(std::string_view line, dev_t device, ino_t inode) {
  // "N:" "FLOCK" "ADVISORY" "WRITE" PID ID START END; a waiter has "->" after "N:".
  std::size_t at = 0;
  const std::string_view number = NextField(line, at);
  if (number.empty() || number.back() != ':' || NextField(line, at) != "FLOCK") {
    return 0;
  }
  NextField(line, at);  // ADVISORY or MANDATORY
  NextField(line, at);  // READ or WRITE
  const pid_t pid = ParsePid(NextField(line, at));
  return pid != 0 && IsFile(NextField(line, at), device, inode) ? pid : 0;
}

pid_t FlockHolder(dev_t device, ino_t inode) {
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  // Lines are read whole into the buffer: one that does not fit is no lock line.
  std::array<char, 4096> buffer{};
  std::size_t held = 0;
  pid_t holder = 0;
  while (holder == 0) {
    const ssize_t got = read(fd, buffer.data() + held, buffer.size() - held);
    if (got <= 0) {
      break;
    }
    held += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (std::size_t end = 0; holder == 0 && end < held; ++end) {
      if (buffer[end] == '\n') {
        holder = FlockHolderIn({buffer.data() + start, end - start}, device, inode);
        start = end + 1;
      }
    }
    held = start == 0 && held == buffer.size() ? 0 : held - start;
    std::memmove(buffer.data(), buffer.data() + start, held);
  }
  close(fd);
  return holder;
}

std::string_view ProcessName(pid_t pid, std::span<char> space) {
  constexpr std::string_view Before = "/proc/";
  constexpr std::string_view After = "/comm";
  std::array<char, 48> path{};
  char* end = std::copy(Before.begin(), Before.end(), path.begin());
  end = std::to_chars(end, path.data() + path.size() - After.size() - 1, pid).ptr;
  *std::copy(After.begin(), After.end(), end) = '\0';
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t got = read(fd, space.data(), space.size());
  close(fd);
  if (got <= 0) {
    return {};
  }
  std::string_view name(space.data(), static_cast<std::size_t>(got));
  while (!name.empty() && name.back() == '\n') {
    name.remove_suffix(1);
  }
  return name;
}
