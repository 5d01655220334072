// SPDX-License-Identifier: MIT
// The few questions rxtake asks of paths: the directory a file is in,
// whether something is there, and which file or directory a name stands for
// now, so that one replaced under the same name is told apart.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace rxtake {

inline std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Anything at `path`, a symlink included: no link is followed.
inline bool Present(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

struct FileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId IdOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

inline std::optional<FileId> DirectoryId(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return IdOf(status);
}

}  // namespace rxtake
