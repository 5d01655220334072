#pragma once

#include <string_view>

#include "settings.hpp"

// Start-up checks on the two hand-off paths, made before the console or the
// device is touched. Returns the message that refuses them, or an empty text.
std::string_view CheckHandoffPaths(const Settings& settings);
