// SPDX-License-Identifier: MIT
#include "handoff_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "tool_common.hpp"

namespace rxtake {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view GuardSuffix = ".rxtake";
constexpr int MaxLinks = 40;  // as the kernel's own limit on a chain of symlinks

// The name `path` stands for now, or the error that keeps it from being
// known: ENOENT and the like for a directory that is not there yet, ELOOP
// for a chain of symlinks without end.
struct Resolved {
  fs::path Name;
  int Error = 0;
};

Resolved Resolve(fs::path path) {
  for (int link = 0; link <= MaxLinks; ++link) {
    std::error_code error;
    const fs::path directory = fs::canonical(path.has_parent_path() ? path.parent_path() : ".", error);
    if (error) {
      return {{}, error.value()};
    }
    const fs::path name = directory / path.filename();
    const fs::path target = fs::read_symlink(name, error);
    if (error) {
      return {name, 0};  // not a symlink: this is the name
    }
    path = target.is_absolute() ? target : directory / target;
  }
  return {{}, ELOOP};
}

std::string Settle(const std::string& path) {
  if (path.ends_with('/')) {
    tool::Errx(tool::ExitFailure, {"cannot use ", path, ": a file's name cannot end with '/'"});
  }
  const Resolved resolved = Resolve(path);
  if (resolved.Error == ELOOP) {
    tool::Errx(tool::ExitFailure, {"cannot use ", path, ": ", tool::ErrorText(ELOOP)});
  }
  return resolved.Error == 0 ? resolved.Name.string() : path;
}

// One file spelt two ways: the same text once what exists of the paths is
// resolved, or the same file where both are there.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat a_status {};
  struct stat b_status {};
  if (lstat(a.c_str(), &a_status) == 0 && lstat(b.c_str(), &b_status) == 0) {
    return a_status.st_dev == b_status.st_dev && a_status.st_ino == b_status.st_ino;
  }
  const auto key = [](const std::string& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? fs::path(path).lexically_normal() : canonical;
  };
  return key(a) == key(b);
}

}  // namespace

HandoffFiles SettleHandoffFiles(const std::string& data, const std::string& lock) {
  HandoffFiles files{Settle(data), Settle(lock), {}};
  files.Guard = files.Lock + std::string(GuardSuffix);
  if (fs::path(files.Guard).filename().string().size() > NAME_MAX) {
    tool::Errx(tool::ExitFailure, {"cannot use ", files.Guard, ": ", tool::ErrorText(ENAMETOOLONG)});
  }
  if (SameFile(files.Data, files.Lock)) {
    tool::Errx(tool::ExitFailure, {"DATAFILE and LOCKFILE are one file: ", files.Data});
  }
  if (SameFile(files.Data, files.Guard)) {
    tool::Errx(tool::ExitFailure, {"DATAFILE is rxtake's own lock beside LOCKFILE: ", files.Data});
  }
  return files;
}

}  // namespace rxtake
