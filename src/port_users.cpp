// SPDX-License-Identifier: MIT
#include "port_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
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

#include "clock.hpp"
#include "stop.hpp"
#include "wait.hpp"

namespace {

constexpr long LookLimitMs = 100;

struct Device {
  dev_t Number = 0;
  dev_t Instance = 0;  // the devpts file system of a pseudo-terminal
  bool Pty = false;
  friend bool operator==(const Device&, const Device&) = default;
};

// Where a look that was cut short goes on: the process it had come to, and
// how far into that process's descriptors. Directory offsets, as getdents
// gives them, so a process or descriptor gone meanwhile is simply passed.
struct Place {
  Device Of;
  off_t Processes = 0;
  pid_t Process = 0;
  off_t Descriptors = 0;
};

// One port per program, so one place to go on from; none after a look that
// came to an end.
Place Resume;
bool Resuming = false;

enum class Verdict {
  Next,   // go on with the next entry
  Found,  // the device is open there
  Late,   // out of time, or a stop came
};

using PathText = std::array<char, PATH_MAX>;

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

  // Calls `each` with every name from the offset `at` on, until one answers
  // other than Next, and returns that answer. `at` follows the look: it
  // holds the offset of the entry that stopped it, or the end.
  template <typename Each>
  Verdict EachFrom(off_t& at, Each&& each) {
    if (fd_ < 0 || lseek(fd_, at, SEEK_SET) < 0) {
      return Verdict::Next;
    }
    for (ssize_t got = 0; (got = getdents64(fd_, buffer_.data(), buffer_.size())) > 0;) {
      for (std::size_t entry = 0; entry < static_cast<std::size_t>(got);) {
        unsigned short length = 0;
        off_t next = 0;
        std::memcpy(&length, buffer_.data() + entry + offsetof(dirent64, d_reclen), sizeof length);
        std::memcpy(&next, buffer_.data() + entry + offsetof(dirent64, d_off), sizeof next);
        if (const Verdict verdict = each(buffer_.data() + entry + offsetof(dirent64, d_name));
            verdict != Verdict::Next) {
          return verdict;
        }
        at = next;
        entry += length;
      }
    }
    return Verdict::Next;
  }

 private:
  int fd_;
  std::array<char, 4096> buffer_;  // filled before it is read
};

bool IsNumber(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// What a link in /proc/PID/fd names, as text; empty when it cannot be read.
std::string_view LinkText(int at, const char* name, PathText& space) {
  const ssize_t length = readlinkat(at, name, space.data(), space.size());
  return length > 0 ? std::string_view(space.data(), static_cast<std::size_t>(length)) : std::string_view{};
}

// One look, bounded in time, at the descriptors of one process after another.
class Look {
 public:
  Look(const Device& device, int fd) : device_(device), deadline_ms_(MonotonicMs() + LookLimitMs) {
    std::array<char, 32> own_link{};
    constexpr std::string_view Before = "/proc/self/fd/";
    char* end = std::copy(Before.begin(), Before.end(), own_link.begin());
    *std::to_chars(end, own_link.data() + own_link.size() - 1, fd).ptr = '\0';
    own_ = LinkText(AT_FDCWD, own_link.data(), own_space_);
  }

  [[nodiscard]] bool Late() const { return MonotonicMs() >= deadline_ms_; }

  // The descriptors of `process`, from the offset `at` on.
  Verdict Process(int processes, std::string_view process, off_t& at) {
    std::array<char, 32> path{};
    constexpr std::string_view After = "/fd";
    if (process.size() + After.size() >= path.size()) {
      return Verdict::Next;
    }
    *std::copy(After.begin(), After.end(), std::copy(process.begin(), process.end(), path.begin())) = '\0';
    Directory descriptors(processes, path.data());
    last_ = {};  // what was learnt of a name holds within one process only
    return descriptors.EachFrom(
        at, [&](const char* entry) { return Descriptor(descriptors.Descriptor(), entry); });
  }

 private:
  // Only the port's own path, or a path under /dev, is looked at further: a
  // stat on anything else could wait for ever on a network file system. A
  // process with thousands of descriptors often holds one file under them
  // all: it is looked at once.
  Verdict Descriptor(int descriptors, const char* entry) {
    if (Late()) {
      return Verdict::Late;
    }
    if (!IsNumber(entry)) {
      return Verdict::Next;
    }
    const std::string_view target = LinkText(descriptors, entry, target_space_);
    if (target.empty() || (target != own_ && !target.starts_with("/dev/"))) {
      return Verdict::Next;
    }
    if (target != last_) {
      last_ = {last_space_.data(), target.copy(last_space_.data(), last_space_.size())};
      last_is_device_ = IsDevice(descriptors, entry);
    }
    return last_is_device_ ? Verdict::Found : Verdict::Next;
  }

  [[nodiscard]] bool IsDevice(int descriptors, const char* entry) const {
    struct stat status {};
    return fstatat(descriptors, entry, &status, 0) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == device_.Number && (!device_.Pty || status.st_dev == device_.Instance);
  }

  Device device_;
  long deadline_ms_;
  PathText own_space_{};
  PathText target_space_{};
  PathText last_space_{};
  std::string_view own_;
  std::string_view last_;
  bool last_is_device_ = false;
};

pid_t NumberOf(std::string_view name) {
  pid_t number = 0;
  std::from_chars(name.data(), name.data() + name.size(), number);
  return number;
}

}  // namespace

PortUse OpenElsewhere(int fd) {
  struct stat status {};
  struct statfs file_system {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || fstatfs(fd, &file_system) != 0) {
    return PortUse::Free;
  }
  const Device device{status.st_rdev, status.st_dev, file_system.f_type == DEVPTS_SUPER_MAGIC};
  if (!Resuming || !(Resume.Of == device)) {
    Resume = Place{device};
  }
  const pid_t self = getpid();
  Look look(device, fd);
  Directory processes(AT_FDCWD, "/proc");
  const Verdict verdict = processes.EachFrom(Resume.Processes, [&](const char* name) {
    const pid_t process = NumberOf(name);
    if (!IsNumber(name) || process == self) {
      return Verdict::Next;
    }
    LookForSignals();  // a stop asked for from outside is seen between two processes
    if (StopRequested() || look.Late()) {
      return Verdict::Late;
    }
    if (process != Resume.Process) {
      Resume.Process = process;
      Resume.Descriptors = 0;
    }
    return look.Process(processes.Descriptor(), name, Resume.Descriptors);
  });
  Resuming = verdict == Verdict::Late;
  switch (verdict) {
    case Verdict::Found:
      return PortUse::Used;
    case Verdict::Late:
      return PortUse::Unknown;
    case Verdict::Next:
      break;
  }
  return PortUse::Free;
}
