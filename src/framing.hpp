// SPDX-License-Identifier: MIT
#pragma once

// The framing: device bytes into text lines. It knows nothing of files,
// terminals or the port; it only hands each finished line on.

#include <array>
#include <cstddef>
#include <string_view>

inline constexpr std::size_t MaxLineLength = 512;

// The line being received. Lines are handed on with their length, so zero
// bytes in them are data like any other.
struct RxLine {
  std::array<char, MaxLineLength> Bytes{};
  std::size_t Count = 0;
};

// Frames device bytes into lines ended by CR, LF or any run of them, at most
// MaxLineLength bytes each. `complete_line` gets every finished line, never an
// empty one. A full line is completed by the next byte; when that byte is not
// a line end it starts the next line instead of being dropped.
template <typename CompleteLine>
void AcceptRxByte(RxLine& line, char byte, CompleteLine&& complete_line) {
  const bool is_line_end = byte == '\r' || byte == '\n';
  if (line.Count == MaxLineLength || (line.Count > 0 && is_line_end)) {
    complete_line(std::string_view(line.Bytes.data(), line.Count));
    line.Count = 0;
  }
  if (!is_line_end) {
    line.Bytes[line.Count] = byte;
    ++line.Count;
  }
}
