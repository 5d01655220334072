// SPDX-License-Identifier: MIT
#include "handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "clock.hpp"
#include "console.hpp"
#include "framing.hpp"
#include "handoff_guard.hpp"
#include "job_control.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "wait.hpp"
#include "write_all.hpp"

namespace {

constexpr std::string_view LockContent = "DataAvailable\n";
constexpr mode_t NewFileMode = 0666;  // narrowed by the umask
// No open follows a link, and none may block: a FIFO put in place of a file
// must not hang the program.
constexpr int OpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr long GuardIntervalMs = 500;
constexpr long StopGraceMs = 1000;
constexpr long WaitSaidAfterMs = 2000;
// A symlink put back at the data file's name as soon as it is replaced.
constexpr int ReplaceTries = 3;

std::string_view SubjectEnd(const Reason& why) {
  return why.Subject.empty() ? std::string_view{} : messages::ReasonFollows;
}

enum class LockState { Absent, Present, Unreadable };

// Only "no such file" means absent: anything at the name, a symlink or a
// directory included, is a line the consumer has not taken. It is looked
// at, never opened.
LockState LookAtLock(const char* lock_path, int& error) {
  struct stat status {};
  if (fstatat(AT_FDCWD, lock_path, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return LockState::Present;
  }
  error = errno;
  return error == ENOENT ? LockState::Absent : LockState::Unreadable;
}

// Why the data file could not be opened: a FIFO without a reader, a socket
// or a directory is no file to write, whatever the open said.
Reason OpenFailure(int directory, const char* name, int error) {
  struct stat status {};
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
    return Reason::InWords(messages::NotRegular);
  }
  return Reason::OfError(error);
}

// The data file, a regular file at its real name: a symlink found there is
// replaced by a new file, never followed, and anything else that is not a
// regular file is left unwritten. -1 with `why`.
int OpenDataFile(int directory, const char* name, Reason& why) {
  for (int attempt = 0; attempt < ReplaceTries; ++attempt) {
    const int fd = openat(directory, name, O_WRONLY | O_CREAT | OpenFlags, NewFileMode);
    if (fd >= 0) {
      struct stat status {};
      if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        return fd;
      }
      close(fd);
      why = Reason::InWords(messages::NotRegular);
      return -1;
    }
    if (errno != ELOOP) {
      why = OpenFailure(directory, name, errno);
      return -1;
    }
    if (unlinkat(directory, name, 0) != 0 && errno != ENOENT) {
      why = Reason::OfError(errno);
      return -1;
    }
  }
  why = Reason::OfError(ELOOP);
  return -1;
}

bool StopKeyTyped() {
  char key = 0;
  return ReadKey(key) && key == StopKey;
}

// Keys read while a message of the wait waits for room are the wait's keys:
// dropped, but for the stop key, which ends that wait as well.
class KeysOfTheWait final : public KeyTaker {
 public:
  void Take(char key) override {
    if (key == StopKey) {
      stop_typed_ = true;
      ReportStop(StopReason::KeyQ);
    }
  }
  [[nodiscard]] bool StopTyped() const { return stop_typed_; }

 private:
  bool stop_typed_ = false;
};

// The second a consumer that is still there gets to take a waiting line once
// a stop signal has come, the console's hang-up and a lost output reader
// included: none of them says the consumer has gone. A typed q or a refusal
// gets none.
class StopGrace {
 public:
  // True once the wait is to end.
  bool Over(long now, bool refused) {
    if (!StopRequested()) {
      return false;
    }
    if (StopSignal() == 0 || refused) {
      return true;
    }
    end_ms_ = end_ms_ < 0 ? now + StopGraceMs : end_ms_;
    return now >= end_ms_;
  }

 private:
  long end_ms_ = -1;
};

// Closes `fd` after a write, with the error of whichever failed first.
bool CloseWritten(int fd, bool written, int& error) {
  error = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    error = errno;
    return false;
  }
  return written;
}

}  // namespace

void FailureNote::Say(std::string_view text, const Reason& why) {
  SayLine({text}, Severity::Error);
  if (said_ && last_ == why) {
    return;
  }
  SayLine({label_, path_, messages::ReasonFollows, why.Subject, SubjectEnd(why), why.Words()},
          Severity::Error);
  last_ = why;
  said_ = true;
}

// What one line's wait has said, so that each is said once.
struct Handoff::Wait {
  long StartMs = MonotonicMs();
  bool WaitingSaid = false;
  bool UnreadableSaid = false;
};

Handoff::Handoff(const Settings& settings, const HandoffNames& names)
    : settings_(settings),
      names_(names),
      guard_(names),
      data_directory_(names.Data.Directory.data()),
      data_beside_lock_(names.Data.DirectoryText() == names.Lock.DirectoryText()),
      next_guard_ms_(MonotonicMs() + GuardIntervalMs),
      data_open_(messages::DataLabel, settings.RxDataFile),
      data_write_(messages::DataLabel, settings.RxDataFile),
      lock_open_(messages::LockLabel, settings.RxLockFile),
      lock_write_(messages::LockLabel, settings.RxLockFile),
      lock_read_(messages::LockLabel, settings.RxLockFile) {}

void Handoff::DeliverLine(std::string_view line) {
  Wait wait;
  for (;;) {
    if (!WaitForLockRemoval(wait)) {
      return;
    }
    const GuardAnswer guard = KeepGuard();
    if (refused_ || !WriteDataFile(line)) {
      return;
    }
    // Without the guard no lock is made: none is ever put in place unguarded.
    if (guard.State == GuardState::NotYet) {
      lock_open_.Say(messages::LockOpenError, guard.Why);
    }
    if (guard.State != GuardState::Held || MakeLock() != LockMade::Waits) {
      return;
    }
  }
}

