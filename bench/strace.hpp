// SPDX-License-Identifier: MIT
// System calls counted by strace: a short run and a long one, and what the
// long one added per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rxbench {

inline constexpr const char* Strace = "/usr/bin/strace";
inline constexpr std::size_t TracedLineLength = 40;

// True when strace is there and may trace here: containers often forbid ptrace.
bool StraceUsable();

// One row of the `strace -c` summary.
struct CallCount {
  std::string Name;
  long Calls = 0;
  long Failed = 0;
};

std::vector<CallCount> TracedRun(const std::string& dir, std::size_t lines);

// Calls of a long run less those of a short one: start and stop cancel out.
struct CallGrowth {
  std::string Name;
  long Few = 0, Many = 0, FailedFew = 0, FailedMany = 0;
  [[nodiscard]] long Added() const { return Many - Few; }
  [[nodiscard]] long FailedAdded() const { return FailedMany - FailedFew; }
};

// Most added first.
std::vector<CallGrowth> Growth(const std::vector<CallCount>& few, const std::vector<CallCount>& many);

CallGrowth Find(const std::vector<CallGrowth>& growth, std::string_view name);

}  // namespace rxbench
