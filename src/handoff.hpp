// SPDX-License-Identifier: MIT
#pragma once

// The hand-off of one line to the consumer through the data file and the
// lock file. It knows nothing of the port or the console's termios.

#include <array>
#include <string_view>

#include "framing.hpp"
#include "handoff_directory.hpp"
#include "handoff_guard.hpp"
#include "handoff_paths.hpp"
#include "reason.hpp"
#include "settings.hpp"

// A failure said with its reason: its own text every time, and a line that
// names the path and the reason the first time and whenever the reason
// changes, not for every line.
class FailureNote {
 public:
  FailureNote(std::string_view label, const PathField& path) : label_(label), path_(PathText(path)) {}
  void Say(std::string_view text, const Reason& why);
  // A success in between: the next failure is said with its reason again.
  void Clear() { said_ = false; }

 private:
  std::string_view label_;
  std::string_view path_;
  Reason last_;
  bool said_ = false;
};

// The hand-off for one run, owned by main: the names resolved at the start,
// the guard of the lock file, and the space a line is written from.
class Handoff {
 public:
  Handoff(const Settings& settings, const HandoffNames& names);
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // The guard as start-up found it.
  [[nodiscard]] const GuardAnswer& AtStart() const { return guard_.AtStart(); }

  // Hands one line to the consumer: waits while something is at the lock's
  // name, rewrites the data file with the line and an LF, then makes the
  // lock file. A typed q during the wait ends it with nothing written, so a
  // line the consumer has not taken stays intact; a stop signal lets the
  // consumer have one more second to take the line before.
  void DeliverLine(std::string_view line);

  // Looks after the guard every half second, on idle passes and in the lock
  // wait: taken as soon as its directory is there, taken anew when it has
  // gone. Another rxhandoff holding it by then ends the run as a hand-off
  // would. Costs a clock read between two looks.
  void GuardWhenDue();

 private:
  struct Wait;
  GuardAnswer KeepGuard();
  bool WaitForLockRemoval(Wait& wait);
  void SayWhileWaiting(Wait& wait, int error, long now);
  bool WriteDataFile(std::string_view line);
  int DataDirectory(Reason& why);
  enum class LockMade { Made, Waits, Failed };
  LockMade MakeLock();

  const Settings& settings_;
  const HandoffNames& names_;
  HandoffGuard guard_;
  HandoffDirectory data_directory_;
  bool data_beside_lock_;
  bool refused_ = false;
  long next_guard_ms_ = 0;
  FailureNote data_open_;
  FailureNote data_write_;
  FailureNote lock_open_;
  FailureNote lock_write_;
  FailureNote lock_read_;
  Reason guard_said_;
  std::array<char, MaxLineLength + 1> out_{};
};
