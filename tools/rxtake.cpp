// Takes lines from rxhandoff the way a consumer must: waits for the lock
// file, reads the data file whole, writes the line out, and only then removes
// the lock. A stop in between may repeat a line but never loses one.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ExitTaken = 0;
constexpr int ExitError = 1;
constexpr int ExitUsage = 2;
constexpr int ExitTimeout = 3;

constexpr std::string_view Usage = "usage: rxtake [--follow] [--timeout SECONDS] DATAFILE LOCKFILE\n";

struct Options {
  bool Follow = false;
  std::optional<double> TimeoutSeconds;
  std::string DataFile;
  std::string LockFile;
};

[[noreturn]] void Fail(int status, const std::string& message) {
  std::fprintf(stderr, "rxtake: %s\n", message.c_str());
  if (status == ExitUsage) {
    std::fputs(Usage.data(), stderr);
  }
  std::exit(status);
}

Options ParseOptions(int argc, char* argv[]) {
  Options options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(Usage.data(), stdout);
      std::exit(ExitTaken);
    } else if (argument == "--follow" || argument == "-f") {
      options.Follow = true;
    } else if (argument == "--timeout") {
      if (++i >= argc) {
        Fail(ExitUsage, "missing value for --timeout");
      }
      const std::string_view text = argv[i];
      double seconds = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) {
        Fail(ExitUsage, "bad value '" + std::string(text) + "' for --timeout");
      }
      options.TimeoutSeconds = seconds;
    } else if (argument.starts_with("-") && argument.size() > 1) {
      Fail(ExitUsage, "unknown option '" + std::string(argument) + "'");
    } else if (positional == 0) {
      options.DataFile = argument;
      ++positional;
    } else if (positional == 1) {
      options.LockFile = argument;
      ++positional;
    } else {
      Fail(ExitUsage, "unexpected argument '" + std::string(argument) + "'");
    }
  }
  if (positional != 2) {
    Fail(ExitUsage, "needs DATAFILE and LOCKFILE");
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

// Wakes on changes in the lock's directory; falls back to looking every few
// milliseconds where inotify is not available.
class LockWatch {
 public:
  explicit LockWatch(const std::string& lock_path) {
    const std::string directory = DirectoryOf(lock_path);
    if (access(directory.c_str(), F_OK) != 0) {
      Fail(ExitError, "cannot watch " + directory + ": " + std::strerror(errno));
    }
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      close(fd_);
      fd_ = -1;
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
  void Wait(int timeout_ms) const {
    constexpr int PollingMs = 10;
    if (fd_ < 0) {
      poll(nullptr, 0, timeout_ms < 0 ? PollingMs : std::min(timeout_ms, PollingMs));
      return;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) > 0) {
      char events[4096];
      while (read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_ = -1;
};

// Returns false when the time ran out first.
bool WaitForLock(const LockWatch& watch, const std::string& lock_path, std::optional<double> timeout) {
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

std::string ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(ExitError, "cannot read " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(got));
  }
  const int error = errno;
  close(fd);
  if (got < 0) {
    Fail(ExitError, "cannot read " + path + ": " + std::strerror(error));
  }
  return content;
}

void WriteOut(std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(STDOUT_FILENO, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      Fail(ExitError, std::string("cannot write the line: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TakeLine(const Options& options) {
  WriteOut(ReadWhole(options.DataFile));
  if (unlink(options.LockFile.c_str()) != 0 && errno != ENOENT) {
    Fail(ExitError, "cannot remove " + options.LockFile + ": " + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = ParseOptions(argc, argv);
  const LockWatch watch(options.LockFile);
  do {
    if (!WaitForLock(watch, options.LockFile, options.TimeoutSeconds)) {
      return ExitTimeout;
    }
    TakeLine(options);
  } while (options.Follow);
  return ExitTaken;
}
