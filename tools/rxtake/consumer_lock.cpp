// SPDX-License-Identifier: MIT
#include "consumer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "flock_holder.hpp"
#include "tool_common.hpp"

namespace rxtake {

// Holds one flock through an open descriptor and compares the file now at the path with the one
// locked, by device and inode. Keep decides whether that file must be locked again, and Take does
// it, recording descriptor and identity together. Construction runs the same check, so a missing
// directory leaves nothing locked until a later Keep.
ConsumerLock::ConsumerLock(std::string path) : path_(std::move(path)) { Keep(); }

ConsumerLock::~ConsumerLock() { close(fd_); }

void ConsumerLock::Keep() {
  struct stat status {};
  if (stat(path_.c_str(), &status) == 0) {
    if (IdOf(status) != held_) {
      Take();
    }
  } else if (errno != ENOENT || DirectoryId(DirectoryOf(path_))) {
    Take();  // with the directory gone, it is taken anew once that is back
  }
}

void ConsumerLock::Take() {
  const int fd =
      open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    tool::Err(tool::ExitFailure, {"cannot open ", path_});
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    tool::Errx(tool::ExitFailure, {path_, " is not a regular file"});
  }
  // LOCK_NB turns a held lock into an immediate refusal; the old descriptor stays open until the
  // new lock is won.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      const pid_t holder = FlockHolder(status.st_dev, status.st_ino);
      const std::string by = holder == 0 ? "" : " (pid " + std::to_string(holder) + ")";
      tool::Errx(tool::ExitFailure, {"another consumer holds ", path_, by});
    }
    tool::Err(tool::ExitFailure, {"cannot lock ", path_});
  }
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
  held_ = IdOf(status);
}

}  // namespace rxtake
