// SPDX-License-Identifier: MIT
#pragma once

// The keys waiting for the port. Plain bytes: it knows nothing of the port,
// the console or what a key means.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// Keys the device has not taken yet, oldest first; no later key goes before
// them. Fixed size, no heap: keys are not read while it is full.
class KeyQueue {
 public:
  static constexpr std::size_t Size = std::size_t{64} * 1024;

  [[nodiscard]] bool Empty() const { return count_ == 0; }
  [[nodiscard]] bool Full() const { return count_ == Size; }
  void Push(char key) {
    bytes_[(first_ + count_) % Size] = key;
    ++count_;
  }
  // The oldest keys that lie in one piece.
  [[nodiscard]] std::string_view Oldest() const {
    return {bytes_.data() + first_, std::min(count_, Size - first_)};
  }
  void Drop(std::size_t count) {
    first_ = (first_ + count) % Size;
    count_ -= count;
  }
  void Clear() { first_ = count_ = 0; }

 private:
  std::array<char, Size> bytes_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};
