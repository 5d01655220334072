// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the guard that keeps one producer per lock file. It
// knows nothing of the lines, the port or the console.

#include <sys/types.h>

#include <string_view>

// One producer per lock file: an exclusive flock on LOCKFILE.rxhandoff beside
// the lock file, held for the whole run and removed at the stop. It is named
// after where the lock file really is, so every spelling of the lock file
// (a symlink, ./, a symlinked directory) meets the same guard.

enum class GuardState {
  Held,
  NotYet,  // the lock file's directory is not there (or not usable) yet
  Busy,    // another rxhandoff holds it
};

struct GuardAnswer {
  GuardState State = GuardState::NotYet;
  pid_t Holder = 0;  // with Busy: who holds it, 0 when that is not known
};

// Takes the guard, or makes sure the one taken is still in place (its file
// removed or replaced meanwhile: taken anew).
GuardAnswer KeepProducerGuard(const char* lock_path);

// Whether the guard is held, as last seen; costs no system call.
bool ProducerGuardHeld();

// Removes the guard's file and lets it go; at the stop.
void ReleaseProducerGuard();

// Removes the guard's file only; safe in a signal handler, for a crash.
void DropProducerGuardAtFault();

// "RxLockFile is in use by another rxhandoff (pid N)", without a line end.
std::string_view GuardBusyText(pid_t holder);

// The guard from start-up to the stop.
class ProducerGuard {
 public:
  explicit ProducerGuard(const char* lock_path) : answer_(KeepProducerGuard(lock_path)) {}
  ~ProducerGuard() { ReleaseProducerGuard(); }
  ProducerGuard(const ProducerGuard&) = delete;
  ProducerGuard& operator=(const ProducerGuard&) = delete;
  [[nodiscard]] const GuardAnswer& AtStart() const { return answer_; }

 private:
  GuardAnswer answer_;
};
