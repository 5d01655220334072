// SPDX-License-Identifier: MIT
// Takes lines from rxhandoff the way a consumer must: waits for the lock
// file, reads the data file, writes the line out, and only then removes the
// lock. A stop in between may repeat a line but never loses one.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tool_common.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tool::ErrorText;
using tool::ExitFailure;
using tool::ExitUsage;

constexpr std::string_view Me = "rxtake";
constexpr int ExitTaken = 0;
constexpr int ExitTimeout = 3;
constexpr tool::Range<double> TimeoutRange{0, 86400, "0 to 86400"};
constexpr std::string_view ConsumerLockSuffix = ".rxtake";

constexpr std::string_view Usage =
    "usage: rxtake [-f|--follow] [--timeout SECONDS] [--] DATAFILE LOCKFILE\n"
    "       rxtake -h|--help\n"
    "       rxtake --version\n"
    "Waits for LOCKFILE, writes the line in DATAFILE to standard output, and only\n"
    "then removes LOCKFILE.\n"
    "  -f, --follow       take line after line until stopped; a directory that is\n"
    "                     not there yet, or goes, is waited for\n"
    "  --timeout SECONDS  give up when no line comes within SECONDS, 0 to 86400\n"
    "                     (with --follow: within that time of the previous line)\n"
    "  --                 end of the options, for paths that start with '-'\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n"
    "One consumer at a time: rxtake holds an exclusive flock on LOCKFILE.rxtake\n"
    "while it runs, and does not start while another process holds it.\n"
    "Exit status: 0 a line was taken; 1 a file cannot be read, watched or locked,\n"
    "another consumer holds the lock, or standard output failed or is closed (the\n"
    "lock of a line not written out stays); 2 a bad command line, an empty path\n"
    "included; 3 the timeout ran out.\n";

[[noreturn]] void Fail(int status, std::initializer_list<std::string_view> parts) {
  tool::Fail(Me, status, parts);
}

struct Options {
  bool Follow = false;
  std::optional<double> TimeoutSeconds;
  std::string DataFile;
  std::string LockFile;
  int Paths = 0;
};

void AddPath(Options& options, std::string_view path) {
  if (options.Paths == 2) {
    Fail(ExitUsage, {"unexpected argument '", path, "'"});
  }
  (options.Paths++ == 0 ? options.DataFile : options.LockFile) = path;
}

double TimeoutValue(std::span<char* const> arguments, std::size_t index) {
  if (index >= arguments.size()) {
    Fail(ExitUsage, {"missing value for --timeout"});
  }
  return tool::OptionValue(Me, "--timeout", arguments[index], TimeoutRange);
}

Options ParseOptions(std::span<char* const> arguments) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended || argument == "-" || !argument.starts_with('-')) {
      AddPath(options, argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--follow" || argument == "-f") {
      options.Follow = true;
    } else if (argument == "--timeout") {
      options.TimeoutSeconds = TimeoutValue(arguments, ++i);
    } else {
      tool::AnswerHelpOrVersion(Me, Usage, argument);
      Fail(ExitUsage, {"unknown option '", argument, "'"});
    }
  }
  if (options.Paths != 2) {
    Fail(ExitUsage, {"needs DATAFILE and LOCKFILE"});
  }
  // An unset "$DATA" would otherwise name the current directory's ".rxtake".
  if (options.DataFile.empty() || options.LockFile.empty()) {
    Fail(ExitUsage, {"empty path for ", options.DataFile.empty() ? "DATAFILE" : "LOCKFILE"});
  }
  return options;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct FileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

std::optional<FileId> DirectoryId(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return IdOf(status);
}

// A poll timeout of at most `limit_ms`; -1 asks for no end.
int Capped(int timeout_ms, int limit_ms) {
  return timeout_ms < 0 ? limit_ms : std::min(timeout_ms, limit_ms);
}

