// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the names the two paths stand for, resolved once at
// the start, and the start-up checks on them. It knows nothing of lines, the
// port or the console.

#include <array>
#include <climits>
#include <cstddef>
#include <string_view>

#include "reason.hpp"
#include "settings.hpp"

using PathBuffer = std::array<char, PATH_MAX>;

// The guard beside the lock file, and the one rxtake keeps there.
inline constexpr std::string_view GuardSuffix = ".rxhandoff";
inline constexpr std::string_view ConsumerGuardSuffix = ".rxtake";

// A hand-off file's name as resolved at the start: the real path of its
// directory, whatever links led there, and the name in it. No link is
// followed in it afterwards.
struct RealName {
  PathBuffer Path{};       // "/real/directory/name"
  PathBuffer Directory{};  // "/real/directory"
  std::size_t NameAt = 0;  // where the name starts in Path

  [[nodiscard]] const char* Name() const { return Path.data() + NameAt; }
  [[nodiscard]] std::string_view Text() const { return Path.data(); }
  [[nodiscard]] std::string_view DirectoryText() const { return Directory.data(); }
};

struct HandoffNames {
  RealName Data;
  RealName Lock;
  RealName Guard;  // the lock's name and GuardSuffix, beside it
};

// The name `path` stands for: ".", "..", repeated slashes and every symlink
// on the way resolved as far as the existing directories go, the rest taken
// as written (a directory that is not there yet may still come). 0, or the
// error that makes the path unusable: ELOOP, ENOTDIR, ENAMETOOLONG, EISDIR
// for the root.
int ResolveHandoffName(std::string_view path, RealName& out);

// Why start-up refuses the two paths: `Text`, then `Why` (empty when the
// text says it all). Both empty when the paths are fine.
struct PathRefusal {
  std::string_view Text;
  Reason Why;
  [[nodiscard]] bool Refused() const { return !Text.empty(); }
};

// Start-up checks on the two hand-off paths, made before the console or the
// device is touched; fills `names` for the run. A refusal's reason may point
// into `names`.
PathRefusal CheckHandoffPaths(const Settings& settings, HandoffNames& names);
