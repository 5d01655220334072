// SPDX-License-Identifier: MIT
#pragma once

// The hand-off of one line to the consumer through the data file and the
// lock file. It knows nothing of the port or the console's termios.

#include <array>
#include <string_view>

#include "framing.hpp"
#include "handoff_guard.hpp"
#include "settings.hpp"

// The hand-off for one run, owned by main: the two paths, the guard of the
// lock file, and the space a line is written from.
class Handoff {
 public:
  explicit Handoff(const Settings& settings) : settings_(settings), guard_(settings.RxLockFile.data()) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // The guard as start-up found it.
  [[nodiscard]] const GuardAnswer& AtStart() const { return guard_.AtStart(); }

  // Hands one line to the consumer: waits while the lock file is present,
  // rewrites the data file with the line and an LF, then puts the lock file
  // in place. A stop during the wait ends it with nothing written, so a line
  // the consumer has not taken stays intact. Only the holder of the lock
  // file's guard puts the lock in place; the guard is taken here when
  // start-up could not take it yet.
  void DeliverLine(std::string_view line);

  // Takes the lock file's guard if start-up could not (its directory was not
  // there yet), so that it is held as soon as it can be rather than at the
  // next line; another rxhandoff holding it by then ends the run as a
  // hand-off would. Costs no system call once the guard is held.
  void GuardLate();
  [[nodiscard]] bool GuardHeld() const { return guard_.Held(); }

 private:
  bool WriteDataFile(std::string_view line);

  const Settings& settings_;
  HandoffGuard guard_;
  std::array<char, MaxLineLength + 1> out_{};
};
