// SPDX-License-Identifier: MIT
#pragma once

// Part of the hand-off: the start-up checks on the two paths and the name a
// path stands for. It knows nothing of lines, the port or the console.

#include <array>
#include <climits>
#include <string_view>

#include "settings.hpp"

// Why start-up refuses the two paths: `Text`, then `Reason` (empty when the
// text says it all). Both empty when the paths are fine.
struct PathRefusal {
  std::string_view Text;
  std::string_view Reason;
  [[nodiscard]] bool Refused() const { return !Text.empty(); }
};

// Start-up checks on the two hand-off paths, made before the console or the
// device is touched.
PathRefusal CheckHandoffPaths(const Settings& settings);

using PathBuffer = std::array<char, PATH_MAX>;

// The name `path` stands for: its directory resolved and a final symlink
// followed, even where it points at nothing yet. False when its directory
// cannot be resolved (not there yet, not searchable).
bool ResolveHandoffName(const char* path, PathBuffer& out);
