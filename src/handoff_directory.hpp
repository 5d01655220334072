// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the directories the files are made in, reached
// without following a link and trusted only while no other user can swap
// files in them. It knows nothing of lines, the port or the console.

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "reason.hpp"

enum class DirectoryOpen {
  Best,           // openat2 with RESOLVE_NO_SYMLINKS where the kernel has it
  ComponentWalk,  // one name at a time with O_NOFOLLOW, as where it has not
};

// Opens the directory at the absolute `path` as an O_PATH descriptor,
// following no symlink anywhere on the way (ELOOP for one); -1 with errno.
int OpenDirectoryWithoutLinks(const char* path, DirectoryOpen how = DirectoryOpen::Best);

// Why another user could swap files in `directory`, as ssh's StrictModes
// judges: it, and every directory above it that is there, must be owned by
// the user or root and not writable by others unless sticky; group write is
// allowed. `itself`: its status as already opened, or null to look. The
// subject of the reason is a prefix of `directory`; empty when it is sound.
Reason DirectoryDistrust(std::string_view directory, const struct stat* itself);

// A hand-off directory for the run, at the real path resolved at the start
// (`path` outlives it): the directory found there now, opened without links
// and trusted, checked anew whenever a different one is found at the path.
class HandoffDirectory {
 public:
  explicit HandoffDirectory(const char* path) : path_(path) {}
  ~HandoffDirectory() { Drop(); }
  HandoffDirectory(const HandoffDirectory&) = delete;
  HandoffDirectory& operator=(const HandoffDirectory&) = delete;

  // Its descriptor, valid until the next Reach; -1 with `why` when it is not
  // there, cannot be reached without a link, or is not to be trusted. Costs
  // one fstatat while the same directory stays at the path.
  int Reach(Reason& why);
  // The descriptor last reached, without looking; -1 when there is none.
  [[nodiscard]] int Held() const { return fd_; }

 private:
  [[nodiscard]] bool StillAtPath() const;
  void Drop();

  const char* path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
