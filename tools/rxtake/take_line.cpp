// SPDX-License-Identifier: MIT
#include "take_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "files.hpp"
#include "tool_common.hpp"

namespace rxtake {
namespace {

using tool::Err;
using tool::Errx;
using tool::ExitFailure;

// Opens the data file by its settled name and no other: a symlink put there
// is refused, and a FIFO does not block the open.
int OpenData(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      Errx(ExitFailure, {path, " is a symbolic link"});
    }
    errno = ELOOP;
  }
  return fd;
}

// The producer writes the data file and then the lock as one user; a data
// file of anyone else was put there by someone else.
void CheckData(int fd, const std::string& path, const struct stat& lock, const std::string& lock_path) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    Errx(ExitFailure, {path, " is not a regular file"});
  }
  if (status.st_size > static_cast<off_t>(MaxLineBytes)) {
    Errx(ExitFailure, {path, " is longer than a line (more than 513 bytes)"});
  }
  if (status.st_uid != lock.st_uid) {
    Errx(ExitFailure, {path, " (uid ", std::to_string(status.st_uid), ") and ", lock_path, " (uid ",
                       std::to_string(lock.st_uid), ") have different owners"});
  }
}

std::string ReadAtMostALine(int fd, const std::string& path) {
  std::array<char, MaxLineBytes> line{};
  std::size_t held = 0;
  while (held < line.size()) {
    const ssize_t got = read(fd, line.data() + held, line.size() - held);
    if (got == 0) {
      break;
    }
    if (got < 0 && errno != EINTR) {
      Err(ExitFailure, {"cannot read ", path});
    }
    held += got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return {line.data(), held};
}

}  // namespace

std::optional<std::string> ReadLine(const HandoffFiles& files) {
  struct stat lock {};
  if (lstat(files.Lock.c_str(), &lock) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    Err(ExitFailure, {"cannot look at ", files.Lock});
  }
  if (!S_ISREG(lock.st_mode)) {
    Errx(ExitFailure, {files.Lock, " is not a regular file"});
  }
  const int fd = OpenData(files.Data);
  if (fd < 0) {
    if (errno == ENOENT && !Present(files.Lock)) {
      return std::nullopt;
    }
    Err(ExitFailure, {"cannot read ", files.Data});
  }
  CheckData(fd, files.Data, lock, files.Lock);
  std::string line = ReadAtMostALine(fd, files.Data);
  close(fd);
  return line;
}

void Commit(const HandoffFiles& files) {
  if (unlink(files.Lock.c_str()) != 0 && errno != ENOENT) {
    Err(ExitFailure, {"cannot remove ", files.Lock});
  }
}

}  // namespace rxtake
