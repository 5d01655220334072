// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the guard that keeps one producer per lock file, and
// the lock's directory it keeps. It knows nothing of the lines, the port or
// the console.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "handoff_directory.hpp"
#include "handoff_paths.hpp"
#include "messages.hpp"
#include "reason.hpp"

// One producer per lock file: an exclusive flock on LOCKFILE.rxhandoff beside
// the lock file, held for the whole run and removed at the stop. It is named
// after where the lock file really is, so every spelling of the lock file
// (a symlink, ./, a symlinked directory) meets the same guard, and it stays
// in the real directory resolved at the start, where the locks go.

enum class GuardState {
  Held,
  NotYet,    // no file can be made in the lock's directory now: a lock could not be either
  Unusable,  // the guard's file there cannot be used (not a regular file, another user's, no access)
  Busy,      // another rxhandoff holds it
};

struct GuardAnswer {
  GuardState State = GuardState::NotYet;
  Reason Why{};           // with NotYet and Unusable
  pid_t Holder = 0;       // with Busy: who holds its flock, 0 when the system does not tell
  bool Verified = false;  // with Busy: the holder is a process of this user
};

// The guard from start-up to the stop, where its file is removed if it is
// still the one held. Only its name and identity are kept where a crash can
// reach them.
class HandoffGuard {
 public:
  explicit HandoffGuard(const HandoffNames& names);
  ~HandoffGuard() { Release(); }
  HandoffGuard(const HandoffGuard&) = delete;
  HandoffGuard& operator=(const HandoffGuard&) = delete;

  // Takes the guard, or makes sure the one held is still in place at its
  // name (one fstatat); removed or replaced meanwhile, it is taken anew.
  GuardAnswer Keep();
  // Whether the guard is held, as last seen; costs no system call.
  [[nodiscard]] bool Held() const { return held_.Fd >= 0; }
  [[nodiscard]] const GuardAnswer& AtStart() const { return at_start_; }
  // The lock's directory, where the guard was taken: valid while it is held.
  [[nodiscard]] int LockDirectory() const { return directory_.Held(); }

  struct File {
    int Fd = -1;
    dev_t Device = 0;
    ino_t Inode = 0;
  };

 private:
  void Release();
  void LetGo();

  const RealName& name_;
  HandoffDirectory directory_;
  File held_;  // before at_start_, which is filled by taking it
  GuardAnswer at_start_;
};

// Removes the guard's file if it is still the one held; safe in a signal
// handler, for a crash.
void DropHandoffGuardAtFault();

// "RxLockFile is in use by another rxhandoff (pid N)", without a line end,
// saying so when the holder cannot be verified.
class GuardBusyText {
 public:
  explicit GuardBusyText(const GuardAnswer& busy);
  [[nodiscard]] std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  static constexpr std::size_t PidDigits = 20;  // any pid_t
  std::array<char, messages::LockInUse.size() + messages::HolderBefore.size() + PidDigits +
                       messages::UnverifiedHolderAfter.size() + messages::UnknownHolder.size() + 1>
      bytes_{};
  std::size_t size_ = 0;
};
