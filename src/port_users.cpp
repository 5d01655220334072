// SPDX-License-Identifier: MIT
#include "port_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

// Finds out whether another process holds a character device by walking the process directories in
// /proc and, within each, the entries of its fd directory. OpenElsewhere takes the device's
// identity from the caller's descriptor and HasOpen compares it with what each entry leads to. The
// first match ends both walks; a directory that cannot be opened or read counts as no match.
struct Device {
  dev_t Number;
  dev_t Instance;  // the devpts file system of a pseudo-terminal
  bool Pty;
};

// A directory read in fixed pieces, without the allocation opendir makes.
class Directory {
 public:
  Directory(int at, const char* path) : fd_(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Directory() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  [[nodiscard]] int Descriptor() const { return fd_; }

  // Calls `each` with every name in it until one answers true.
  template <typename Each>
  bool Any(Each&& each) {
    if (fd_ < 0) {
      return false;
    }
    while (true) {
      // Each call goes on where the last one ended and returns whole records; 0 is the end of the
      // directory.
      const ssize_t got = getdents64(fd_, buffer_.data(), buffer_.size());
      if (got <= 0) {
        return false;
      }
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        unsigned short length = 0;
        std::memcpy(&length, buffer_.data() + at + offsetof(dirent64, d_reclen), sizeof length);
        if (each(buffer_.data() + at + offsetof(dirent64, d_name))) {
          return true;
        }
        // Records differ in length, so only d_reclen leads to the next one.
        at += length;
      }
    }
  }

 private:
  int fd_;
  std::array<char, 4096> buffer_;  // filled before it is read
};

bool IsProcessName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool HasOpen(int process_directory, const char* process, const Device& device) {
  constexpr std::string_view Descriptors = "/fd";
  std::array<char, 32> path{};
  const std::string_view name(process);
  // The suffix takes 3 bytes and the terminator 1, so a name of 28 characters still fits and one
  // of 29 is refused.
  if (name.size() + Descriptors.size() >= path.size()) {
    return false;
  }
  char* end = std::copy(name.begin(), name.end(), path.begin());
  *std::copy(Descriptors.begin(), Descriptors.end(), end) = '\0';
  Directory descriptors(process_directory, path.data());
  return descriptors.Any([&](const char* entry) {
    struct stat status {};
    // With flags 0 the entry's link is followed, so the status is that of the open device, not of
    // the link. The digits test drops "." and "..".
    return IsProcessName(entry) && fstatat(descriptors.Descriptor(), entry, &status, 0) == 0 &&
           S_ISCHR(status.st_mode) && status.st_rdev == device.Number &&
           (!device.Pty || status.st_dev == device.Instance);
  });
}

}  // namespace

bool OpenElsewhere(int fd) {
  struct stat status {};
  struct statfs file_system {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || fstatfs(fd, &file_system) != 0) {
    return false;
  }
  const Device device{status.st_rdev, status.st_dev, file_system.f_type == DEVPTS_SUPER_MAGIC};
  std::array<char, 16> own{};
  const auto own_end = std::to_chars(own.data(), own.data() + own.size() - 1, getpid()).ptr;
  const std::string_view self(own.data(), static_cast<std::size_t>(own_end - own.data()));
  Directory processes(AT_FDCWD, "/proc");
  // The caller's own descriptor would match, so its process is passed over.
  return processes.Any([&](const char* process) {
    return IsProcessName(process) && self != process && HasOpen(processes.Descriptor(), process, device);
  });
}