// Wakes on changes in the lock's directory. When the directory goes (a
// service restart removes and makes it again), it waits for it to come back
// and watches it anew. Its removal is learnt from the parent directory: the
// directory's own IN_DELETE_SELF comes only once nothing holds it, and the
// consumer's lock file inside does. Where inotify is not available it looks
// every few milliseconds instead. With `wait_for_it`, a directory that does
// not exist yet is waited for as one that went.
class LockWatch {
 public:
  LockWatch(std::string directory, bool wait_for_it) : directory_(std::move(directory)) {
    struct stat status {};
    if (stat(directory_.c_str(), &status) != 0) {
      if (errno != ENOENT || !wait_for_it) {
        Fail(ExitFailure, {"cannot watch ", directory_, ": ", ErrorText(errno)});
      }
      tool::Tell(Me, {"waiting for ", directory_, " to appear"});
    } else if (!S_ISDIR(status.st_mode)) {
      Fail(ExitFailure, {"cannot watch ", directory_, ": ", ErrorText(ENOTDIR)});
    }
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) {
      Watch();
    }
  }
  ~LockWatch() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // Waits up to `timeout_ms` (-1: without end) for something to change.
  void Wait(int timeout_ms) {
    constexpr int PollingMs = 10;
    constexpr int GoneMs = 100;   // looks for a directory that is gone this often
    constexpr int CheckMs = 500;  // and, without the parent's events, for one replaced
    if (fd_ < 0) {
      poll(nullptr, 0, Capped(timeout_ms, PollingMs));
      return;
    }
    if (!watched_ && Watch()) {
      return;  // the caller looks for the lock again: it may have come before the watch
    }
    int limit_ms = watched_ ? CheckMs : GoneMs;
    if (watched_ && parent_wd_ >= 0) {
      limit_ms = -1;
    }
    pollfd ready{fd_, POLLIN, 0};
    const int woken = poll(&ready, 1, limit_ms < 0 ? timeout_ms : Capped(timeout_ms, limit_ms));
    const bool check = woken == 0 || (woken > 0 && ReadEvents());
    if (check && watched_ && DirectoryId(directory_) != watched_) {
      Forget();
    }
  }

 private:
  bool Watch() {
    const auto id = DirectoryId(directory_);
    if (!id) {
      return false;
    }
    constexpr std::uint32_t Events =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    wd_ = inotify_add_watch(fd_, directory_.c_str(), Events);
    if (wd_ < 0) {
      return false;
    }
    watched_ = id;
    if (parent_wd_ < 0) {
      // Reached through the directory, so that a symlinked one has its real parent watched.
      constexpr std::uint32_t ParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
      parent_wd_ = inotify_add_watch(fd_, (directory_ + "/..").c_str(), ParentEvents);
    }
    return true;
  }

  void Forget() {
    if (wd_ >= 0) {
      inotify_rm_watch(fd_, wd_);  // fails harmlessly when the kernel has dropped it already
    }
    wd_ = -1;
    watched_.reset();
  }

  // Empties the queue. Forgets the watch when its directory went; true when
  // an event says that the directory may have been replaced.
  bool ReadEvents() {
    constexpr std::uint32_t Gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
    alignas(inotify_event) std::array<char, 4096> events{};
    ssize_t got = 0;
    bool gone = false;
    bool maybe_replaced = false;
    while ((got = read(fd_, events.data(), events.size())) > 0) {
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
        inotify_event event{};
        std::memcpy(&event, events.data() + at, sizeof event);
        gone = gone || (event.wd == wd_ && (event.mask & Gone) != 0);
        maybe_replaced = maybe_replaced || event.wd != wd_;  // the parent's, or an overflow
        if (event.wd == parent_wd_ && (event.mask & IN_IGNORED) != 0) {
          parent_wd_ = -1;  // the parent went too: watched again with the directory
        }
        at += sizeof event + event.len;
      }
    }
    if (gone) {
      Forget();
    }
    return maybe_replaced;
  }

  std::string directory_;
  int fd_ = -1;
  int wd_ = -1;
  int parent_wd_ = -1;
  std::optional<FileId> watched_;
};

// Returns false when the time ran out first.
bool WaitForLock(LockWatch& watch, const std::string& lock_path, std::optional<double> timeout) {
  const auto deadline = timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(*timeout))
                                : Clock::time_point::max();
  while (!Exists(lock_path)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    const int left_ms =
        timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()) : -1;
    watch.Wait(left_ms);
  }
  return true;
}

// " (pid N)" when a line of /proc/locks shows that N holds the flock on the
// file `id` ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"); empty for
// any other line, waiters ("->") included.
std::string HolderIn(std::string_view line, const std::string& id) {
  const auto at = line.find(" " + id + " ");
  if (at == std::string_view::npos || line.find(" FLOCK ") == std::string_view::npos ||
      line.find("->") != std::string_view::npos) {
    return {};
  }
  const std::string_view before = line.substr(0, at);
  const std::string_view pid = before.substr(before.find_last_of(' ') + 1);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  return " (pid " + std::string(pid) + ")";
}

