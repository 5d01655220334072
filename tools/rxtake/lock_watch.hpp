// SPDX-License-Identifier: MIT
// The wait for a lock file: inotify on its directory, and the directory
// watched anew when it goes and comes back. It knows when to look again, and
// nothing of what the files hold or who else locks them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files.hpp"

namespace rxtake {

// Wakes on changes in the lock's directory. When the directory goes (a
// service restart removes and makes it again), it waits for it to come back
// and watches it anew. Its removal is learnt from the parent directory: the
// directory's own IN_DELETE_SELF comes only once nothing holds it, and the
// consumer's lock file inside does. Where inotify is not available it looks
// every few milliseconds instead. With `wait_for_it`, a directory that does
// not exist yet is waited for as one that went.
class LockWatch {
 public:
  LockWatch(std::string directory, bool wait_for_it);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // Waits up to `timeout_ms` (-1: without end) for something to change.
  void Wait(int timeout_ms);

 private:
  bool Watch();
  void Forget();
  bool ReadEvents();

  std::string directory_;
  int fd_ = -1;
  int wd_ = -1;
  int parent_wd_ = -1;
  std::optional<FileId> watched_;
};

// Waits until something is at `lock_path`; false when the time ran out first.
bool WaitForLock(LockWatch& watch, const std::string& lock_path, std::optional<double> timeout);

}  // namespace rxtake
