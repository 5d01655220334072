// SPDX-License-Identifier: MIT
#include "files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "write_all.hpp"

namespace rxtest {

// Gives tests scratch directories, whole-file access, pipes and reads bounded by a deadline. A
// directory or pipe that cannot be made throws, and so does a failed write, while the destructors
// release what was acquired. ReadUntil returns whatever it has gathered when time runs out, so
// callers must check the text.
TempDir::TempDir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner access comes back first, as remove_all cannot empty a top directory that a test made
  // read-only.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

OpenCounter::OpenCounter(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  inotify_add_watch(fd_, path.c_str(), IN_OPEN);
}

OpenCounter::~OpenCounter() { close(fd_); }

int OpenCounter::Count() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  // The descriptor is non-blocking, so read fails once the queue is drained and ends the loop; the
  // total runs on from earlier calls.
  for (ssize_t got = 0; (got = read(fd_, buffer.data(), buffer.size())) > 0;) {
    count_ +=
        static_cast<int>(static_cast<std::size_t>(got) / sizeof(inotify_event));  // no names: one size each
  }
  return count_;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Pipe::Pipe() {
  // pipe2 stores two ints starting at Read, so Write must stay declared right after it.
  if (pipe2(&Read, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (Read >= 0) {
    close(Read);
    // Marks the end as closed, so the destructor does not close a number that may since have been
    // reused.
    Read = -1;
  }
}

void Pipe::CloseWrite() {
  if (Write >= 0) {
    close(Write);
    Write = -1;
  }
}

std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough,
                      Clock::duration patience) {
  std::string text;
  const auto deadline = Clock::now() + patience;
  while (!enough(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Under 1 ms truncates to 0 and ends the wait; a negative timeout would make poll wait without
    // limit.
    if (left.count() <= 0) {
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      // End of file or a real error ends the read early, keeping the text so far.
      break;
    }
  }
  return text;
}

std::string ReadCount(int fd, std::size_t count, Clock::duration patience) {
  // The result can exceed `count`: asked for 2 with 5 bytes waiting, it returns all 5.
  return ReadUntil(
      fd, [count](const std::string& text) { return text.size() >= count; }, patience);
}

void WriteAll(int fd, std::string_view data) {
  // EAGAIN counts as failure in this overload, so a full non-blocking descriptor throws.
  if (!::WriteAll(fd, data)) {  // the program's own loop
    throw std::runtime_error(std::string("write: ") + std::strerror(errno));
  }
}

}  // namespace rxtest
