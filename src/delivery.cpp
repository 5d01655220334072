#include "delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "line_assembly.hpp"
#include "line_control.hpp"
#include "output.hpp"
#include "stop_signal.hpp"
#include "waiting.hpp"

namespace {

constexpr std::string_view LockContent = "DataAvailable\n";
constexpr mode_t NewFileMode = 0666;  // narrowed by the umask
// No open may block: a FIFO put in place of a file must not hang the program.
constexpr int OpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr std::string_view PreparedSuffix = ".rxhandoff";

// The lock file is made once, whole, beside its place, and linked into place
// for each line: one call, and a consumer never sees it empty.
struct PreparedLock {
  std::array<char, MaxPathLength + 2 + PreparedSuffix.size()> Path{};
  const char* For = nullptr;  // the lock path it was named after
  bool Ready = false;
  bool Usable = true;  // false where the file system has no hard links
};

struct HandOff {
  PreparedLock Lock;
  long DataLength = -1;  // what the data file holds since the last write; -1 unknown
  std::array<char, MaxLineLength + 1> Out{};
};

HandOff State;

enum class LockState { Absent, Present, Unreadable };

// Only "no such file" means absent: a lock that exists but cannot be read
// still holds a line the consumer has not taken.
LockState LookAtLock(const char* lock_path) {
  const int fd = open(lock_path, O_RDONLY | OpenFlags);
  if (fd < 0) {
    return errno == ENOENT ? LockState::Absent : LockState::Unreadable;
  }
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  return regular ? LockState::Present : LockState::Unreadable;
}

// Returns false when a stop was decided during the wait.
bool WaitForLockRemoval(const char* lock_path) {
  bool said = false;
  while (!StopRequested()) {
    const LockState lock = LookAtLock(lock_path);
    if (lock == LockState::Absent) {
      return true;
    }
    if (lock == LockState::Unreadable && !said) {
      SayLine({"Error reading lock file!"});
      said = true;
    }
    Pause();
    // Keys read here are not forwarded; only the stop key has an effect.
    char key = 0;
    if (!StopRequested() && ReadKey(key) && key == StopKey) {
      RequestStop();
    }
  }
  return false;
}

// Rewrites in place, cutting the file only when the new line is shorter than
// what it holds: the consumer sees the same content as after a truncating
// open, without the flush that truncation to zero costs on some file systems.
bool WriteDataFile(const char* data_path, std::string_view line) {
  const int fd = open(data_path, O_WRONLY | O_CREAT | OpenFlags, NewFileMode);
  if (fd < 0) {
    SayLine({"Error opening file!"});
    return false;
  }
  *std::copy(line.begin(), line.end(), State.Out.begin()) = '\n';
  const auto length = static_cast<long>(line.size() + 1);
  bool written = WriteFully(fd, {State.Out.data(), line.size() + 1});
  if (written && (State.DataLength < 0 || State.DataLength > length)) {
    // Pipes and devices have no length to cut.
    written = ftruncate(fd, static_cast<off_t>(length)) == 0 || errno == EINVAL;
  }
  written = close(fd) == 0 && written;
  State.DataLength = written ? length : -1;
  if (!written && !StopRequested()) {
    SayLine({"Error writing file!"});
  }
  return written;
}

void NamePreparedLock(PreparedLock& prepared, const char* lock_path) {
  prepared.For = lock_path;
  const std::string_view lock(lock_path);
  const std::size_t slash = lock.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  prepared.Usable = base < lock.size();
  char* end = std::copy_n(lock.begin(), base, prepared.Path.begin());
  *end++ = '.';
  end = std::copy(lock.begin() + static_cast<std::ptrdiff_t>(base), lock.end(), end);
  *std::copy(PreparedSuffix.begin(), PreparedSuffix.end(), end) = '\0';
}

bool MakePreparedLock(PreparedLock& prepared) {
  unlink(prepared.Path.data());
  const int fd =
      open(prepared.Path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | OpenFlags, NewFileMode);
  if (fd < 0) {
    return false;
  }
  const bool written = WriteFully(fd, LockContent);
  if (close(fd) != 0 || !written) {
    unlink(prepared.Path.data());
    return false;
  }
  return true;
}

bool LinkLockIntoPlace(PreparedLock& prepared, const char* lock_path) {
  if (prepared.For != lock_path) {
    NamePreparedLock(prepared, lock_path);
  }
  for (int attempt = 0; attempt < 2 && prepared.Usable; ++attempt) {
    if (!prepared.Ready) {
      prepared.Ready = MakePreparedLock(prepared);
      if (!prepared.Ready) {
        return false;
      }
    }
    if (link(prepared.Path.data(), lock_path) == 0) {
      return true;
    }
    if (errno != ENOENT) {
      // A lock that appeared meanwhile is overwritten as before; any other
      // refusal means no hard links here.
      prepared.Usable = errno == EEXIST;
      return false;
    }
    prepared.Ready = false;  // removed by someone: made again once
  }
  return false;
}

// Consumers that wait for the lock to be closed after writing (inotify's
// IN_CLOSE_WRITE) must still see that happen to a lock linked into place.
void SignalLockClosed(const char* lock_path) {
  const int fd = open(lock_path, O_WRONLY | OpenFlags);
  if (fd >= 0) {
    close(fd);
  }
}

void WriteLockFile(const char* lock_path) {
  if (LinkLockIntoPlace(State.Lock, lock_path)) {
    SignalLockClosed(lock_path);
    return;
  }
  const int fd = open(lock_path, O_WRONLY | O_CREAT | O_TRUNC | OpenFlags, NewFileMode);
  if (fd < 0) {
    SayLine({"Error opening lock file!"});
    return;
  }
  const bool written = WriteFully(fd, LockContent);
  if (close(fd) != 0 || !written) {
    SayLine({"Error writing lock file!"});
  }
}

}  // namespace

void DeliverLine(std::string_view line, const Settings& settings) {
  const char* lock_path = settings.RxLockFile.data();
  if (WaitForLockRemoval(lock_path) && WriteDataFile(settings.RxDataFile.data(), line)) {
    WriteLockFile(lock_path);
  }
}

void FinishDelivery() {
  if (State.Lock.Ready) {
    unlink(State.Lock.Path.data());
    State.Lock.Ready = false;
  }
}
