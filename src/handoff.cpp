// SPDX-License-Identifier: MIT
#include "handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "console.hpp"
#include "framing.hpp"
#include "handoff_guard.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "wait.hpp"

namespace {

constexpr std::string_view LockContent = "DataAvailable\n";
constexpr mode_t NewFileMode = 0666;  // narrowed by the umask
// No open may block: a FIFO put in place of a file must not hang the program.
constexpr int OpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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
      SayLine({messages::LockUnreadable}, Severity::Error);
      said = true;
    }
    Pause();
    // Keys read here are not forwarded; only the stop key has an effect.
    char key = 0;
    if (!StopRequested() && ReadKey(key) && key == StopKey) {
      ReportStop(StopReason::KeyQ);
    }
  }
  return false;
}

// A new file for every line, closed after writing under its own name: its
// mode is the umask's, its time the line's, and nothing a consumer did to an
// earlier lock carries over. Watchers waiting for IN_CLOSE_WRITE hear of it.
// Without the guard (its directory was not there a moment ago) no lock is
// made: none is ever put in place unguarded.
void WriteLockFile(const char* lock_path, bool guarded) {
  const int fd = guarded ? open(lock_path, O_WRONLY | O_CREAT | O_TRUNC | OpenFlags, NewFileMode) : -1;
  if (fd < 0) {
    SayLine({messages::LockOpenError}, Severity::Error);
    return;
  }
  const bool written = WriteFully(fd, LockContent);
  if (close(fd) != 0 || !written) {
    SayLine({messages::LockWriteError}, Severity::Error);
  }
}

// Another rxhandoff took the lock file: two would tear each other's lines.
void RefuseHandOff(pid_t holder) {
  SayLine({GuardBusyText(holder).View()}, Severity::Error);
  ReportStop(StopReason::HandOffRefused);
}

}  // namespace

void Handoff::DeliverLine(std::string_view line) {
  const char* lock_path = settings_.RxLockFile.data();
  if (!WaitForLockRemoval(lock_path)) {
    return;
  }
  const GuardAnswer guard = guard_.Keep(lock_path);
  if (guard.State == GuardState::Busy) {
    RefuseHandOff(guard.Holder);
  } else if (WriteDataFile(line)) {
    WriteLockFile(lock_path, guard.State == GuardState::Held);
  }
}

// Rewrites in place, then cuts to the line's length, every time: the file
// may have been replaced by a longer one meanwhile. Cutting to the length
// rather than to zero spares the flush some file systems make at the close
// of a file truncated to zero.
bool Handoff::WriteDataFile(std::string_view line) {
  const int fd = open(settings_.RxDataFile.data(), O_WRONLY | O_CREAT | OpenFlags, NewFileMode);
  if (fd < 0) {
    SayLine({messages::DataOpenError}, Severity::Error);
    return false;
  }
  *std::copy(line.begin(), line.end(), out_.begin()) = '\n';
  const std::size_t length = line.size() + 1;
  bool written = WriteFully(fd, {out_.data(), length});
  // Pipes and devices have no length to cut.
  written = written && (ftruncate(fd, static_cast<off_t>(length)) == 0 || errno == EINVAL);
  written = close(fd) == 0 && written;
  if (!written && !StopRequested()) {
    SayLine({messages::DataWriteError}, Severity::Error);
  }
  return written;
}

void Handoff::GuardLate() {
  if (guard_.Held()) {
    return;
  }
  if (const GuardAnswer guard = guard_.Keep(settings_.RxLockFile.data()); guard.State == GuardState::Busy) {
    RefuseHandOff(guard.Holder);
  }
}
