// SPDX-License-Identifier: MIT
// The names rxtake uses for the whole run, settled once at the start: the
// data file, the lock file and its own guard beside the lock. It refuses
// names that can never work, and knows nothing of what the files hold.
#pragma once

#include <string>

namespace rxtake {

struct HandoffFiles {
  std::string Data;
  std::string Lock;
  std::string Guard;  // LOCKFILE.rxtake, the one-consumer flock
};

// Each path stands for the name it has now: its directory's real path, and
// a symlink there now followed (the user's choice), even where it points at
// nothing yet. A path whose directory is not there yet is kept as given.
// No link found later is followed: the files are looked at and opened by
// these names only. Ends the program with status 1 for names that can never
// work: one ending in '/', a symlink loop, a guard name too long, the data
// file one with the lock or with the guard.
HandoffFiles SettleHandoffFiles(const std::string& data, const std::string& lock);

}  // namespace rxtake
