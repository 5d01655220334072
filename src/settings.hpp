// SPDX-License-Identifier: MIT
#pragma once

// The four values of the command line and its options. Plain data: it
// knows nothing of any device or file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// A path field holds at most this many bytes of the path, plus a terminator.
inline constexpr std::size_t MaxPathLength = 512;
using PathField = std::array<char, MaxPathLength + 1>;

struct Settings {
  const char* DevicePath = nullptr;
  std::string_view SpeedName;
  PathField RxDataFile{};
  PathField RxLockFile{};
  bool StopOnDeviceQ = true;   // false with --no-device-q: a 'q' from the device is data
  bool WaitForDevice = false;  // --wait-for-device: a device missing at start is waited for
};

// Copies a path into its field; refuses one that does not fit rather than
// cutting it, which would make the program use a different file.
inline bool FillPathField(PathField& field, std::string_view path) {
  if (path.size() > MaxPathLength) {
    return false;
  }
  *std::copy(path.begin(), path.end(), field.begin()) = '\0';
  return true;
}

inline std::string_view PathText(const PathField& field) { return field.data(); }