void Handoff::GuardWhenDue() {
  const long now = MonotonicMs();
  if (refused_ || now < next_guard_ms_) {
    return;
  }
  next_guard_ms_ = now + GuardIntervalMs;
  KeepGuard();
}

// Another rxhandoff holding the guard ends the run: two would tear each
// other's lines. A guard that cannot be used is said once, not per line.
GuardAnswer Handoff::KeepGuard() {
  const GuardAnswer answer = guard_.Keep();
  switch (answer.State) {
    case GuardState::Held:
      guard_said_ = {};
      break;
    case GuardState::NotYet:
      break;
    case GuardState::Unusable:
      if (!(guard_said_ == answer.Why)) {
        SayLine({messages::GuardFailed, answer.Why.Subject, messages::ReasonFollows, answer.Why.Words()},
                Severity::Error);
        guard_said_ = answer.Why;
      }
      break;
    case GuardState::Busy:
      SayLine({GuardBusyText(answer).View()}, Severity::Error);
      refused_ = true;
      ReportStop(StopReason::HandOffRefused);
      break;
  }
  return answer;
}

// Returns false when the line is not to be handed off: a typed q, a
// refusal, or a stop signal whose second of grace has passed.
bool Handoff::WaitForLockRemoval(Wait& wait) {
  StopGrace grace;
  KeysOfTheWait keys;
  const KeysDuringWaits keys_during_waits(keys);
  for (;;) {
    const long now = MonotonicMs();
    if (grace.Over(now, refused_)) {
      return false;
    }
    int error = 0;
    const LockState lock = LookAtLock(names_.Lock.Path.data(), error);
    if (lock == LockState::Absent) {
      lock_read_.Clear();
      return true;
    }
    SayWhileWaiting(wait, lock == LockState::Unreadable ? error : 0, now);
    GuardWhenDue();
    Pause();
    FollowJobControl();
    // Keys read here are not forwarded; only the stop key has an effect,
    // and it ends a grace too.
    if (keys.StopTyped() || StopKeyTyped()) {
      ReportStop(StopReason::KeyQ);
      return false;
    }
  }
}

// Each said once for the line: that its lock cannot be looked at (`error`),
// and that it has waited a while.
void Handoff::SayWhileWaiting(Wait& wait, int error, long now) {
  if (error != 0 && !wait.UnreadableSaid) {
    lock_read_.Say(messages::LockUnreadable, Reason::OfError(error));
    wait.UnreadableSaid = true;
  }
  if (!wait.WaitingSaid && now - wait.StartMs >= WaitSaidAfterMs) {
    SayLine({messages::LockLabel, PathText(settings_.RxLockFile), messages::WaitsForConsumer},
            Severity::Warning);
    wait.WaitingSaid = true;
  }
}

// The guard, just found in place, vouches for the directory it is in.
int Handoff::DataDirectory(Reason& why) {
  if (data_beside_lock_ && guard_.Held()) {
    return guard_.LockDirectory();
  }
  return data_directory_.Reach(why);
}

// Rewrites in place, then cuts to the line's length, every time: the file
// may have been replaced by a longer one meanwhile. Cutting to the length
// rather than to zero spares the flush some file systems make at the close
// of a file truncated to zero.
bool Handoff::WriteDataFile(std::string_view line) {
  Reason why;
  const int directory = DataDirectory(why);
  const int fd = directory < 0 ? -1 : OpenDataFile(directory, names_.Data.Name(), why);
  if (fd < 0) {
    data_open_.Say(messages::DataOpenError, why);
    return false;
  }
  data_open_.Clear();
  *std::copy(line.begin(), line.end(), out_.begin()) = '\n';
  const std::size_t length = line.size() + 1;
  // A regular file, as opened: it never fills and breaks no pipe, so it is
  // written with no wait and no signal to fear.
  const bool written = WriteAll(fd, {out_.data(), length}) && ftruncate(fd, static_cast<off_t>(length)) == 0;
  int error = 0;
  if (!CloseWritten(fd, written, error)) {
    data_write_.Say(messages::DataWriteError, Reason::OfError(error));
    return false;
  }
  data_write_.Clear();
  return true;
}

// A new file for every line, closed after writing under its own name: its
// mode is the umask's, its time the line's, and nothing a consumer did to an
// earlier lock carries over. Watchers waiting for IN_CLOSE_WRITE hear of it.
// Something already at its name, a link or not, means a line waits.
Handoff::LockMade Handoff::MakeLock() {
  const int fd = openat(guard_.LockDirectory(), names_.Lock.Name(), O_WRONLY | O_CREAT | O_EXCL | OpenFlags,
                        NewFileMode);
  if (fd < 0) {
    if (errno == EEXIST) {
      return LockMade::Waits;
    }
    lock_open_.Say(messages::LockOpenError, Reason::OfError(errno));
    return LockMade::Failed;
  }
  lock_open_.Clear();
  const bool written = WriteAll(fd, LockContent);
  int error = 0;
  if (!CloseWritten(fd, written, error)) {
    lock_write_.Say(messages::LockWriteError, Reason::OfError(error));
    return LockMade::Failed;
  }
  lock_write_.Clear();
  return LockMade::Made;
}