std::string HolderOf(const struct stat& status) {
  std::array<char, 64> id{};
  const int length = std::snprintf(id.data(), id.size(), "%02x:%02x:%llu", major(status.st_dev),
                                   minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
  std::FILE* locks = length > 0 ? std::fopen("/proc/locks", "re") : nullptr;
  if (locks == nullptr) {
    return {};
  }
  std::string holder;
  std::array<char, 512> line{};
  while (holder.empty() && std::fgets(line.data(), static_cast<int>(line.size()), locks) != nullptr) {
    holder = HolderIn(line.data(), id.data());
  }
  (void)std::fclose(locks);
  return holder;
}

// One consumer at a time: a flock held for the whole run on a file of its
// own beside the lock file. The file is never removed, so that no second
// consumer can lock a new file of the same name while the first holds the old.
// A directory that is not there yet is waited for; the flock is then taken
// before the first line.
class ConsumerLock {
 public:
  explicit ConsumerLock(std::string path) : path_(std::move(path)) { Keep(); }
  ~ConsumerLock() { close(fd_); }
  ConsumerLock(const ConsumerLock&) = delete;
  ConsumerLock& operator=(const ConsumerLock&) = delete;

  // Takes it anew when its file went meanwhile, with its directory or alone.
  void Keep() {
    struct stat status {};
    if (stat(path_.c_str(), &status) == 0) {
      if (IdOf(status) != held_) {
        Take();
      }
    } else if (errno != ENOENT || DirectoryId(DirectoryOf(path_))) {
      Take();  // with the directory gone, it is taken anew once that is back
    }
  }

 private:
  void Take() {
    const int fd =
        open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      Fail(ExitFailure, {"cannot open ", path_, ": ", ErrorText(errno)});
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      Fail(ExitFailure, {path_, " is not a regular file"});
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        Fail(ExitFailure, {"another consumer holds ", path_, HolderOf(status)});
      }
      Fail(ExitFailure, {"cannot lock ", path_, ": ", ErrorText(errno)});
    }
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
    held_ = IdOf(status);
  }

  std::string path_;
  int fd_ = -1;
  FileId held_;
};

// Copies the open data file to standard output.
void WriteOut(int fd, const std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    Fail(ExitFailure, {path, " is not a regular file"});
  }
  const int error = tool::ReadChunks<4096>(fd, [](std::string_view chunk) {
    if (!tool::WriteAll(STDOUT_FILENO, chunk)) {
      Fail(ExitFailure, {"cannot write the line: ", ErrorText(errno)});
    }
  });
  if (error != 0) {
    Fail(ExitFailure, {"cannot read ", path, ": ", ErrorText(error)});
  }
}

// Returns false when the line went before it could be read: its directory
// was removed with both files.
bool TakeLine(const Options& options) {
  const int fd = open(options.DataFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && !Exists(options.LockFile)) {
      return false;
    }
    Fail(ExitFailure, {"cannot read ", options.DataFile, ": ", ErrorText(errno)});
  }
  WriteOut(fd, options.DataFile);
  close(fd);
  if (unlink(options.LockFile.c_str()) != 0 && errno != ENOENT) {
    Fail(ExitFailure, {"cannot remove ", options.LockFile, ": ", ErrorText(errno)});
  }
  return true;
}

int Run(std::span<char* const> arguments) {
  tool::IgnoreBrokenPipe();
  const Options options = ParseOptions(arguments);
  LockWatch watch(DirectoryOf(options.LockFile), options.Follow);
  ConsumerLock consumer(options.LockFile + std::string(ConsumerLockSuffix));
  bool taken = false;
  while (!taken || options.Follow) {
    if (!WaitForLock(watch, options.LockFile, options.TimeoutSeconds)) {
      return ExitTimeout;
    }
    consumer.Keep();
    taken = TakeLine(options);
  }
  return ExitTaken;
}

}  // namespace

// Standard output closed: a line written to /dev/null instead would be lost
// while its lock went.
int main(int argc, char* argv[]) { return tool::Main(Me, argc, argv, Run, tool::Output::Needed); }
