// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the guard that keeps one producer per lock file. It
// knows nothing of the lines, the port or the console.

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstddef>
#include <string_view>

#include "messages.hpp"

inline constexpr std::string_view GuardSuffix = ".rxhandoff";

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

// The guard from start-up to the stop, where its file is removed. Only its
// path is kept where a crash can reach it.
class HandoffGuard {
 public:
  explicit HandoffGuard(const char* lock_path) : at_start_(Keep(lock_path)) {}
  ~HandoffGuard() { Release(); }
  HandoffGuard(const HandoffGuard&) = delete;
  HandoffGuard& operator=(const HandoffGuard&) = delete;

  // Takes the guard, or makes sure the one taken is still in place (its file
  // removed or replaced meanwhile: taken anew).
  GuardAnswer Keep(const char* lock_path);
  // Whether the guard is held, as last seen; costs no system call.
  [[nodiscard]] bool Held() const { return held_.Fd >= 0; }
  [[nodiscard]] const GuardAnswer& AtStart() const { return at_start_; }

  struct File {
    std::array<char, PATH_MAX + GuardSuffix.size()> Path{};
    int Fd = -1;
    dev_t Device = 0;
    ino_t Inode = 0;
  };

 private:
  void Release();
  void LetGo();

  File held_;  // before at_start_, which is filled by taking it
  GuardAnswer at_start_;
};

// Removes the guard's file only; safe in a signal handler, for a crash.
void DropHandoffGuardAtFault();

// "RxLockFile is in use by another rxhandoff (pid N)", without a line end.
class GuardBusyText {
 public:
  explicit GuardBusyText(pid_t holder);
  [[nodiscard]] std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  static constexpr std::size_t PidDigits = 20;  // any pid_t
  std::array<char, messages::LockInUse.size() + messages::HolderBefore.size() + PidDigits +
                       messages::HolderAfter.size() + 1>
      bytes_{};
  std::size_t size_ = 0;
};
