// SPDX-License-Identifier: MIT
#include "clock.hpp"

#include <ctime>

// Joins seconds and nanoseconds, dropping fractions: 2 s and 5,999,999 ns give 2005.
long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}
