// SPDX-License-Identifier: MIT
#include "handoff_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.hpp"

namespace {

constexpr int MaxLinks = 40;  // as the kernel's own limit on a chain of symlinks

// Joins `directory` and `name` into `out`; false when it does not fit.
bool Join(PathBuffer& out, std::string_view directory, std::string_view name) {
  const bool needs_slash = !directory.empty() && directory.back() != '/';
  if (directory.size() + name.size() + 2 > out.size()) {
    return false;
  }
  char* end = std::copy(directory.begin(), directory.end(), out.begin());
  if (needs_slash) {
    *end++ = '/';
  }
  *std::copy(name.begin(), name.end(), end) = '\0';
  return true;
}

// Writes `path` with its directory resolved into `out`, and that directory
// into `directory_out`.
bool ResolveDirectory(const PathBuffer& path, PathBuffer& directory_out, PathBuffer& out) {
  const std::string_view text(path.data());
  const std::size_t slash = text.rfind('/');
  // Split by hand: substr's range check would pull in the C++ runtime library.
  const std::string_view directory =
      slash == std::string_view::npos ? "." : (slash == 0 ? "/" : std::string_view(text.data(), slash));
  const std::string_view name = slash == std::string_view::npos
                                    ? text
                                    : std::string_view(text.data() + slash + 1, text.size() - slash - 1);
  PathBuffer directory_text{};
  return Join(directory_text, directory, "") &&
         realpath(directory_text.data(), directory_out.data()) != nullptr &&
         Join(out, directory_out.data(), name);
}

// The name a path stands for, with its directory resolved and a final symlink
// followed even where it points at nothing yet. `path` is clobbered.
bool ResolveName(PathBuffer& path, PathBuffer& out) {
  for (int link = 0; link <= MaxLinks; ++link) {
    PathBuffer resolved_directory{};
    if (!ResolveDirectory(path, resolved_directory, out)) {
      return false;
    }
    PathBuffer target{};
    const ssize_t length = readlink(out.data(), target.data(), target.size() - 1);
    if (length < 0) {
      return true;  // not a symlink: this is the name
    }
    target[static_cast<std::size_t>(length)] = '\0';
    const std::string_view target_text(target.data());
    if (target_text.front() == '/') {
      path = target;
    } else if (!Join(path, resolved_directory.data(), target_text)) {
      return false;
    }
  }
  return false;
}

bool SameFile(const char* data_path, const char* lock_path) {
  struct stat data {};
  struct stat lock {};
  if (stat(data_path, &data) == 0 && stat(lock_path, &lock) == 0) {
    return data.st_dev == lock.st_dev && data.st_ino == lock.st_ino;
  }
  PathBuffer data_text{};
  PathBuffer lock_text{};
  PathBuffer data_name{};
  PathBuffer lock_name{};
  if (!Join(data_text, "", data_path) || !Join(lock_text, "", lock_path)) {
    return false;
  }
  if (!ResolveName(data_text, data_name) || !ResolveName(lock_text, lock_name)) {
    return std::string_view(data_path) == std::string_view(lock_path);
  }
  return std::string_view(data_name.data()) == std::string_view(lock_name.data());
}

// The error that makes `path` unusable whatever appears later, or 0: an empty
// path, a name longer than any file system takes, a regular file used as a
// directory. A directory that is not there yet may still come.
int NeverUsable(const char* path) {
  const std::string_view text(path);
  if (text.empty()) {
    return ENOENT;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (slash - start > NAME_MAX) {
      return ENAMETOOLONG;  // stat would say so only where the directories exist
    }
    start = slash + 1;
  }
  struct stat status {};
  if (stat(path, &status) != 0 && (errno == ENAMETOOLONG || errno == ENOTDIR)) {
    return errno;
  }
  return 0;
}

// Nothing there is fine: the file is made at the first hand-off. Something
// there must be a regular file once symlinks are followed.
bool RegularOrAbsent(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    return true;
  }
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

PathRefusal CheckHandoffPaths(const Settings& settings) {
  const char* data_path = settings.RxDataFile.data();
  const char* lock_path = settings.RxLockFile.data();
  if (const int error = NeverUsable(data_path); error != 0) {
    return {messages::DataPathUnusable, std::strerror(error)};
  }
  if (const int error = NeverUsable(lock_path); error != 0) {
    return {messages::LockPathUnusable, std::strerror(error)};
  }
  if (SameFile(data_path, lock_path)) {
    return {messages::SamePaths, {}};
  }
  if (!RegularOrAbsent(data_path)) {
    return {messages::DataNotRegular, {}};
  }
  if (!RegularOrAbsent(lock_path)) {
    return {messages::LockNotRegular, {}};
  }
  return {};
}

bool ResolveHandoffName(const char* path, PathBuffer& out) {
  PathBuffer text{};
  return Join(text, "", path) && ResolveName(text, out);
}
