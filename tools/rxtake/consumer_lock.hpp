// SPDX-License-Identifier: MIT
// One consumer at a time: the flock on LOCKFILE.rxtake, held for the whole
// run and taken anew when its file is replaced. It knows nothing of the
// lines or of how the lock file is waited for.
#pragma once

#include <string>

#include "files.hpp"

namespace rxtake {

// A flock held for the whole run on a file of its own beside the lock file.
// The file is never removed, so that no second consumer can lock a new file
// of the same name while the first holds the old. A directory that is not
// there yet is waited for; the flock is then taken before the first line.
class ConsumerLock {
 public:
  explicit ConsumerLock(std::string path);
  ~ConsumerLock();
  ConsumerLock(const ConsumerLock&) = delete;
  ConsumerLock& operator=(const ConsumerLock&) = delete;

  // Takes it anew when its file went meanwhile, with its directory or alone.
  void Keep();

 private:
  void Take();

  std::string path_;
  int fd_ = -1;
  FileId held_;
};

}  // namespace rxtake
